/*
 * Carries out the application's numbered requests: NuvariCore_UIRequest picks a handler by number,
 * and the handler checks its parameter, calls the engine and returns a status. The longest path is
 * the answer to a device's confirmation question. NuvariCore_ConfirmationResult uses up the
 * session's pending question and notes which connection asked. It then either sends the answer at
 * once or queues a job that brings up the extended display first. Both ways end in
 * NuvariCore_SendConfirmationResult, which looks the session up again and compares connections,
 * because either may have changed in between.
 */
#include "ui_request.h"

#include <cstring>
#include <memory>

#include "client.h"
#include "connection.h"
#include "display_list.h"
#include "global.h"
#include "lifecycle.h"
#include "module_seams.h"
#include "packet_sender.h"
#include "platform/mac/nuvarilib/mac_display_info.h"
#include "protocol.h"
#include "request_order.h"
#include "status.h"
#include "trace/trace.h"
#include "user_setting.h"

namespace {

long disconnectAll() {
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_TRACE, 1, "type: NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL (%d)",
             NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL);
    // The sessions end through the receive errors their closed sockets cause;
    // so does whatever else a device still holds open.
    NuvariCore_Socket_DisconnectClientContextConnection();
    NuvariCore_Socket_DisconnectDeviceConnections();
    // The event is signalled only if it exists at this moment.
    if (_EVENT_ITEM* event = Global.DeviceChangeEvent.get()) NuvariCore_Event_WakeupSignal(event);
    return NUVARI_OK;
}

// Passes a non-negative result through unchanged, so the caller can tell 0 (copied) from 1 (engine
// not running, record untouched). Negative results become NUVARI_ERR_GENERAL.
long getClientInfo(void* param) {
    if (!param) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "param is null. type : %d",
                 NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO);
        return NUVARI_ERR_GENERAL;
    }
    const long r = NuvariCore_GetClientDeviceInfo(param);
    if (r < 0) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_GetClientDeviceInfo fail.");
        return NUVARI_ERR_GENERAL;
    }
    return r;
}

long resultConfirmation(void* param) {
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "type: NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION (%d)",
             NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION);
    if (!param) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "param is null. type : %d",
                 NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION);
        return NUVARI_ERR_GENERAL;
    }
    const long r = NuvariCore_ConfirmationResult(param);
    if (r < 0) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_ConfirmationResult fail.");
        return NUVARI_ERR_GENERAL;
    }
    return r;
}

// A null record is caught here and gives NUVARI_ERR_GENERAL, so the null-argument code of
// NuvariCore_GetUserSetting does not reach the application by this way.
long getUserSetting(void* param) {
    if (!param) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "param is null. type : %d",
                 NUVARI_UI_REQUEST_TYPE_GET_USER_SETTING);
        return NUVARI_ERR_GENERAL;
    }
    return NuvariCore_GetUserSetting(static_cast<_NUVARI_UI_REQUEST_USER_SETTING*>(param));
}

// Stores the settings first, then restarts what depends on them, then tells the devices. The final
// status is that of the notification: a negative value from there does not undo the stored
// settings.
long setUserSetting(void* param) {
    // Must start as false, because NuvariCore_SetUserSetting only ever raises it. A null param
    // needs no check here: that call rejects it, and the error is folded into NUVARI_ERR_GENERAL
    // below.
    bool changed = false;
    const long r = NuvariCore_SetUserSetting(static_cast<const _NUVARI_UI_REQUEST_USER_SETTING*>(param), &changed);
    if (r < 0) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_SetUserSetting Fail, error: %ld", r);
        return NUVARI_ERR_GENERAL;
    }
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_TRACE, 1, "encoding settings changed: %d", changed ? 1 : 0);
    // Only a new ScreenMode or ScreenBitrate resets the display threads. A change of AutoTilt
    // alone, for example, is stored and announced without a reset.
    if (changed) NuvariCore_ResetAllDisplayThread();
    // Every connected device learns that the Mac's settings changed.
    const long sent = NuvariCore_Socket_SendNoti_SrvStatusChanged();
    if (sent < 0)
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_SendNoti_SrvStatusChanged Fail, error: %ld",
                 sent);
    return sent;
}

long screens(bool asleep) {
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "%s",
             asleep ? "NUVARI_UI_REQUEST_TYPE_SCREENS_SLEEP" : "NUVARI_UI_REQUEST_TYPE_SCREENS_WAKE");
    // Only records the state; nothing else is started or stopped from here.
    Global.Display.ScreensSleeping = asleep ? 1 : 0;
    return NUVARI_OK;
}

long clearMirrorSetting() {
    const long r = NuvariCore_Display_ClearMirrorSetting();
    if (r < 0) NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Display_ClearMirrorSetting fail. error : %ld", r);
    return r;
}

}  // namespace

// The record serves as both input and output: its ClientID names the session, and the whole record
// is then overwritten with that session's information.
long NuvariCore_GetClientDeviceInfo(void* record) {
    // Tested before the record is read, so a stopped engine leaves it untouched.
    if (Global.NuvariCoreState == 0) return 1;
    auto* info = static_cast<_NUVARI_UI_REQUEST_CLIENT_INFO*>(record);
    // Read out before the memcpy below replaces the field along with the rest of the record.
    const uint32_t clientId = info->ClientID;
    const auto session = NuvariCore_Client_Find(clientId);
    if (!session) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Client_Find fail. ClientID : %d", clientId);
        return NUVARI_ERR_GENERAL;
    }
    // Held during the copy, so that the record cannot mix fields from before and after an update
    // made under the same lock.
    std::lock_guard<std::mutex> g(session->ClientInfoLock);
    std::memcpy(info, session->ClientInfo.get(), sizeof *info);
    return NUVARI_OK;
}

long NuvariCore_SendConfirmationResult(_NUVARI_UI_REQUEST_RESULT_CONFIRMATION confirmation,
                                       const std::shared_ptr<_CLIENT_TCP_CONNECTION>& asking) {
    const auto session = NuvariCore_Client_Find(confirmation.ClientID);
    if (!session) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Client_Find fail. ClientID : %d",
                 confirmation.ClientID);
        return NUVARI_ERR_GENERAL;
    }
    // Built before the list lock is taken, which keeps the locked part down to the connection
    // check and the send call.
    ByteBuffer packet = makeResponseResultPacket(MIRVEL_MINOR_CONFIRMATION, confirmation.result, 0);
    if (!packet) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_GetMirvelHeader fail. ClientID : %d",
                 confirmation.ClientID);
        return NUVARI_ERR_GENERAL;
    }
    // Declared outside the block, so that a failure is traced after the lock is released.
    long r;
    {
        // Held so that the session cannot leave the list between the lookup and the send.
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        const auto control = NuvariCore_Socket_ControlConnection(*session);
        // The Internet client serves every later pair of tunnels, maybe another
        // device's: the answer is for the pair that asked, or for nobody.
        if (session->ClientNetworkType == CLIENT_NETWORK_GOOGLE && control && control != asking) {
            // Example: a device asks over pair A and leaves, and pair B then serves the same
            // session. The current control connection is B while asking is still A, so the answer
            // is dropped. With no control connection at all, this branch is not taken and the send
            // call gets the empty pointer.
            NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_WARN, 1,
                     "ClientID : %d, the pair that asked has ended; answer dropped", confirmation.ClientID);
            return NUVARI_ERR_GENERAL;
        }
        r = NuvariCore_Socket_SendPacket_Async(session, control, std::move(packet));
    }
    if (r < 0)
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_SendPacket_Async fail. Error Code : %ld", r);
    return r;
}

// Runs as a job queued by NuvariCore_ConfirmationResult. It takes its arguments by value, so the
// session and the asking connection stay alive for as long as the job needs them.
void NuvariCore_EnableVirtualDisplayAndSendConfirmationResult(_NUVARI_UI_REQUEST_RESULT_CONFIRMATION confirmation,
                                                              std::shared_ptr<_CLIENT_CONTEXT> session,
                                                              std::shared_ptr<_CLIENT_TCP_CONNECTION> asking) {
    // Copied afresh when the job runs, so the size used is the one the session holds now rather
    // than at the time of the answer.
    const SET_DEVICE_INFO device = NuvariCore_Client_CopySetDeviceInfo(session);
    // Gives no result, so the answer below is sent whether or not the display came up.
    NuvariCore_Display_DisplayChangeUseUIMainThread(session->ClientID, device.dispExtend.width,
                                                    device.dispExtend.height, NuvariCore_CopyUserSetting().Hidpi);
    // The device's next request may name the new display: the list's rebuilds come first.
    NuvariCore_Display_JoinDispChangedThreads();
    if (NuvariCore_SendConfirmationResult(confirmation, asking) < 0)
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_SendConfirmationResult fail.");
}

long NuvariCore_ConfirmationResult(void* record) {
    // Copied out of the caller's record, because the queued job may use it after this function has
    // returned.
    const auto confirmation = *static_cast<const _NUVARI_UI_REQUEST_RESULT_CONFIRMATION*>(record);
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, " clientID : %d, result : %d", confirmation.ClientID,
             confirmation.result);
    const auto session = NuvariCore_Client_Find(confirmation.ClientID);
    if (!session) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Client_Find fail. ClientID : %d",
                 confirmation.ClientID);
        return NUVARI_ERR_GENERAL;
    }
    // Only an answer to the session's own open question counts: an Internet
    // client keeps its identifier for every later device, and a device that
    // went took its question with it.
    if (session->QuestionPending.exchange(0) == 0) {
        // The exchange reads and clears the mark in one step. If two answers arrive for one
        // question, the first gets the old non-zero value and goes on, while the second gets 0 and
        // ends here.
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_WARN, 1, "ClientID : %d, no question pending; answer dropped",
                 confirmation.ClientID);
        return NUVARI_ERR_GENERAL;
    }
    // Where the question came from: the answer may leave only after the
    // extended display is there, and by then the pair may have gone.
    const auto asking = NuvariCore_Socket_ControlConnection(*session);
    // Only the value 1 counts as acceptance. Other values leave ClientConfirmed alone and go
    // straight to the send at the end.
    if (confirmation.result == 1) {
        session->ClientConfirmed = 1;
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 0, "Confirmation Success.");
        const SET_DEVICE_INFO device = NuvariCore_Client_CopySetDeviceInfo(session);
        // The detour through the queue is needed only when the device wants an extended display
        // and none is there yet. NUVARI_OK from this branch means that the job was accepted, not
        // that the answer has left.
        if (device.dispExtend.OnOff == 1 && !NuvariCore_Display_IsEnabledVirtualDisplay()) {
            NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "Extend.Width : %d, Extend.Height : %d",
                     device.dispExtend.width, device.dispExtend.height);
            // The device gets its answer once the extended display is there.
            if (NuvariCore_Socket_RunInOrder(session, [confirmation, session, asking] {
                    NuvariCore_EnableVirtualDisplayAndSendConfirmationResult(confirmation, session, asking);
                }))
                return NUVARI_OK;
            NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "confirmation thread start fail. ClientID : %d",
                     confirmation.ClientID);
            return NUVARI_ERR_GENERAL;
        }
    }
    // Reached by refusals, and by acceptances that do not have to wait for a display.
    return NuvariCore_SendConfirmationResult(confirmation, asking);
}

long NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE type, void* param) {
    // Switching on the plain int lets 0 and unknown numbers be handled without needing an
    // enumerator for them.
    switch (static_cast<int>(type)) {
        // Request 0 does nothing and succeeds.
        case 0:
            return NUVARI_OK;
        case NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL:
            return disconnectAll();
        case NUVARI_UI_REQUEST_TYPE_SLEEP:
            return NuvariCore_SystemSleep();
        case NUVARI_UI_REQUEST_TYPE_WAKE:
            return NuvariCore_SystemWake();
        case NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO:
            return getClientInfo(param);
        case NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION:
            return resultConfirmation(param);
        case NUVARI_UI_REQUEST_TYPE_GET_USER_SETTING:
            return getUserSetting(param);
        case NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING:
            return setUserSetting(param);
        case NUVARI_UI_REQUEST_TYPE_SCREENS_SLEEP:
            return screens(true);
        case NUVARI_UI_REQUEST_TYPE_SCREENS_WAKE:
            return screens(false);
        case NUVARI_UI_REQUEST_TYPE_CLEAR_MIRROR_SETTING:
            return clearMirrorSetting();
        default:
            NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "Unknown Request type. type : %d", static_cast<int>(type));
            return NUVARI_ERR_GENERAL;
    }
}
