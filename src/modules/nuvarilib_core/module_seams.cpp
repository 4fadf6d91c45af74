// Stand-ins for the functions of modules that are not part of the engine yet
// (see module_seams.h). Each behaves as the engine does without its module;
// the module's own definition replaces it.
#include "module_seams.h"

#include "display_list.h"
#include "platform/mac/nuvarilib/mac_system_info.h"
#include "trace/trace.h"

// Display list: nothing fills it yet, so it holds no entry, and nothing that
// needs an entry can be reached. The system information step of the rebuild
// is there already.
long NuvariCore_Display_UpdateDisplays() {
    NuvariCore_Get_MacosSystemInfo(&SystemInfo);
    return 0;
}

std::shared_ptr<_DISP_INFO> NuvariCore_Display_Find(uint16_t) {
    return nullptr;
}
bool NuvariCore_Display_IsVddm(const std::shared_ptr<_DISP_INFO>&) {
    return false;
}
DisplaySummary NuvariCore_Display_Summary(const std::shared_ptr<_DISP_INFO>&) {
    return {};
}
void NuvariCore_Display_ResetUnchangedFrameCount(const std::shared_ptr<_DISP_INFO>&) {}
void NuvariCore_Display_SignalDisplayThread(const std::shared_ptr<_DISP_INFO>&) {}
void NuvariCore_Display_ExitingDisplayThread(const std::shared_ptr<_DISP_INFO>&) {}
void NuvariCore_Display_ResetImgQuality(const std::shared_ptr<_DISP_INFO>&, uint8_t) {}

// Key-state notice: not sent.
void NuvariCore_HID_SendNotification(uint32_t, uint32_t, uint32_t) {}

// Android link: no session of it exists, so no forwarding either.
void NuvariCore_Adb_RemoveForwarding(const std::string&, uint32_t) {}

// Internet link: nobody can sign in, so no session or stream of it exists.
void NuvariCore_Google_ClientContext_Disconnect(const std::shared_ptr<_CLIENT_CONTEXT>&) {}
void NuvariCore_Google_StreamWrite(int, const uint8_t*, int) {}
