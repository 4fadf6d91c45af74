/*
 * Decides what happens to each packet a device sends: dropped, kept for later, or handled under
 * the global packet lock and answered on the connection it came on.
 * NuvariCore_Socket_MirvelPacketProccessor makes that choice and hands notifications, input and
 * requests to the helpers above it, which pass their answers to the asynchronous sender. Work that
 * switches or resizes the virtual display leaves the lock through runOffTheLoop and answers when
 * it is done. A confirmation code may also be put aside in the session and run later by
 * NuvariCore_Socket_RunDeferredConfirmation. Locks nest in one direction: packet lock first, then
 * DisplayLock or the session's own locks.
 */
#include "request_processor.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client.h"
#include "code_guard.h"
#include "connection.h"
#include "display_list.h"
#include "global.h"
#include "hid_input.h"
#include "lifecycle.h"
#include "module_seams.h"
#include "notification.h"
#include "nuvari_air/air_link.h"
#include "packet_sender.h"
#include "receive_path.h"
#include "platform/mac/nuvarilib/mac_system_info.h"
#include "request_order.h"
#include "session_input.h"
#include "sound.h"
#include "os/clock.h"
#include "session_end.h"
#include "session_watch.h"
#include "status.h"
#include "trace/trace.h"
#include "user_setting.h"

namespace {

using Session = std::shared_ptr<_CLIENT_CONTEXT>;
using Connection = std::shared_ptr<_CLIENT_TCP_CONNECTION>;

// The index a device uses to ask for the whole desktop. NuvariCore_Socket_IsMonitorIndexValid
// accepts it without looking at the display list, and serverInfo leaves its entry out of the
// display table.
constexpr uint16_t kWholeDesktopIndex = 100;
constexpr uint16_t kMaxMonitorIndex = 9;  // below it: a display-list index

// A negative size gives an empty span. Cast to size_t as it is, -1 would become the largest value
// there is and the decoders would read far past the payload.
std::span<const uint8_t> bytesOf(const uint8_t* payload, int size) {
    return {payload, static_cast<size_t>(std::max(size, 0))};
}

// Returns a copy, so the caller compares against the limit without holding MaxClientNumLock.
uint32_t maxClientNum() {
    std::lock_guard<std::mutex> g(Global.Clients.MaxClientNumLock);
    return Global.Clients.MaxClientNum;
}

// For notices the request does not depend on: a failure is traced and the handling goes on. Where
// the outcome matters, as when the user has to be asked, the code calls
// NuvariCore_Notification_SendNoti itself and looks at the result.
void notify(const Session& session, NUVARI_NOTI_SUBTYPE subType) {
    if (const long r = NuvariCore_Notification_SendNoti(session->ClientID, NUVARI_NOTI_TYPE_INITIALIZE, subType); r < 0)
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Notification_SendNoti fail. Error Code : %ld", r);
}

// Hands a reply to the asynchronous sender on the request's connection.
long sendReply(const Session& session, const Connection& connection, ByteBuffer packet, const char* failText) {
    // An empty buffer means the packet could not be built. It is caught here, so callers can pass
    // the result of a packet maker straight in.
    if (!packet) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "Memory allocation fail.");
        return NUVARI_ERR_ALLOC;
    }
    // The packet is moved away, so it serves one connection only. The result tells whether the
    // sender took it, not whether the device received it.
    const long r = NuvariCore_Socket_SendPacket_Async(session, connection, std::move(packet));
    // failText is the format string of the trace and must hold exactly one %ld, which takes r.
    if (r < 0) NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, failText, r);
    return r;
}

// Returns the outcome for the connection of the request itself; failures on the connections of
// replaced requests are only traced. If two waiting SET_RESOLUTION requests were replaced by a
// third, the same result goes out three times: to the oldest, to the second, then to the one
// carried out.
long answer(const Session& session, const Connection& connection, int minor, uint8_t result, int32_t errorCode) {
    // Builds a fresh packet on each call, because sendReply gives its packet away.
    const auto send = [&](const Connection& to) {
        return sendReply(session, to, makeResponseResultPacket(minor, result, errorCode),
                         "NuvariCore_Socket_SendPacket_Async fail. Error Code : %ld");
    };
    // The waiting requests this one replaced have its answer first, each on its own connection.
    for (const auto& replaced : NuvariCore_Socket_TakeReplacedRequests(*session, minor)) send(replaced);
    return send(connection);
}

// Switching the virtual display on, making it separate, resizing it and
// switching it off wait for seconds on the application and the system. They
// run on a thread of their own, not on the network loop the request came on
// and not under the packet lock: meanwhile that loop must go on serving every
// session (the screen frames of display threads that are being replaced, the
// notices the application sends while it does the work, other devices'
// requests), else those senders time out and close the device's connections.
// The session's later requests wait their turn behind it, and the work
// answers the device itself when done. In place when no thread can be had,
// and on a loop that nobody serves (one its owner runs by hand), where an
// answer from another thread would run beside the owner's.
void runOffTheLoop(const Session& session, const Connection& connection, std::function<void()> work) {
    // Without a connection there is no loop to ask about, and the work goes to a thread like that
    // of a served loop.
    boost::asio::io_context* loop = connection ? NuvariCore_Socket_ConnectionLoop(*connection) : nullptr;
    if (loop && !NuvariCore_Loop_IsServed(*loop)) {
        work();
        return;
    }
    // The work is passed as a copy so that it is still here to run below when no thread could be
    // had. A false result means nothing ran, so running it in place cannot carry it out twice.
    if (NuvariCore_Socket_RunInOrder(session, work)) return;
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "session work thread start fail; run in place");
    work();
}

// The answer to a request that switched the virtual display on or resized it.
// The device's next request may name that display, so the rebuilds of the
// display list its reconfiguration started (on threads of their own) are
// waited for first: the system shows the display before the list has it, and
// before its reconfiguration callback has even started the rebuild. Bounded:
// a list that never catches up is answered from as it stands.
void answerOnceListed(const Session& session, const Connection& connection, int minor, uint8_t result,
                      int32_t errorCode) {
    // 250 pauses of 20 ms make 5 seconds of sleep at most, plus the time the joins take. The list
    // is looked at 251 times: once before the first pause and once after each.
    constexpr int kListChecks = 250;  // 20 ms apart
    for (int check = 0;; ++check) {
        // Joined anew on every round, as a rebuild may start during the pause. Joining before
        // looking means the list is judged after the rebuilds already under way have finished with
        // it.
        NuvariCore_Display_JoinDispChangedThreads();
        if (NuvariCore_Display_ListShowsExtendedDisplay()) break;
        if (check == kListChecks) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 1, "display list behind the system's displays; answered anyway");
            break;
        }
        NuvariCore_Sleep(20);
    }
    answer(session, connection, minor, result, errorCode);
}

// The links whose devices confirm with the user or a code: the ones where
// anyone who can reach the Mac may ask.
bool confirmsOverNetwork(uint32_t network) {
    return network == CLIENT_NETWORK_WIFI || network == CLIENT_NETWORK_GOOGLE;
}

// What an Internet tunnel stream of a pair that has ended still hands over
// (its read thread finishing what it read, the requests kept behind display
// work): the client now serves nobody, or the next device.
bool fromEndedTunnelPair(const Session& session, const Connection& connection) {
    // The other kinds of connection have no pair and pass at once. A tunnel connection counts as
    // current only while it is the very object in one of the session's google_connection slots; a
    // newer connection of the same device does not make an old one valid.
    if (connection->ConnectionType != CONNECTION_TYPE_GOOGLE) return false;
    for (const auto& current : session->google_connection)
        if (current.load() == connection) return false;
    return true;
}

// What a Wi-Fi or Internet device may not do before it is confirmed. The requests that lead up to
// the confirmation, such as CERTIFICATION, SET_DEVICE and CONFIRMATION, must stay out of this
// list, or no device could ever get past it. A new request that changes something on the Mac
// belongs in it.
bool gatedUntilConfirmed(int major, int minor) {
    if (major == MIRVEL_MAJOR_DATA) return true;
    return major == MIRVEL_MAJOR_REQUEST && (minor == MIRVEL_MINOR_START || minor == MIRVEL_MINOR_SET_RESOLUTION ||
                                             minor == MIRVEL_MINOR_SOUND || minor == MIRVEL_MINOR_DISP_EXTEND);
}

// The device description as the application's client information holds it.
void refreshClientInfo(const Session& session) {
    // Works on a copy, so ClientInfoLock need not be held across the call that fills the client
    // information.
    const SET_DEVICE_INFO device = NuvariCore_Client_CopySetDeviceInfo(session);
    // The length comes from the device and is cut to what deviceName can hold. A length of -5
    // becomes 0, and one above kDeviceTextUnits becomes kDeviceTextUnits; without the clamp the
    // negative one would turn into a huge unsigned length.
    const auto length = static_cast<uint32_t>(std::clamp<int32_t>(device.nameLength, 0, kDeviceTextUnits));
    NuvariCore_Client_InitUIRequestInfo(static_cast<CLIENT_NETWORK_TYPE>(session->ClientNetworkType.load()), length,
                                        device.deviceName, 0, session);
}

// Runs edit on the stored device description with ClientInfoLock held. The lock is not recursive,
// so edit must not call anything that takes it again; the edits here just assign fields.
template <class F>
void editSetDeviceInfo(const Session& session, F edit) {
    std::lock_guard<std::mutex> g(session->ClientInfoLock);
    edit(*session->SetDeviceInfo);
}

// ---- Notifications and input ----

void processNotification(const Session& session, const uint8_t* payload, int size, int minor) {
    // Notifications get no answer. One that is too short for its record, or of another minor type,
    // leaves the session as it was.
    if (minor == MIRVEL_NOTIFICATION_CLIENT_QUEUE_CNT) {
        QueueCountInfo count;
        if (decodeRecord(bytesOf(payload, size), count)) NuvariCore_Socket_SetQCount(session, count.QCount);
    } else if (minor == MIRVEL_NOTIFICATION_VIEW_CHANGED) {
        ViewChangedInfo view;
        if (!decodeRecord(bytesOf(payload, size), view)) return;
        __SCREEN_NUMBER page = view.ScreenNumber;
        // A page number above the last known one is traced and treated as the last one, so a
        // device that reports a page unknown here still has its status updated.
        if (page > kLastScreenNumber) {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "Unknown Screen Number. Client ScreenNumber : %u", page);
            page = kLastScreenNumber;
        }
        NuvariCore_Client_UpdateStatus(session, page);
    }
}

// Input goes to the session's own queue (session_input.h), never injected on
// the network loop: a report waits tens of milliseconds of the system's pace.
// A payload shorter than its record is not a report.
void processData(const Session& session, const Connection& connection, const uint8_t* payload, int size, int minor) {
    // The reports are decoded into records of their own here because the payload belongs to the
    // caller, while the queue deals with them after this call.
    const auto bytes = bytesOf(payload, size);
    switch (minor) {
        case MIRVEL_DATA_KEYBOARD_INPUT: {
            __KEYBOARD_INPUT report;
            if (decodeRecord(bytes, report)) NuvariCore_Socket_QueueInput(session, connection, report);
            return;
        }
        case MIRVEL_DATA_RP_MOUSE_INPUT: {
            __RP_MOUSE_INPUT report;
            // A relative report is turned into a move by NuvariCore_HID_RelativeMove before it is
            // queued; the keyboard and AP mouse reports are queued as they were decoded.
            if (decodeRecord(bytes, report))
                NuvariCore_Socket_QueueInput(session, connection, NuvariCore_HID_RelativeMove(report));
            return;
        }
        case MIRVEL_DATA_AP_MOUSE_INPUT: {
            __AP_MOUSE_INPUT report;
            if (decodeRecord(bytes, report)) NuvariCore_Socket_QueueInput(session, connection, report);
            return;
        }
        default:
            return;
    }
}

// ---- Requests ----

long certification(const Session& session, const Connection& connection) {
    // AutoConnect is filled in only for the links that confirm over the network; on the others the
    // reply keeps its default. A failed send is traced by sendReply and does not make the request
    // fail.
    CertificationReply reply;
    const uint32_t network = session->ClientNetworkType;
    if (network == CLIENT_NETWORK_WIFI || network == CLIENT_NETWORK_GOOGLE)
        reply.AutoConnect = NuvariCore_CopyUserSetting().AutoConnect;
    sendReply(session, connection, makeRecordPacket(MIRVEL_MAJOR_RESPONSE, MIRVEL_MINOR_CERTIFICATION, reply),
              "NuvariCore_Socket_SendPacket_Async fail. Error Code : %ld");
    return NUVARI_OK;
}

// Who a code is counted against: a Wi-Fi device's address, an Internet
// device's account (its bare JID), as a resource of its own costs the
// device nothing to take.
std::string codeSender(const _CLIENT_TCP_CONNECTION& connection) {
    // For a tunnel, "a/b" and "a/c" both count as "a", so the wrong guesses of one account add up
    // across its resources. A name without a slash is kept whole, because find then gives npos and
    // substr takes everything.
    std::string sender = NuvariCore_Socket_PeerAddress(connection);
    if (connection.ConnectionType == CONNECTION_TYPE_GOOGLE) sender = sender.substr(0, sender.find('/'));
    return sender;
}

// A code waits for its check when its sender guessed wrong before, or when
// all senders together did past their budget; the watch runs it when due.
// true when the request was put aside so.
bool deferCode(const Session& session, const Connection& connection, const uint8_t* payload, int size) {
    // Only a well-formed code request on a network link can be put aside. Anything else returns
    // false and goes to NuvariCore_Socket_ConfirmationProccessor at once, which also refuses
    // requests of the wrong size.
    CONFIRMATION_INFO request;
    if (!confirmsOverNetwork(session->ClientNetworkType) || size != static_cast<int>(CONFIRMATION_INFO::kSize) ||
        !decodeRecord(bytesOf(payload, size), request) || request.Type != CONFIRMATION_TYPE_AUTO_CONNECT_CODE)
        return false;
    const std::string address = codeSender(*connection);
    const int64_t due = NuvariCore_CodeGuard_CheckTime(address);
    const int64_t now = NuvariCore_Watch_Now();
    // kNever here means that no wait applies, not that the code waits for ever. A due time equal
    // to now is already due and the code is checked straight away.
    if (due == kNever || due <= now) return false;
    {
        // The three fields change together under the lock, since the watch takes DeferredUntil as
        // the sign that the other two are filled. The payload is copied because the caller's
        // buffer need not outlive this call. There is room for one code per session, which is
        // enough while ConfirmationPending makes confirmation() ignore repeated requests.
        std::lock_guard<std::mutex> g(session->DeferredLock);
        session->DeferredCode.assign(payload, payload + size);
        session->DeferredConnection = connection;
        session->DeferredUntil = due;
    }
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "ClientID : %d, wrong codes came before; the code from %s is checked in %lld ms",
             session->ClientID, address.c_str(),
             static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(os::Clock::Duration(due - now))
                                        .count()));
    return true;
}

// Guards the processor against repeated requests. ConfirmationPending goes to 1 here and back to 0
// when the request is refused, so after a refusal the device may try again, while after an
// acceptance it stays 1 and further requests are ignored without an answer. USB links skip that
// check.
long confirmation(const Session& session, const Connection& connection, const uint8_t* payload, int size) {
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 0, "ClientNetworkType : %s, ClientContext : %p",
             NuvariCore_Convert_CLIENT_NETWORK_TYPE_to_STRING(session->ClientNetworkType).c_str(),
             static_cast<void*>(session.get()));
    // A Wi-Fi or Internet device that asks again while the user decides, or
    // after it was accepted, is not asked about twice.
    if (confirmsOverNetwork(session->ClientNetworkType) && session->ConfirmationPending == 1) return NUVARI_OK;
    // Has to come before the processor runs. The processor sets the flag back to 0 when it
    // refuses, and setting it to 1 afterwards would undo that and shut the device out.
    session->ConfirmationPending = 1;
    // A code put aside keeps ConfirmationPending at 1 until it is checked, so the device cannot
    // slip in a second guess meanwhile. It gets its answer when the check has run.
    if (deferCode(session, connection, payload, size)) return NUVARI_OK;
    const long r = NuvariCore_Socket_ConfirmationProccessor(size, session, connection, payload);
    if (r < 0)
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_ConfirmationProccessor fail. Error Code : %ld",
                 r);
    return r;
}

void traceDevice(const SET_DEVICE_INFO& d) {
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 0,
             "\nclient_extra: %d\ndeviceName: %s\nnameLength: %d\ndeviceOSInfo: %s\ninfoLength: %d\ndeviceType: "
             "%s\ntypeLength: %d\ndispExtend.OnOff: %d\ndispExtend.width: %d\ndispExtend.height: "
             "%d\nresolution.width: %d\nresolution.height: %d\nresolution.imgQuality: %d\nresolution.monitorIndex: "
             "%d\nsound.bitrate: %d\nsound.OnOff : %d",
             d.client_extra, deviceText(d.nameLength, d.deviceName).c_str(), d.nameLength,
             deviceText(d.infoLength, d.deviceOSInfo).c_str(), d.infoLength,
             deviceText(d.typeLength, d.deviceType).c_str(), d.typeLength, d.dispExtend.OnOff, d.dispExtend.width,
             d.dispExtend.height, d.resolution.width, d.resolution.height, d.resolution.imgQuality,
             d.resolution.monitorIndex, d.sound.bitrate, d.sound.OnOff);
}

// Stores the device's description before answering, because later requests build on it: a
// confirmation reads the extended display's size from it, and the resolution, sound and extend
// requests each change their part of it.
long setDevice(const Session& session, const Connection& connection, const uint8_t* payload, int size) {
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 0, "ClientNetworkType : %s",
             NuvariCore_Convert_CLIENT_NETWORK_TYPE_to_STRING(session->ClientNetworkType).c_str());
    notify(session, NUVARI_NOTI_SUBTYPE_INITIALIZE_SETDEVICE);
    // A short packet is traced but not refused. The prefix decoder is given just the bytes that
    // came.
    if (size < static_cast<int>(SET_DEVICE_INFO::kSize))
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 0, "packet size: %d, unknown size", size);
    SET_DEVICE_INFO device = decodeSetDeviceInfoPrefix(bytesOf(payload, size));
    traceDevice(device);
    // One zero is enough to replace both values, so 1920x0 becomes 1024x768 and not 1920x768. The
    // size is used later to create the virtual display, which needs a real one.
    if (device.dispExtend.width == 0 || device.dispExtend.height == 0) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 0, "native resolution is invalid; set value to 1024, 768");
        device.dispExtend.width = 1024;
        device.dispExtend.height = 768;
    }
    // Replaces the whole stored record. It must precede refreshClientInfo, which reads the
    // description back from the session.
    editSetDeviceInfo(session, [&](SET_DEVICE_INFO& stored) { stored = device; });
    refreshClientInfo(session);
    answer(session, connection, MIRVEL_MINOR_SET_DEVICE, 1, 0);
    NuvariCore_Sound_ChangeSoundState(device.sound.OnOff);
    return NUVARI_OK;
}

// Whether the request gives the virtual display another size: the display is
// rebuilt, which takes the system a while.
bool resizesVirtualDisplay(const Session& session, const __RESOLUTION_INFO& resolution) {
    // Only predicts whether the slow path is needed: DisplayLock is let go on return, and
    // NuvariCore_Socket_SetDispInfoToClientContext looks the display up and compares again under
    // its own hold of the lock. An unknown display gives false, so its error is answered without
    // starting a thread.
    std::lock_guard<std::mutex> g(Global.Display.DisplayLock);
    const auto display = NuvariCore_Display_Find(resolution.monitorIndex);
    if (!display || !NuvariCore_Display_IsVddm(display) ||
        NuvariCore_Socket_IsRequestedImageQualityChange(session, display, &resolution))
        return false;
    const DisplaySummary current = NuvariCore_Display_Summary(display);
    // A virtual display at 1920x1080 asked for 1920x1200 gives true; asked for 1920x1080 it gives
    // false and the request is handled in place.
    return current.Width != resolution.width || current.Height != resolution.height;
}

// Used both in place and as the body of the display work, so it sends the answer itself. In place
// the error it returns reaches the packet processor's caller; on a work thread the return value is
// dropped and the answer is all that tells of the failure.
long answerResolution(const Session& session, const Connection& connection, const __RESOLUTION_INFO& resolution) {
    const long r = NuvariCore_Socket_SetDispInfoToClientContext(session, resolution);
    if (r < 0) {
        NV_TRACE(DBG_AREA_SOCKET | DBG_AREA_DISP, DBG_LEVEL_TRACE, 0,
                 "NuvariCore_Socket_SetDispInfoToClientContext fail. Error Code : %ld", r);
        answer(session, connection, MIRVEL_MINOR_SET_RESOLUTION, 0, NuvariCore_Convert_NUVARI_ERROR_to_MIRVEL_ERROR(r));
    } else {
        answer(session, connection, MIRVEL_MINOR_SET_RESOLUTION, 1, 0);
    }
    return r;
}

long setResolution(const Session& session, const Connection& connection, const uint8_t* payload, int size) {
    __RESOLUTION_INFO resolution;
    // A record that is too short is answered with result 0 and no error code. The caller sees
    // NUVARI_OK, as the request has been dealt with.
    if (!decodeRecord(bytesOf(payload, size), resolution)) {
        answer(session, connection, MIRVEL_MINOR_SET_RESOLUTION, 0, 0);
        return NUVARI_OK;
    }
    if (resizesVirtualDisplay(session, resolution)) {
        // The lambda holds shared pointers and a copy of the decoded record: the work may run
        // after this call has returned, when the payload can be gone and the network loop may have
        // let go of the connection.
        runOffTheLoop(session, connection,
                      [session, connection, resolution] { answerResolution(session, connection, resolution); });
        return NUVARI_OK;
    }
    return answerResolution(session, connection, resolution);
}

// Fills the record in two steps, each under its own lock, and sends it when both locks are
// released. The settings are copied once, so AutoTilt and ScreenMode come from the same state of
// them.
long serverInfo(const Session& session, const Connection& connection) {
    __PC_SETINFO info;
    _NUVARI_UI_REQUEST_USER_SETTING setting;
    {
        std::lock_guard<std::mutex> g(Global.Requests.SrvInfoLock);
        setting = NuvariCore_CopyUserSetting();
        info.AutoTilt = setting.AutoTilt;
    }
    {
        // Held until the table is filled, so that the count, the total size and the entries
        // describe the same arrangement of displays.
        std::lock_guard<std::mutex> g(Global.Display.DisplayLock);
        const auto displays = NuvariCore_Display_CopyList();
        info.ScreenMode = setting.ScreenMode;
        // The whole-desktop entry is not a display of its own; an empty list has none either.
        info.DisplayCount = static_cast<uint16_t>(displays.empty() ? 0 : displays.size() - 1);
        info.TotalWidth = SystemInfo.TotalWidth;
        info.TotalHeight = SystemInfo.TotalHeight;
        info.Marker = __PC_SETINFO::kMarker;
        info.Platform = SystemInfo.platform;
        info.OSMajor = SystemInfo.major;
        info.OSMinor = SystemInfo.minor;
        info.OSExtra = SystemInfo.os_extra;
        // Ends at the table's capacity, so displays beyond it are counted above but not described.
        for (size_t i = 0; i < displays.size() && i < kPcSetInfoDisplays; ++i) {
            const DisplaySummary d = NuvariCore_Display_Summary(displays[i]);
            // The entry is skipped without closing the gap: each display keeps the slot of its
            // position in the list. If the whole desktop stands at position 0, the first display
            // goes into slot 1 and slot 0 keeps its default content.
            if (d.MonitorIndex == kWholeDesktopIndex) continue;
            PcDisplayDescription description;
            description.monitorIndex = d.MonitorIndex;
            description.nameLength = d.MonitorNameLength;
            description.name = d.MonitorName;
            description.x = d.PositionX;
            description.y = d.PositionY;
            description.width = d.Width;
            description.height = d.Height;
            description.backingScale = d.BackingScale;
            setPcSetInfoDisplay(info, i, description);
            // The name is traced from the finished record rather than from the display, so the log
            // shows what the device is sent.
            const PcDisplayTableExEntry& listed = info.DisplayTableEx[i];
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 0,
                     "index: %zu, monitorIndex: %d, x: %d, y: %d, width: %d, height: %d, bsf: %d, displayName: %s (%d)",
                     i, d.MonitorIndex, d.PositionX, d.PositionY, d.Width, d.Height, d.BackingScale,
                     WideCharToUString(static_cast<int32_t>(listed.nameLength), listed.displayName).c_str(),
                     static_cast<int>(listed.nameLength));
        }
    }
    return sendReply(session, connection, makeRecordPacket(MIRVEL_MAJOR_RESPONSE, MIRVEL_MINOR_GET_SRV_INFO, info),
                     "NuvariCore_Socket_SendPacket_Async(in GET_SRV_INFO) Fail. ErrorCode : %ld");
}

long start(const Session& session, const Connection& connection) {
    // The Internet client's pair may end while its START is handled; started
    // after that, the client would hold the one place with nothing to carry.
    const bool tunnel = connection->ConnectionType == CONNECTION_TYPE_GOOGLE;
    // For a tunnel this call comes first and settles whether the START counts at all. When it
    // returns false nothing has been announced or answered yet, and the request ends quietly.
    if (tunnel && !NuvariCore_Google_StartOnPair(session, connection)) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "ClientID : %d, tunnel pair ended; START not handled",
                 session->ClientID);
        return NUVARI_OK;
    }
    // Nothing of a session before it reaches the Mac once it has its answer.
    NuvariCore_Socket_CutOffEndedInput();
    notify(session, NUVARI_NOTI_SUBTYPE_INITIALIZE_START);
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 1,
             "ClientID : %d, NuvariCore_Client_UpdateStatus -> CLIENT_STATE_CONNECTED ", session->ClientID);
    // A tunnel session does not take this step, having been through NuvariCore_Google_StartOnPair
    // above. The connected devices are counted below only after this point, so that the state
    // change comes before the comparison with the limit.
    if (!tunnel) NuvariCore_Client_UpdateStatus(session, CLIENT_STATE_CONNECTED);
    // The packet lock is held: off the Wi-Fi loop (an Internet tunnel's
    // reader, the USB loop, a work thread) the close is not waited for.
    if (NuvariCore_Client_GetCountConnectedDevice() >= static_cast<int64_t>(maxClientNum()))
        NuvariCore_Air_CloseAcceptorWithoutWaiting();
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 1,
             "ClientID : %d, NuvariCore_Client_UpdateStatus -> MIRVEL_SCREEN_DISPLAY_PAGE ", session->ClientID);
    NuvariCore_Client_UpdateStatus(session, MIRVEL_SCREEN_DISPLAY_PAGE);
    answer(session, connection, MIRVEL_MINOR_START, 1, 0);
    NuvariCore_HID_SendNotification(0, 0, 0);
    // Taken only for the last step, after the answer has been handed over, and held to the end of
    // the function so the display cannot change between reading its index and signalling it.
    std::lock_guard<std::mutex> g(Global.Display.DisplayLock);
    // Empty as long as no SET_RESOLUTION has bound a display to the session. START is answered
    // with success all the same, and there is no display thread to wake.
    if (const auto display = session->DispInfo.load()) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 0, "DisplayIndex %d, Signal DisplayThreadEvent",
                 NuvariCore_Display_Summary(display).MonitorIndex);
        NuvariCore_Display_SignalDisplayThread(display);
    }
    return NUVARI_OK;
}

// The order matters: the state is reset and the watch started first, then the answer goes out, and
// only then is the session removed and its end steps run. STOP is not kept behind display work, so
// this can run while such work of the session is still under way.
long stop(const Session& session, const Connection& connection) {
    NuvariCore_Socket_NotifySessionStop(session);
    NuvariCore_Client_UpdateStatus(session, CLIENT_STATE_INITIALIZING);
    refreshClientInfo(session);
    // The time the device's connections may stay counts from before its answer.
    session->Stopped = 1;
    NuvariCore_Session_WatchStopped(session);
    answer(session, connection, MIRVEL_MINOR_STOP, 1, 0);
    // Follows the answer, which still needs the session. Once the session is marked as removed,
    // the packet processor drops what its connections bring.
    NuvariCore_Client_Remove(session);
    // The session ends here, whatever its connections do from now on: they
    // stay for the device to close, and bring nothing that counts.
    NuvariCore_Session_RunEndSteps(session);
    return NUVARI_OK;
}

// The reply is a bare header with a body length of 0. A failed send is traced and not reported to
// the caller.
long checkConnection(const Session& session, const Connection& connection) {
    sendReply(session, connection,
              NuvariCore_Socket_GetMirvelHeader(MIRVEL_MAJOR_RESPONSE, MIRVEL_MINOR_CHKCONNECTION, 0),
              "NuvariCore_Socket_SendPacket_Async fail. Error Code : %ld");
    return NUVARI_OK;
}

// Runs with the packet lock held, so whatever is called from here must not take that lock again
// nor wait for seconds. The long display work leaves through runOffTheLoop, and NUVARI_OK then
// means that the work was handed over, not that it succeeded.
long processRequest(const Session& session, const Connection& connection, const uint8_t* payload, int size, int minor) {
    switch (minor) {
        case MIRVEL_MINOR_CERTIFICATION:
            return certification(session, connection);
        case MIRVEL_MINOR_CONFIRMATION:
            return confirmation(session, connection, payload, size);
        case MIRVEL_MINOR_SET_DEVICE:
            return setDevice(session, connection, payload, size);
        case MIRVEL_MINOR_SET_RESOLUTION:
            return setResolution(session, connection, payload, size);
        case MIRVEL_MINOR_GET_SRV_INFO:
            return serverInfo(session, connection);
        case MIRVEL_MINOR_START:
            return start(session, connection);
        case MIRVEL_MINOR_STOP:
            return stop(session, connection);
        case MIRVEL_MINOR_CHKCONNECTION:
            return checkConnection(session, connection);
        case MIRVEL_MINOR_SOUND:
            // The processor has already answered the device when it returns. A negative result is
            // passed on to the caller and leads to no second answer; the same holds for
            // DISP_EXTEND below.
            if (const long r = NuvariCore_Socket_SoundProccessor(size, session, connection, payload); r < 0) {
                NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_SoundProccessor fail. Error Code : %ld",
                         r);
                return r;
            }
            return NUVARI_OK;
        case MIRVEL_MINOR_DISP_EXTEND:
            if (const long r = NuvariCore_Socket_ExtendProccessor(size, session, connection, payload); r < 0) {
                NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_ExtendProccessor fail. Error Code : %ld",
                         r);
                return r;
            }
            return NUVARI_OK;
        default:
            // CANCEL, CONNECT_PORT, CONNECT_SETTINGS and unknown requests are not answered.
            return NUVARI_OK;
    }
}

}  // namespace

// The entry point for every received packet. The checks go from cheap to costly: arguments, ended
// session, running display work, and only then the packet lock and the checks that depend on the
// session's state under it. A packet that is dropped or kept returns NUVARI_OK, so a negative
// result comes from bad arguments or from a request that failed.
long NuvariCore_Socket_MirvelPacketProccessor(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                              const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                              const uint8_t* payload, int size, int majorType, int minorType) {
    // A size of 0 is valid, as some requests carry no body, but the payload pointer must still be
    // set.
    if (!session || !connection || !payload || size < 0) return NUVARI_ERR_NULL_ARGUMENT;
    // A session taken off the list (its device sent STOP, or its end came) has
    // no say any more, whatever its connections still bring.
    if (session->Removed != 0) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 0, "ClientID : %d, the session ended; packet dropped (%d/%d)",
                 session->ClientID, majorType, minorType);
        return NUVARI_OK;
    }
    // Asked before the packet lock is taken, so a packet of a busy session is put aside without
    // waiting for other sessions' packets. True means this call is done with the packet, whether
    // it was kept or needs no handling.
    if (NuvariCore_Socket_DeferWhileBusy(session, connection, payload, size, majorType, minorType)) return NUVARI_OK;
    // One lock for all sessions: their packets are handled one at a time. DisplayLock is taken
    // inside it by several handlers, so code that holds DisplayLock must not come here, or two
    // threads could wait for each other.
    std::unique_lock<std::mutex> packetLock(Global.Requests.PacketLock);
    // Input, notifications and connection checks are left out of the log. The names below are
    // built only for traced packets, so the others cost no string work.
    const bool traced = majorType != MIRVEL_MAJOR_DATA && majorType != MIRVEL_MAJOR_NOTIFICATION &&
                        minorType != MIRVEL_MINOR_CHKCONNECTION;
    const std::string majorName = traced ? NuvariCore_Convert_MIRVEL_MAJOR_TYPE_to_STRING(majorType) : std::string();
    const std::string minorName =
        traced ? NuvariCore_Convert_MIRVEL_MINOR_TYPE_to_STRING(majorType, minorType) : std::string();
    if (traced)
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 0,
                 "ClientID : %d, Type Mj : %s / Mn : %s =========================================>>>",
                 session->ClientID, majorName.c_str(), minorName.c_str());

    long result = NUVARI_OK;
    const uint32_t network = session->ClientNetworkType;
    // Evaluated under the packet lock, so a confirmation handled just before is already seen. USB
    // sessions are not gated, whatever ClientConfirmed says.
    const bool gated = (network == CLIENT_NETWORK_WIFI || network == CLIENT_NETWORK_GOOGLE) &&
                       session->ClientConfirmed == 0 && gatedUntilConfirmed(majorType, minorType);
    // Tested before the gate and before any handler, since a connection of an ended pair must not
    // act for the session even when that session is confirmed.
    if (fromEndedTunnelPair(session, connection)) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 0,
                 "ClientID : %d, request of an ended tunnel pair not handled (%d/%d)", session->ClientID, majorType,
                 minorType);
    } else if (gated) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 0, "ClientID : %d, not confirmed; packet dropped (%d/%d)",
                 session->ClientID, majorType, minorType);
    } else if (majorType == MIRVEL_MAJOR_NOTIFICATION) {
        processNotification(session, payload, size, minorType);
    } else if (majorType == MIRVEL_MAJOR_DATA) {
        processData(session, connection, payload, size, minorType);
    } else if (majorType == MIRVEL_MAJOR_REQUEST) {
        result = processRequest(session, connection, payload, size, minorType);
    }
    // Released by hand so that the closing trace does not hold up other sessions. The names were
    // copied into local strings and need no lock.
    packetLock.unlock();
    if (traced)
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 0,
                 "ClientID : %d, Type Mj : %s / Mn : %s <<<=========================================",
                 session->ClientID, majorName.c_str(), minorName.c_str());
    return result;
}

// Settles one confirmation request, directly or after its code had to wait; both callers hold the
// packet lock. There are three ways: ask the user, compare a code, or accept a USB link.
// ClientConfirmed opens the gate in the packet processor, and ConfirmationPending stays 1 unless
// the request is refused or the user could not be asked.
long NuvariCore_Socket_ConfirmationProccessor(int size, const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                              const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                              const uint8_t* payload) {
    CONFIRMATION_INFO request;
    uint8_t result = 0;
    int32_t errorCode = RESPONSE_ERROR_NONE;
    if (size != static_cast<int>(CONFIRMATION_INFO::kSize) || !decodeRecord(bytesOf(payload, size), request)) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1,
                 "Unmatched packet size. PacketSize : %d, sizeof(CONFIRMATION_INFO) : %d", size,
                 static_cast<int>(CONFIRMATION_INFO::kSize));
        // Refused requests leave nothing pending: the next one is taken up.
        session->ConfirmationPending = 0;
        return answer(session, connection, MIRVEL_MINOR_CONFIRMATION, 0, 0);
    }
    const uint32_t network = session->ClientNetworkType;
    const bool guarded = confirmsOverNetwork(network);
    const bool usbLink = network == CLIENT_NETWORK_ITUNES_USB || network == CLIENT_NETWORK_ADB_USB;
    if (request.Type == CONFIRMATION_TYPE_ASK_USER) {
        // The application asks the user and answers through its confirmation request.
        session->QuestionPending = 1;
        // QuestionPending is set before the notice goes out, because the application may react to
        // it before this call returns; set afterwards, the flag could cover up an answer already
        // given.
        const long r = NuvariCore_Notification_SendNoti(session->ClientID, NUVARI_NOTI_TYPE_INITIALIZE,
                                                        NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
        if (r < 0) {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Notification_SendNoti fail. Error Code : %ld", r);
            // The user was not asked, so no decision will come. Both flags are cleared to let the
            // device ask again, and the error is returned without an answer to the device.
            session->QuestionPending = 0;
            session->ConfirmationPending = 0;
        }
        return r;
    }
    // Remembers that the session is to end, so that the device still gets the answer to its last
    // wrong code first.
    bool cutOff = false;
    // The settings and the device description are copied once, so the code, its length and the
    // display values used below cannot change in the middle of the check.
    const _NUVARI_UI_REQUEST_USER_SETTING setting = NuvariCore_CopyUserSetting();
    const SET_DEVICE_INFO device = NuvariCore_Client_CopySetDeviceInfo(session);
    const _NUVARI_UI_REQUEST_USER_SETTING* s = &setting;
    if (request.Type == CONFIRMATION_TYPE_AUTO_CONNECT_CODE) {
        // The order of the tests protects the comparison. A negative length is ruled out before
        // the cast to unsigned, and the length is held to kConfirmationCodeUnits before memcmp
        // reads the buffers. A unit takes 2 bytes, so a code of length 6 compares 12 bytes. With
        // AutoConnect off no code matches.
        const bool match =
            s->AutoConnect != 0 && request.CodeLength >= 0 &&
            static_cast<uint32_t>(request.CodeLength) == s->AutoConnectCodeLength &&
            request.CodeLength <= static_cast<int32_t>(kConfirmationCodeUnits) &&
            std::memcmp(request.Code, s->AutoConnectCode, 2 * static_cast<size_t>(request.CodeLength)) == 0;
        if (match) {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 0, "Confirmation Success.");
            session->ClientConfirmed = 1;
            if (guarded) NuvariCore_CodeGuard_RightCode(codeSender(*connection));
            // The virtual display is switched on only when the device asked for it in SET_DEVICE
            // and none is there yet. Otherwise the answer goes out at once at the end of the
            // function.
            if (device.dispExtend.OnOff == 1 && !NuvariCore_Display_IsEnabledVirtualDisplay()) {
                NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 1, "Extend.Width : %d, Extend.Height : %d",
                         device.dispExtend.width, device.dispExtend.height);
                // The device gets its answer once the extended display is there.
                runOffTheLoop(session, connection, [session, connection, extend = device.dispExtend, hidpi = s->Hidpi] {
                    // The size and hidpi are the copies taken when the code was checked; a
                    // description stored later does not change the display being made.
                    NuvariCore_Display_DisplayChangeUseUIMainThread(session->ClientID, extend.width, extend.height,
                                                                    hidpi);
                    answerOnceListed(session, connection, MIRVEL_MINOR_CONFIRMATION, 1, 0);
                });
                // The device has no answer yet at this point; the work sends it. The session
                // already counts as confirmed.
                return NUVARI_OK;
            }
            result = 1;
        } else {
            // Lets the next code be taken up; left at 1, confirmation() would ignore every further
            // try of a network device.
            session->ConfirmationPending = 0;
            session->ClientConfirmed = 0;
            errorCode = RESPONSE_ERROR_WRONG_CODE;
            if (guarded) {
                NuvariCore_CodeGuard_WrongCode(codeSender(*connection));
                // Counts first and compares then, so the session is closed on the wrong code that
                // reaches the limit and not on the one after it. Wrong codes on a USB link are not
                // counted.
                cutOff = ++session->WrongCodes >= kWrongCodesPerSession;
            }
        }
    } else if (request.Type == MIRVEL_CERTIFICATION_TYPE_USB && usbLink) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 1,
                 "MIRVEL_CERTIFICATION_TYPE_USB ===================================>>");
        // No code is compared: the request type and the link must both be USB. The same type sent
        // over Wi-Fi falls through to the last branch and is refused.
        session->ClientConfirmed = 1;
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 1,
                 "MIRVEL_CERTIFICATION_TYPE_USB ===================================<<");
        // Unlike after a code, dispExtend.OnOff is not asked: a USB device gets a virtual display
        // whenever none is enabled.
        if (!NuvariCore_Display_IsEnabledVirtualDisplay()) {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 1, "Extend.Width: %d, Extend.Height: %d", device.dispExtend.width,
                     device.dispExtend.height);
            runOffTheLoop(session, connection, [session, connection, extend = device.dispExtend, hidpi = s->Hidpi] {
                NuvariCore_Display_DisplayChangeUseUIMainThread(session->ClientID, extend.width, extend.height, hidpi);
                answerOnceListed(session, connection, MIRVEL_MINOR_CONFIRMATION, 1, 0);
            });
            return NUVARI_OK;
        }
        result = 1;
    } else {
        // Also reached by a request type that is not known or does not fit the link. The answer
        // carries result 0 with RESPONSE_ERROR_NONE.
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "ClientContext->ClientNetworkType is Unknown. %d", network);
        session->ConfirmationPending = 0;
    }
    // Handed to the sender before the session is ended below; the other way round, the device
    // would lose its connection without learning that the code was wrong.
    const long r = answer(session, connection, MIRVEL_MINOR_CONFIRMATION, result, errorCode);
    if (cutOff) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "ClientID : %d, %d wrong codes; session closed", session->ClientID,
                 kWrongCodesPerSession);
        NuvariCore_Socket_EndSession(session);
    }
    return r;
}

// DeferredUntil alone marks a waiting code: it is set together with the payload and goes back to
// kNever when the code is taken out to run.
bool NuvariCore_Socket_HasDeferredConfirmation(_CLIENT_CONTEXT& session) {
    std::lock_guard<std::mutex> g(session.DeferredLock);
    return session.DeferredUntil != kNever;
}

// Takes the waiting code out of the session and runs it once it is due. Takes the packet lock
// itself, so the caller must not hold it.
void NuvariCore_Socket_RunDeferredConfirmation(const std::shared_ptr<_CLIENT_CONTEXT>& session, int64_t now) {
    // Taken before DeferredLock, in the same order as deferCode, which runs under the packet lock.
    // The reverse order here could lock both threads up.
    std::lock_guard<std::mutex> packetLock(Global.Requests.PacketLock);
    std::vector<uint8_t> payload;
    Connection connection;
    {
        std::lock_guard<std::mutex> g(session->DeferredLock);
        // Decided under the lock, as the code may have been run or replaced since the caller
        // looked. With a due time of 500, a call at 499 does nothing and one at 500 runs it.
        if (session->DeferredUntil == kNever || session->DeferredUntil > now) return;
        // Swapping empties the session's fields, so the session no longer keeps the connection
        // alive and a second call finds nothing to run. DeferredLock is released before the check,
        // which may answer, start display work or end the session.
        payload.swap(session->DeferredCode);
        connection.swap(session->DeferredConnection);
        session->DeferredUntil = kNever;
    }
    // Goes straight to the processor and not through confirmation(), which would turn the code
    // away because ConfirmationPending is still 1, and could put it aside a second time.
    const long r = NuvariCore_Socket_ConfirmationProccessor(static_cast<int>(payload.size()), session, connection,
                                                            payload.data());
    if (r < 0)
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_ConfirmationProccessor fail. Error Code : %ld",
                 r);
}

bool NuvariCore_Socket_IsMonitorIndexValid(const __RESOLUTION_INFO* resolution) {
    if (!resolution) return false;
    if (resolution->monitorIndex == kWholeDesktopIndex) return true;
    // Filled inside the block below so that DisplayListLock is released before the trace. The size
    // may change afterwards, which is why callers still have to check that the display is found.
    size_t listed;
    {
        std::lock_guard<std::mutex> g(SystemInfo.DisplayListLock);
        listed = SystemInfo.DisplayList.size();
    }
    // Both bounds apply: with 3 displays listed, index 2 is valid and 3 is not; with 12 listed, 8
    // is the highest accepted.
    if (resolution->monitorIndex < kMaxMonitorIndex && resolution->monitorIndex < listed) return true;
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1,
             "Unknown Monitor Index. Global.SystemInfo.DisplayList.size() : %zu,  resolutionInfo->monitorIndex : %d",
             listed, resolution->monitorIndex);
    return false;
}

// True when the request changes nothing but the picture quality of the display the session already
// shows. It is false before the first SET_RESOLUTION has bound a display, so that request always
// takes the full path and does the binding.
bool NuvariCore_Socket_IsRequestedImageQualityChange(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                                     const std::shared_ptr<_DISP_INFO>& display,
                                                     const __RESOLUTION_INFO* resolution) {
    if (!session || !display || !resolution || session->DispInfo.load() != display) return false;
    const DisplaySummary d = NuvariCore_Display_Summary(display);
    // The quality is compared with the ScreenMode setting, not with a value kept by the display.
    // For a bound display at 1280x720, a request for 1280x720 counts as a quality change only if
    // its imgQuality differs from that setting.
    return d.Width == resolution->width && d.Height == resolution->height &&
           resolution->imgQuality != NuvariCore_CopyUserSetting().ScreenMode;
}

// Binds the session to the requested display, resizing it first if it is virtual and of another
// size. A resize waits until the system has changed the display, so setResolution sends it through
// runOffTheLoop. Must not be called with DisplayLock held, which it takes, releases for the resize
// and takes again.
long NuvariCore_Socket_SetDispInfoToClientContext(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                                  const __RESOLUTION_INFO& resolution) {
    std::unique_lock<std::mutex> displayLock(Global.Display.DisplayLock);
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 1, "monitorIndex: %d, width: %d, height: %d, imgQuality: %d",
             resolution.monitorIndex, resolution.width, resolution.height, resolution.imgQuality);
    if (!NuvariCore_Socket_IsMonitorIndexValid(&resolution)) return NUVARI_ERR_INVALID_MONITOR;
    auto display = NuvariCore_Display_Find(resolution.monitorIndex);
    if (!display) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Display_Find fail. resolutionInfo->monitorIndex : %d",
                 resolution.monitorIndex);
        return NUVARI_ERR_GENERAL;
    }
    // The short way: size and binding stay, so no display thread is stopped and the request ends
    // here. The new quality is applied even when the notice to the application fails, but that
    // failure becomes the result of the request.
    if (NuvariCore_Socket_IsRequestedImageQualityChange(session, display, &resolution)) {
        editSetDeviceInfo(session, [&](SET_DEVICE_INFO& d) { d.resolution.imgQuality = resolution.imgQuality; });
        const long r = NuvariCore_Notification_SendNoti(session->ClientID, NUVARI_NOTI_TYPE_INITIALIZE,
                                                        NUVARI_NOTI_SUBTYPE_INITIALIZE_SCREEN_MODE_CHANGED);
        if (r < 0) NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Notification_SendNoti failed.");
        NuvariCore_Display_ResetImgQuality(display, resolution.imgQuality);
        return r;
    }
    // A copy of the size before any change; the trace after a failed resize still relies on it.
    const DisplaySummary current = NuvariCore_Display_Summary(display);
    if (current.Width != resolution.width || current.Height != resolution.height) {
        if (NuvariCore_Display_IsVddm(display)) {
            // The display's thread is told to leave while the lock is still held and before the
            // mode changes, so that it does not go on capturing at a size that is about to vanish.
            NuvariCore_Display_ExitingDisplayThread(display);
            // The reconfiguration that follows the mode change takes DisplayLock itself.
            displayLock.unlock();
            const bool changed = NuvariCore_Display_MakeExtendedDisplayResolutionChange_and_WaitUntil_DISPLAYCHANGED(
                NuvariCore_CopyUserSetting().Hidpi != 0, &resolution, display);
            // The list may have been rebuilt while the lock was free. Nothing learned about it
            // before still holds, hence the comparison with a new lookup before the thread is
            // started again.
            displayLock.lock();
            // No reconfiguration comes to start the thread again: the display
            // goes on at the size it has, still listed as it was.
            if (!changed && NuvariCore_Display_Find(resolution.monitorIndex) == display) {
                NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 1, "resolution unchanged; display thread runs again at %dx%d",
                         current.Width, current.Height);
                NuvariCore_Display_RestartThread(display);
            }
        } else {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 0, "mirror resolution change is not supported yet");
        }
    }
    // Looked up again because a reconfiguration can put another object under the same index.
    // Binding the pointer found earlier would tie the session to a display that is no longer
    // listed.
    display = NuvariCore_Display_Find(resolution.monitorIndex);
    if (!display) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Display_Find fail. resolutionInfo->monitorIndex : %d",
                 resolution.monitorIndex);
        return NUVARI_ERR_GENERAL;
    }
    // Empty on the session's first SET_RESOLUTION. When it already equals the display found, the
    // binding and the frame count are left alone and only the quality is set below.
    const auto bound = session->DispInfo.load();
    if (bound != display) {
        if (!bound)
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 1,
                     "First SetResolution(in Initialize). dispInfo->MonitorIndex : %d",
                     NuvariCore_Display_Summary(display).MonitorIndex);
        else
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 1, "Mirror Screen Changed. monitor %d -> monitor %d",
                     NuvariCore_Display_Summary(bound).MonitorIndex, NuvariCore_Display_Summary(display).MonitorIndex);
        session->DispInfo.store(display);
        NuvariCore_Display_ResetUnchangedFrameCount(display);
    }
    // By now the session's display is the one requested, whether it was bound just above or
    // before.
    NuvariCore_Display_ResetImgQuality(session->DispInfo.load(), resolution.imgQuality);
    return NUVARI_OK;
}

long NuvariCore_Socket_SoundProccessor(int size, const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                       const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                       const uint8_t* payload) {
    SOUND sound;
    if (size != static_cast<int>(SOUND::kSize) || !decodeRecord(bytesOf(payload, size), sound)) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "Unmatched packet size. PacketSize : %d, sizeof(SOUND) : %d", size,
                 static_cast<int>(SOUND::kSize));
        return answer(session, connection, MIRVEL_MINOR_SOUND, 0, 0);
    }
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 1, "Received sound request. sound.OnOff : %d", sound.OnOff);
    uint8_t result = 1;
    // A value above 1 is unknown: the sound is switched off and the answer is result 0. So 1 gives
    // state 1 with result 1, 0 gives state 0 with result 1, and 2 gives state 0 with result 0.
    uint8_t state = sound.OnOff;
    if (state > 1) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "Unknown flag. sound.OnOff: %d", sound.OnOff);
        state = 0;
        result = 0;
    }
    // The cleaned state is stored, not the value received, so the description holds only 0 or 1
    // after this request.
    editSetDeviceInfo(session, [&](SET_DEVICE_INFO& d) { d.sound.OnOff = state; });
    NuvariCore_Sound_ChangeSoundState(state);
    return answer(session, connection, MIRVEL_MINOR_SOUND, result, 0);
}

// Switches the virtual display on or off at the device's wish. Both ways run through runOffTheLoop
// and answer from there; only a malformed request or an unknown OnOff value is answered directly.
long NuvariCore_Socket_ExtendProccessor(int size, const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                        const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                        const uint8_t* payload) {
    DISP_EXTEND extend;
    // The size must match exactly, and it is checked before anything is stored, so a malformed
    // request leaves the earlier description untouched.
    if (size != static_cast<int>(DISP_EXTEND::kSize) || !decodeRecord(bytesOf(payload, size), extend)) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "Unmatched packet size. PacketSize : %d, sizeof(DISP_EXTEND) : %d",
                 size, static_cast<int>(DISP_EXTEND::kSize));
        return answer(session, connection, MIRVEL_MINOR_DISP_EXTEND, 0, 0);
    }
    editSetDeviceInfo(session, [&](SET_DEVICE_INFO& d) { d.dispExtend = extend; });
    if (extend.OnOff == 0) {
        // Captures no display values, since switching off needs none, but keeps the session and
        // the connection alive until the answer is sent.
        runOffTheLoop(session, connection, [session, connection] {
            if (NuvariCore_isHighSierraOrGreater()) NuvariCore_Display_ChangeAirPlayModeSeparate();
            if (const long r = NuvariCore_Display_DisableVirtualDisplay(); r < 0) {
                NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1,
                         "NuvariCore_Display_DisableVirtualDisplay fail. Error Code : %ld", r);
                answerOnceListed(session, connection, MIRVEL_MINOR_DISP_EXTEND, 0, RESPONSE_ERROR_EXTEND_FAILED);
                return;
            }
            answerOnceListed(session, connection, MIRVEL_MINOR_DISP_EXTEND, 1, 0);
        });
        return NUVARI_OK;
    }
    if (extend.OnOff == 1) {
        runOffTheLoop(session, connection, [session, connection, extend] {
            if (NuvariCore_isHighSierraOrGreater()) NuvariCore_Display_ChangeAirPlayModeSeparate();
            // The size is the one this request carried, while Hidpi is read when the work runs. A
            // change of that setting while the request waited its turn is therefore taken into
            // account, unlike in the confirmation work, which captures it beforehand.
            NuvariCore_Display_DisplayChangeUseUIMainThread(session->ClientID, extend.width, extend.height,
                                                            NuvariCore_CopyUserSetting().Hidpi);
            answerOnceListed(session, connection, MIRVEL_MINOR_DISP_EXTEND, 1, 0);
        });
        return NUVARI_OK;
    }
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "unknown packet, dispExtend.OnOff: %d", extend.OnOff);
    // Any OnOff other than 0 and 1 ends here: no display work is started and the device is told at
    // once that extending failed.
    return answer(session, connection, MIRVEL_MINOR_DISP_EXTEND, 0, RESPONSE_ERROR_EXTEND_FAILED);
}

// Each report replaces the one before; nothing is added up. QCountLock is a lock of its own, so
// readers of the count need not wait for the packet lock.
void NuvariCore_Socket_SetQCount(const std::shared_ptr<_CLIENT_CONTEXT>& session, int count) {
    if (!session) return;
    std::lock_guard<std::mutex> g(session->QCountLock);
    session->QCount = count;
}
