// The device's requests as the running engine answers them over the Wi-Fi
// road: the confirmation gate, the answers and what each request changes.
#include "request_processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "connection.h"
#include "display_list.h"
#include "global.h"
#include "os/sim/sim_machine.h"
#include "packet_sender.h"
#include "platform/mac/nuvarilib/mac_display_info.h"
#include "receive_path.h"
#include "support/held_reconfigurations.h"
#include "support/session_fixture.h"
#include "ui_request.h"
#include "virtual_display.h"

namespace {

constexpr int kControl = CLIENT_SOCKET_CONTROL;

// Runs fn on the thread of the connection's event loop and waits for it.
template <class F>
auto onLoopOf(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection, F fn) {
    std::packaged_task<decltype(fn())()> task(fn);
    auto result = task.get_future();
    boost::asio::post(*NuvariCore_Socket_ConnectionLoop(*connection), [&task] { task(); });
    EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return result.get();
}

// The Mac's side of the connection writes no more: every later write fails.
void endMacWrites(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection) {
    onLoopOf(connection, [&] {
        boost::system::error_code ignored;
        connection->tcp.pClientSocket->socket.shutdown(boost::asio::socket_base::shutdown_send, ignored);
        return 0;
    });
}

uint64_t bytesSent(const _CLIENT_CONTEXT& session) {
    return session.ClientInfo->DeviceInfo.DataTransferSize;
}

class RequestProcessorTest : public SessionFixture {
protected:
    // One device per address, so that each case starts with a session of its own.
    std::shared_ptr<_CLIENT_CONTEXT> freshSession(TestDevice& device) { return connect(device); }
    std::string nextAddress() { return "127.0.1." + std::to_string(++devices_); }
    // A confirmed session bound to the simulated Mac's screen (index 0).
    std::shared_ptr<_CLIENT_CONTEXT> bound(TestDevice& device) {
        auto session = confirmed(device);
        if (!session) return nullptr;
        expectAnswer(device, MIRVEL_MINOR_SET_RESOLUTION, encodeRecord(__RESOLUTION_INFO{1280, 800, 2, 0}), 1, 0);
        return session->DispInfo.load() ? session : nullptr;
    }
    void SetUp() override {
        SessionFixture::SetUp();
        if (HasFatalFailure()) return;
        NuvariCore_SetMaxClient(64);
    }
    int devices_ = 0;
};

// A Wi-Fi device's session given another link's network type, so that the
// processor's branches for the USB and Internet links answer it; back to Wi-Fi
// when the case is done, so that its end is a Wi-Fi session's.
class NetworkTypeScope {
public:
    NetworkTypeScope(const std::shared_ptr<_CLIENT_CONTEXT>& session, CLIENT_NETWORK_TYPE type) : session_(session) {
        session_->ClientNetworkType = type;
    }
    ~NetworkTypeScope() { session_->ClientNetworkType = CLIENT_NETWORK_WIFI; }

private:
    std::shared_ptr<_CLIENT_CONTEXT> session_;
};

uint64_t bytesSentTo(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    std::lock_guard<std::mutex> g(session->ClientInfoLock);
    return session->ClientInfo->DeviceInfo.DataTransferSize;
}
void setBytesSent(const std::shared_ptr<_CLIENT_CONTEXT>& session, uint64_t bytes) {
    std::lock_guard<std::mutex> g(session->ClientInfoLock);
    session->ClientInfo->DeviceInfo.DataTransferSize = bytes;
}

TEST_F(RequestProcessorTest, StartIsDroppedUntilTheUserAccepts) {
    TestDevice device;
    auto session = connect(device);
    ASSERT_TRUE(session);
    expectAnswer(device, MIRVEL_MINOR_SET_DEVICE, encodeRecord(deviceDescription(u"Tablet")), 1, 0);
    for (uint16_t minor :
         {MIRVEL_MINOR_START, MIRVEL_MINOR_SET_RESOLUTION, MIRVEL_MINOR_SOUND, MIRVEL_MINOR_DISP_EXTEND})
        EXPECT_TRUE(device.unanswered(kControl, MIRVEL_MAJOR_REQUEST, minor, {1, 0, 0, 0, 0, 0, 0})) << minor;
    EXPECT_EQ(session->ClientState, CLIENT_STATE_READY);

    // Asking the user: no answer now, one question however often the device asks.
    EXPECT_TRUE(device.unanswered(kControl, MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(0)));
    EXPECT_TRUE(device.unanswered(kControl, MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(0)));
    ASSERT_TRUE(NotificationRecorder::instance().waitFor(2));
    EXPECT_EQ(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION), 1u);

    // The application's information about the device, then its answer on the control connection.
    _NUVARI_UI_REQUEST_CLIENT_INFO info{};
    info.ClientID = session->ClientID;
    ASSERT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info), 0);
    EXPECT_EQ(info.DeviceInfo.DeviceNameLength, 6u);
    EXPECT_EQ(info.DeviceInfo.DeviceName[0], u'T');
    EXPECT_EQ(info.DeviceInfo.Width, 1280u);
    EXPECT_EQ(info.DeviceInfo.Height, 800u);
    EXPECT_EQ(info.DeviceInfo.NetworkType, CLIENT_NETWORK_WIFI);
    _NUVARI_UI_REQUEST_RESULT_CONFIRMATION accept{session->ClientID, 1};
    ASSERT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION, &accept), 0);
    const auto answer = device.read(kControl);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->minor, MIRVEL_MINOR_CONFIRMATION);
    EXPECT_EQ(answer->payload, resultBytes(1, 0));

    expectStarted(device);
    EXPECT_EQ(session->ClientState, CLIENT_STATE_CONNECTED);
    EXPECT_EQ(session->ClientScreenPage, MIRVEL_SCREEN_DISPLAY_PAGE);
    ASSERT_TRUE(NotificationRecorder::instance().waitFor(3));
    EXPECT_EQ(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_START), 1u);
}

TEST_F(RequestProcessorTest, InputReachesTheMacOnlyFromAConfirmedDeviceAndIsLetGoWhenItLeaves) {
    auto& input = os::sim::simMachine().simInput();
    input.reset();
    std::vector<uint8_t> keyA(10, 0);
    keyA[4] = 0x04;  // the usage of "a"
    TestDevice device;
    auto session = connect(device);
    ASSERT_TRUE(session);
    EXPECT_TRUE(device.unanswered(kControl, MIRVEL_MAJOR_DATA, MIRVEL_DATA_KEYBOARD_INPUT, keyA));
    EXPECT_EQ(input.eventCount(), 0u) << "dropped before confirmation";
    expectAnswer(device, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(1, u"1234"), 1, 0);
    // Shorter than the record: not a report.
    EXPECT_TRUE(device.unanswered(kControl, MIRVEL_MAJOR_DATA, MIRVEL_DATA_KEYBOARD_INPUT, {0, 0, 0, 0, 4}));
    EXPECT_EQ(input.eventCount(), 0u);
    EXPECT_TRUE(device.unanswered(kControl, MIRVEL_MAJOR_DATA, MIRVEL_DATA_KEYBOARD_INPUT, keyA));
    ASSERT_TRUE(input.waitForEvents(1));
    EXPECT_EQ(input.keysDown().size(), 1u);
    // The device goes while the key is down: the Mac is not left with it held.
    device.closeAll();
    for (int i = 0; i < 500 && !input.keysDown().empty(); ++i) usleep(10000);
    EXPECT_TRUE(input.keysDown().empty());
}

TEST_F(RequestProcessorTest, TheUsersRefusalAndAnAnswerForNobody) {
    TestDevice device;
    auto session = connect(device);
    ASSERT_TRUE(session);
    ASSERT_TRUE(device.unanswered(kControl, MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(0)));
    _NUVARI_UI_REQUEST_RESULT_CONFIRMATION refuse{session->ClientID, 0};
    ASSERT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION, &refuse), 0);
    const auto answer = device.read(kControl);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, resultBytes(0, 0));
    EXPECT_TRUE(device.unanswered(kControl, MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_START));

    _NUVARI_UI_REQUEST_RESULT_CONFIRMATION nobody{77, 1};
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION, &nobody), -1);
    _NUVARI_UI_REQUEST_CLIENT_INFO info{};
    info.ClientID = 77;
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info), -1);
}

TEST_F(RequestProcessorTest, ConfirmationAnswers) {
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        bool autoConnect;
        uint32_t settingLength;
        uint8_t ok;
        int32_t error;
    };
    CONFIRMATION_INFO sixteen;
    sixteen.Type = 1;
    sixteen.CodeLength = 16;
    for (auto& unit : sixteen.Code) unit = u'7';
    const Case cases[] = {
        {"the right code", confirmationPayload(1, u"1234"), true, 4, 1, 0},
        {"a wrong code", confirmationPayload(1, u"1243"), true, 4, 0, 2},
        {"a shorter code", confirmationPayload(1, u"123"), true, 4, 0, 2},
        {"the right code while auto-connect is off", confirmationPayload(1, u"1234"), false, 4, 0, 2},
        {"sixteen units, never a match", encodeRecord(sixteen), true, 16, 0, 2},
        {"the USB type over Wi-Fi", confirmationPayload(2), true, 4, 0, 0},
        {"an unknown type", confirmationPayload(9), true, 4, 0, 0},
        {"a record one byte short", std::vector<uint8_t>(169, 0), true, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setting.AutoConnect = c.autoConnect;
        setting.AutoConnectCodeLength = c.settingLength;
        std::fill(std::begin(setting.AutoConnectCode), std::end(setting.AutoConnectCode), u'7');
        if (c.settingLength == 4) std::copy_n(u"1234", 4, setting.AutoConnectCode);
        applySetting();
        TestDevice device(nextAddress());
        auto session = freshSession(device);
        ASSERT_TRUE(session);
        expectAnswer(device, MIRVEL_MINOR_CONFIRMATION, c.payload, c.ok, c.error);
        EXPECT_EQ(session->ClientConfirmed, c.ok);
    }
}

TEST_F(RequestProcessorTest, AWrongCodeMayBeFollowedByTheRightOne) {
    TestDevice device;
    auto session = connect(device);
    ASSERT_TRUE(session);
    expectAnswer(device, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(1, u"9999"), 0, 2);
    EXPECT_EQ(session->ConfirmationPending, 0);
    expectAnswer(device, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(1, u"1234"), 1, 0);
    // Accepted once: a Wi-Fi device asking again is not answered.
    EXPECT_TRUE(
        device.unanswered(kControl, MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(1, u"1234")));
}

TEST_F(RequestProcessorTest, TheDescriptionIsKeptWholeWithItsGapsFilled) {
    TestDevice device;
    auto session = connect(device);
    ASSERT_TRUE(session);
    // 200 bytes: the name is there, everything after byte 200 (the native size among it) is not.
    auto bytes = encodeRecord(deviceDescription(u"Pad"));
    bytes.resize(200);
    expectAnswer(device, MIRVEL_MINOR_SET_DEVICE, bytes, 1, 0);
    const SET_DEVICE_INFO stored = NuvariCore_Client_CopySetDeviceInfo(session);
    const auto storedBytes = encodeRecord(stored);
    EXPECT_EQ(std::vector<uint8_t>(storedBytes.begin(), storedBytes.begin() + 200), bytes);
    EXPECT_EQ(stored.dispExtend.width, 1024);
    EXPECT_EQ(stored.dispExtend.height, 768);
    EXPECT_EQ(stored.resolution.width, 0);
    ASSERT_TRUE(NotificationRecorder::instance().waitFor(1));
    EXPECT_EQ(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_SETDEVICE), 1u);
    _NUVARI_UI_REQUEST_CLIENT_INFO info{};
    info.ClientID = session->ClientID;
    ASSERT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info), 0);
    EXPECT_EQ(info.DeviceInfo.DeviceNameLength, 3u);

    // A name length beyond the field is clamped for the application.
    SET_DEVICE_INFO lying = deviceDescription(u"X");
    lying.nameLength = 100000;
    expectAnswer(device, MIRVEL_MINOR_SET_DEVICE, encodeRecord(lying), 1, 0);
    ASSERT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info), 0);
    EXPECT_EQ(info.DeviceInfo.DeviceNameLength, 64u);
}

TEST_F(RequestProcessorTest, ResolutionRequestsByMonitorIndex) {
    TestDevice device;
    ASSERT_TRUE(confirmed(device));
    struct Case {
        uint16_t monitor;
        std::vector<uint8_t> payload;
        uint8_t ok;
        int32_t error;
    };
    auto resolution = [](uint16_t monitor) { return encodeRecord(__RESOLUTION_INFO{1280, 800, 2, monitor}); };
    const Case cases[] = {
        // The simulated Mac's one screen (index 0) and the whole desktop (index 100, second in the list).
        {9, resolution(9), 0, 31},    // beyond the nine displays: invalid monitor index
        {99, resolution(99), 0, 31},  //
        {2, resolution(2), 0, 31},    // beyond the list
        {1, resolution(1), 0, 12},    // a list position, but no entry has that index
        {0, resolution(0), 1, 0},
        {100, resolution(100), 1, 0},
        {0, std::vector<uint8_t>(6, 0), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.monitor);
        expectAnswer(device, MIRVEL_MINOR_SET_RESOLUTION, c.payload, c.ok, c.error);
    }
}

TEST_F(RequestProcessorTest, SoundAndExtendedDisplayRequests) {
    TestDevice device;
    auto session = confirmed(device);
    ASSERT_TRUE(session);
    struct Case {
        uint16_t minor;
        std::vector<uint8_t> payload;
        uint8_t ok;
        int32_t error;
    };
    const Case cases[] = {
        {MIRVEL_MINOR_SOUND, {1, 0}, 1, 0},
        {MIRVEL_MINOR_SOUND, {2, 0}, 0, 0},  // an unknown flag means off
        {MIRVEL_MINOR_SOUND, {1}, 0, 0},
        {MIRVEL_MINOR_SOUND, {1, 0, 0}, 0, 0},
        {MIRVEL_MINOR_DISP_EXTEND, {1, 0x00, 0x05, 0x20, 0x03}, 1, 0},
        {MIRVEL_MINOR_DISP_EXTEND, {0, 0, 0, 0, 0}, 1, 0},
        {MIRVEL_MINOR_DISP_EXTEND, {7, 0, 0, 0, 0}, 0, 3},
        {MIRVEL_MINOR_DISP_EXTEND, {1, 0, 0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.minor << "/" << int(c.payload[0]) << "/" << c.payload.size());
        expectAnswer(device, c.minor, c.payload, c.ok, c.error);
    }
    const SET_DEVICE_INFO stored = NuvariCore_Client_CopySetDeviceInfo(session);
    EXPECT_EQ(stored.sound.OnOff, 0) << "the unknown flag was stored as off";
    EXPECT_EQ(stored.dispExtend.OnOff, 7);
}

TEST_F(RequestProcessorTest, PagesQueueCountsAndPacketsThatChangeNothing) {
    TestDevice device;
    auto session = confirmed(device);
    ASSERT_TRUE(session);
    ASSERT_TRUE(device.send(kControl, MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_VIEW_CHANGED, u32Bytes(7)));
    ASSERT_TRUE(device.send(kControl, MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_CLIENT_QUEUE_CNT, u32Bytes(42)));
    ASSERT_TRUE(device.request(kControl, MIRVEL_MINOR_CHKCONNECTION));
    EXPECT_EQ(session->ClientScreenPage, 3u) << "a page above 3 is taken as 3";
    {
        std::lock_guard<std::mutex> g(session->QCountLock);
        EXPECT_EQ(session->QCount, 42);
    }
    // Too short to be read.
    ASSERT_TRUE(device.send(kControl, MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_VIEW_CHANGED, {1, 0}));
    // Never answered, wherever they come in.
    const std::pair<uint16_t, uint16_t> silent[] = {
        {MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CANCEL},         {MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CONNECT_SETTINGS},
        {MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CONNECT_PORT},   {MIRVEL_MAJOR_REQUEST, 77},
        {MIRVEL_MAJOR_RESPONSE, MIRVEL_MINOR_CHKCONNECTION}, {MIRVEL_MAJOR_MAX, 1},
        {MIRVEL_MAJOR_DATA, MIRVEL_DATA_KEYBOARD_INPUT},     {MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_MAXIMIZED},
    };
    for (const auto& [major, minor] : silent) {
        for (int role : {kControl, static_cast<int>(CLIENT_SOCKET_AUX)})
            EXPECT_TRUE(device.unanswered(role, major, minor, std::vector<uint8_t>(10, 1))) << major << "/" << minor;
    }
    EXPECT_EQ(session->ClientScreenPage, 3u);
    EXPECT_EQ(session->ClientState, CLIENT_STATE_READY);
}

TEST_F(RequestProcessorTest, AnswersGoBackOnTheConnectionTheRequestCameIn) {
    TestDevice device;
    ASSERT_TRUE(confirmed(device));
    expectAnswer(device, MIRVEL_MINOR_SOUND, {0, 0}, 1, 0, CLIENT_SOCKET_CURSOR);
    const auto pong = device.request(CLIENT_SOCKET_SCREEN, MIRVEL_MINOR_CHKCONNECTION);
    ASSERT_TRUE(pong);
    EXPECT_EQ(wireBytes(pong->major, pong->minor, pong->payload),
              (std::vector<uint8_t>{0x01, 0x02, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(RequestProcessorTest, CertificationAndServerInformation) {
    TestDevice device(nextAddress());
    auto session = connect(device);
    ASSERT_TRUE(session);
    auto reply = device.request(kControl, MIRVEL_MINOR_CERTIFICATION);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, u32Bytes(1));
    setting.AutoConnect = 0;
    setting.AutoTilt = 1;
    setting.ScreenMode = 3;
    applySetting();
    reply = device.request(kControl, MIRVEL_MINOR_CERTIFICATION);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, u32Bytes(0));

    reply = device.request(kControl, MIRVEL_MINOR_GET_SRV_INFO);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->payload.size(), __PC_SETINFO::kSize);
    __PC_SETINFO info;
    ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(reply->payload), info));
    EXPECT_EQ(info.AutoTilt, 1);
    EXPECT_EQ(info.Marker, 1);
    EXPECT_EQ(info.ScreenMode, 3);
    EXPECT_EQ(info.DisplayCount, 1) << "the simulated Mac's one screen";
    EXPECT_EQ(info.TotalWidth, 1280);
    EXPECT_EQ(info.TotalHeight, 800);
    EXPECT_EQ(info.DisplayTable[0].monitorIndex, 0);
    EXPECT_EQ(info.DisplayTable[0].width, 1280);
    EXPECT_EQ(info.DisplayTable[0].height, 800);
    EXPECT_EQ(info.DisplayTableEx[0].bsf, 1);
    EXPECT_EQ(info.Platform, 1);
    EXPECT_EQ(info.OSMajor, 10);
    EXPECT_EQ(info.OSMinor, 12);
    EXPECT_EQ(info.OSExtra, SystemInfo.os_extra.load());
    // Every other display slot is empty.
    EXPECT_TRUE(std::all_of(reply->payload.begin() + 11 + PcDisplayTableEntry::kSize, reply->payload.begin() + 1307,
                            [](uint8_t b) { return b == 0; }));
}

TEST_F(RequestProcessorTest, StopEndsTheSessionAndItsConnections) {
    TestDevice device;
    auto session = confirmed(device);
    ASSERT_TRUE(session);
    expectStarted(device);
    expectAnswer(device, MIRVEL_MINOR_STOP, {}, 1, 0);
    // The answer first, then every connection closes.
    for (int role = kFirstRole; role <= kLastRole; ++role) EXPECT_TRUE(device.closedByMac(role)) << role;
    EXPECT_EQ(session->ClientState, CLIENT_STATE_INITIALIZING);
    EXPECT_EQ(sessions(), 0u);
    ASSERT_TRUE(NotificationRecorder::instance().waitFor(3));  // SETDEVICE, START, STOP
    EXPECT_EQ(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP), 1u);
}

TEST_F(RequestProcessorTest, ServerStatusGoesToEveryStartedSessionAndStopsAtTheFirstFailure) {
    TestDevice first(nextAddress()), second(nextAddress());
    auto a = confirmed(first);
    auto b = confirmed(second);
    ASSERT_TRUE(a && b);
    expectStarted(first);
    expectStarted(second);
    expectKeyStateNotice(first);  // every started session hears of the second start too
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING, &setting), 0);
    for (TestDevice* d : {&first, &second}) {
        const auto notice = d->read(kControl);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->major, MIRVEL_MAJOR_NOTIFICATION);
        EXPECT_EQ(notice->minor, MIRVEL_NOTIFICATION_SRV_STATUS_CHANGED);
        EXPECT_TRUE(notice->payload.empty());
    }
    // Without its control connection the first session fails the broadcast; the second is not tried.
    auto control = a->ClientConnectionArray[CLIENT_SOCKET_CONTROL].exchange(nullptr);
    EXPECT_EQ(NuvariCore_Socket_SendNoti_SrvStatusChanged(), -1);
    EXPECT_TRUE(second.unanswered(kControl, MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CANCEL));
    a->ClientConnectionArray[CLIENT_SOCKET_CONTROL].store(control);
    // A write that fails does so too: the notice is sent, not merely queued.
    endMacWrites(control);
    EXPECT_EQ(NuvariCore_Socket_SendNoti_SrvStatusChanged(), -1);
    EXPECT_TRUE(second.unanswered(kControl, MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CANCEL));
}

// On the connection's own loop thread, where no write can be waited for, the
// synchronous sender still writes before it returns: a failed write is -24,
// counts nothing and leaves the session's connections open.
TEST_F(RequestProcessorTest, ASyncSendOnTheLoopsThreadReportsItsWrite) {
    // No keep-alive of the engine's own: one written after the Mac's writes
    // end would fail and rightly end the session.
    NuvariCore_SendCheckConnectionThread_Cleanup();
    TestDevice device;
    auto session = connect(device);
    ASSERT_TRUE(session);
    auto control = NuvariCore_Client_Connection(*session, kControl);
    const auto notice = NuvariCore_Socket_GetMirvelHeader(MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_SRV_STATUS_CHANGED, 0);
    // What the send itself counted: read on the loop's thread, before and after
    // it, where no other write's completion can run in between.
    const auto sendCounted = [&] {
        return onLoopOf(control, [&] {
            const uint64_t before = bytesSent(*session);
            const long r = NuvariCore_Socket_SendPacket_Sync(session, control, notice.get());
            return std::make_pair(r, bytesSent(*session) - before);
        });
    };
    EXPECT_EQ(sendCounted(), std::make_pair(0L, uint64_t{10}));
    const auto received = device.read(kControl);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->minor, MIRVEL_NOTIFICATION_SRV_STATUS_CHANGED);

    endMacWrites(control);
    EXPECT_EQ(sendCounted(), std::make_pair(-24L, uint64_t{0}));
    // The session is still served on its other connections.
    EXPECT_TRUE(device.request(CLIENT_SOCKET_SOUND, MIRVEL_MINOR_CHKCONNECTION));
    EXPECT_EQ(sessions(), 1u);
}

TEST_F(RequestProcessorTest, SendersRefuseWhatIsMissingAndCountWhatIsSent) {
    TestDevice device;
    auto session = connect(device);
    ASSERT_TRUE(session);
    auto control = NuvariCore_Client_Connection(*session, kControl);
    uint8_t header[10] = {1, 2, 3, 0, 3, 0, 0, 0, 0, 0};
    EXPECT_EQ(NuvariCore_Socket_SendPacket_Sync(session, control, nullptr), 1);
    EXPECT_EQ(NuvariCore_Socket_SendPacket_Sync(session, nullptr, header), -1);
    EXPECT_EQ(NuvariCore_Socket_SendPacket_Sync(nullptr, control, header), -1);
    EXPECT_EQ(NuvariCore_Socket_SendPacket_Async(session, control, nullptr), 1);
    EXPECT_EQ(NuvariCore_Socket_SendPacket_Async(session, nullptr, BufferPool::malloc(10)), -1);
    EXPECT_EQ(NuvariCore_Socket_SendPacket_Sync2(session, control, header, 0), 0);

    EXPECT_EQ(NuvariCore_Socket_SendPacket_Sync(session, control, header), 0);
    const auto notice = device.read(kControl);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->minor, MIRVEL_NOTIFICATION_SRV_STATUS_CHANGED);

    // A completed asynchronous send counts its bytes for the application.
    std::shared_ptr<_CLIENT_CONTEXT> quiet;
    ASSERT_EQ(NuvariCore_Client_New(quiet), 0);
    NuvariCore_Socket_OnWrite({}, quiet, control, BufferPool::malloc(1000), 1000);
    NuvariCore_Socket_OnWrite({}, quiet, control, BufferPool::malloc(24), 24);
    EXPECT_EQ(quiet->ClientInfo->DeviceInfo.DataTransferSize, 1024u);
}

TEST_F(RequestProcessorTest, EachLinksSessionIsCertifiedConfirmedAndGatedAsItsLinkIs) {
    struct Case {
        const char* what;
        CLIENT_NETWORK_TYPE type;
        uint32_t certificationAutoConnect;  // the user's flag is on
        uint8_t usbConfirmationOk;          // confirmation of type 2
        bool soundAnsweredUnconfirmed;
        size_t questionsForTwoAsks;  // the user is asked once per ask, or once while a question is open
    };
    const Case cases[] = {
        {"Wi-Fi", CLIENT_NETWORK_WIFI, 1, 0, false, 1},
        {"Internet", CLIENT_NETWORK_GOOGLE, 1, 0, false, 1},
        {"iOS over USB", CLIENT_NETWORK_ITUNES_USB, 0, 1, true, 2},
        {"Android over USB", CLIENT_NETWORK_ADB_USB, 0, 1, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice device(nextAddress());
        auto session = freshSession(device);
        ASSERT_TRUE(session);
        NetworkTypeScope scope(session, c.type);
        expectAnswer(device, MIRVEL_MINOR_SET_DEVICE, encodeRecord(deviceDescription()), 1, 0);
        const auto certification = device.request(kControl, MIRVEL_MINOR_CERTIFICATION);
        ASSERT_TRUE(certification);
        EXPECT_EQ(certification->payload, u32Bytes(c.certificationAutoConnect));
        // Unconfirmed: only the USB links' sessions are not held back.
        if (c.soundAnsweredUnconfirmed) {
            expectAnswer(device, MIRVEL_MINOR_SOUND, {0, 0}, 1, 0);
        } else {
            EXPECT_TRUE(device.unanswered(kControl, MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_SOUND, {0, 0}));
        }
        // The USB confirmation; asked again it is answered again, as a refusal
        // leaves nothing pending.
        expectAnswer(device, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(2), c.usbConfirmationOk, 0);
        EXPECT_EQ(session->ClientConfirmed, c.usbConfirmationOk);
        expectAnswer(device, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(2), c.usbConfirmationOk, 0);
        // Asking the user twice: a Wi-Fi or Internet session's second ask waits on the first.
        const size_t questions = received(NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
        EXPECT_TRUE(device.unanswered(kControl, MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(0)));
        EXPECT_TRUE(device.unanswered(kControl, MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(0)));
        EXPECT_TRUE(NotificationRecorder::instance().waitUntil([&](const std::vector<RecordedNotification>& all) {
            return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const RecordedNotification& n) {
                       return n.subType == NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION;
                   })) >= questions + c.questionsForTwoAsks;
        }));
        EXPECT_EQ(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION), questions + c.questionsForTwoAsks);
    }
}

TEST_F(RequestProcessorTest, RequestsStoreWhatTheyChangeForTheApplication) {
    TestDevice device;
    auto session = confirmed(device);
    ASSERT_TRUE(session);
    // The sound state as each request leaves it.
    for (uint8_t onOff : {1, 0, 1}) {
        expectAnswer(device, MIRVEL_MINOR_SOUND, {onOff, 0}, 1, 0);
        EXPECT_EQ(NuvariCore_Client_CopySetDeviceInfo(session).sound.OnOff, onOff);
    }
    // A new description starts the count of bytes sent afresh.
    setBytesSent(session, 5000);
    expectAnswer(device, MIRVEL_MINOR_SET_DEVICE, encodeRecord(deviceDescription(u"Pad")), 1, 0);
    EXPECT_LT(bytesSentTo(session), 5000u);

    // Request 4 copies the whole record, padding and debug information included.
    {
        std::lock_guard<std::mutex> g(session->ClientInfoLock);
        std::memset(reinterpret_cast<uint8_t*>(session->ClientInfo.get()) + 4, 0x5C, 4);
        session->ClientInfo->DebugInfo.Reserved = 0x01020304;
    }
    _NUVARI_UI_REQUEST_CLIENT_INFO info;
    std::memset(&info, 0xEE, sizeof info);
    info.ClientID = session->ClientID;
    ASSERT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info), 0);
    {
        std::lock_guard<std::mutex> g(session->ClientInfoLock);
        EXPECT_EQ(std::memcmp(&info, session->ClientInfo.get(), sizeof info), 0);
    }

    // STOP hands the application the description anew: the count starts again.
    expectStarted(device);
    setBytesSent(session, 5000);
    expectAnswer(device, MIRVEL_MINOR_STOP, {}, 1, 0);
    EXPECT_TRUE(device.closedByMac(kControl));
    EXPECT_LT(bytesSentTo(session), 5000u);
}

TEST_F(RequestProcessorTest, TurningToTheDisplayPageShowsTheNextPictureWhateverCameBefore) {
    TestDevice device;
    auto session = bound(device);
    ASSERT_TRUE(session);
    const auto display = session->DispInfo.load();
    ASSERT_TRUE(device.send(kControl, MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_VIEW_CHANGED, u32Bytes(2)));
    display->UnchangedFrameCount = 77;
    ASSERT_TRUE(device.send(kControl, MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_VIEW_CHANGED,
                            u32Bytes(MIRVEL_SCREEN_DISPLAY_PAGE)));
    ASSERT_TRUE(device.request(kControl, MIRVEL_MINOR_CHKCONNECTION));
    EXPECT_EQ(display->UnchangedFrameCount, 0);
}

TEST_F(RequestProcessorTest, SwitchingTheExtendedDisplayOffAnswersItsFailure) {
    TestDevice device;
    ASSERT_TRUE(confirmed(device));
    // A driver connection that is not there: switching off fails.
    const uint32_t handle = Global.Driver.DeviceHandle.exchange(0xFFFFFFFE);
    expectAnswer(device, MIRVEL_MINOR_DISP_EXTEND, {0, 0, 0, 0, 0}, 0, 3);
    Global.Driver.DeviceHandle = handle;
    expectAnswer(device, MIRVEL_MINOR_DISP_EXTEND, {0, 0, 0, 0, 0}, 1, 0);
}

TEST_F(RequestProcessorTest, AStartThatFillsTheLimitClosesThePorts) {
    NuvariCore_SetMaxClient(2);
    TestDevice first(nextAddress()), second(nextAddress());
    auto starting = confirmed(first);
    ASSERT_TRUE(starting);
    // Not counted yet, as a USB device's session that is still opening its ports.
    starting->ClientState = CLIENT_STATE_USBC_OPENED;
    ASSERT_TRUE(connect(second));
    TestDevice early(nextAddress());
    EXPECT_TRUE(early.connect(kControl)) << "one device of two: the ports listen";
    early.closeAll();
    expectStarted(first);
    TestDevice late(nextAddress());
    EXPECT_FALSE(late.connect(kControl)) << "the start made two devices of two";
}

TEST_F(RequestProcessorTest, TheSynchronousSenderCountsWhatItSendsOnEveryLink) {
    TestDevice device;
    auto session = connect(device);
    ASSERT_TRUE(session);
    // The bytes are counted for a session of no list, which nothing else sends to meanwhile.
    std::shared_ptr<_CLIENT_CONTEXT> quiet;
    ASSERT_EQ(NuvariCore_Client_New(quiet), 0);
    const std::vector<uint8_t> packet = wireBytes(MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_SRV_STATUS_CHANGED,
                                                  {1, 2, 3, 4, 5, 6});
    // An Internet tunnel stream: its bytes go to the signed-in session, if any.
    std::shared_ptr<_CLIENT_TCP_CONNECTION> tunnel;
    ASSERT_EQ(NuvariCore_Socket_ConnectionNew(tunnel), 0);
    tunnel->ConnectionType = CONNECTION_TYPE_GOOGLE;
    const std::pair<const char*, std::shared_ptr<_CLIENT_TCP_CONNECTION>> links[] = {
        {"Wi-Fi", NuvariCore_Client_Connection(*session, kControl)},
        {"Internet", tunnel},
    };
    for (const auto& [what, connection] : links) {
        SCOPED_TRACE(what);
        setBytesSent(quiet, 100);
        EXPECT_EQ(NuvariCore_Socket_SendPacket_Sync(quiet, connection, packet.data()), 0);
        EXPECT_EQ(bytesSentTo(quiet), 100u + packet.size());
        EXPECT_EQ(NuvariCore_Socket_SendPacket_Sync2(quiet, connection, packet.data(), static_cast<int>(packet.size())),
                  0);
        EXPECT_EQ(bytesSentTo(quiet), 100u + 2 * packet.size());
    }
}

bool resetRequested(const std::shared_ptr<_DISP_INFO>& display) {
    std::lock_guard<std::mutex> g(display->ResetLock);
    return display->ResetRequested != 0;
}
void clearResetRequests() {
    for (const auto& display : NuvariCore_Display_CopyList()) {
        std::lock_guard<std::mutex> g(display->ResetLock);
        display->ResetRequested = 0;
    }
}

TEST_F(RequestProcessorTest, AnotherQualityForTheBoundDisplayChangesTheScreenModeAndRebuildsItsEncoder) {
    TestDevice device;
    auto session = bound(device);
    ASSERT_TRUE(session);
    const auto display = session->DispInfo.load();
    clearResetRequests();
    expectAnswer(device, MIRVEL_MINOR_SET_RESOLUTION, encodeRecord(__RESOLUTION_INFO{1280, 800, 3, 0}), 1, 0);
    EXPECT_EQ(NuvariCore_CopyUserSetting().ScreenMode, 3);
    EXPECT_EQ(NuvariCore_Client_CopySetDeviceInfo(session).resolution.imgQuality, 3);
    EXPECT_TRUE(resetRequested(display)) << "the display's encoder is rebuilt in the new mode";
    ASSERT_TRUE(NotificationRecorder::instance().waitFor(2));  // SETDEVICE, SCREEN_MODE_CHANGED
    EXPECT_EQ(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_SCREEN_MODE_CHANGED), 1u);
}

TEST_F(RequestProcessorTest, NewUserSettingsRebuildTheEncodersOnlyWhenTheirModeOrRateChanged) {
    TestDevice device;
    auto session = confirmed(device);
    ASSERT_TRUE(session);
    expectStarted(device);
    struct Case {
        const char* what;
        uint8_t screenMode;
        int32_t bitrate;
        bool reset;
    };
    const Case cases[] = {
        {"the same settings", 2, -1, false},
        {"another screen mode", 3, -1, true},
        {"another bit rate", 3, 5000, true},
        {"the same again", 3, 5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearResetRequests();
        setting.ScreenMode = c.screenMode;
        setting.ScreenBitrate = c.bitrate;
        EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING, &setting), 0);
        for (const auto& display : NuvariCore_Display_CopyList())
            EXPECT_EQ(resetRequested(display), c.reset) << display->MonitorIndex;
        const auto notice = device.read(kControl);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->minor, MIRVEL_NOTIFICATION_SRV_STATUS_CHANGED);
    }
    // Its result is that of telling the devices, and a missing record is refused.
    auto control = session->ClientConnectionArray[CLIENT_SOCKET_CONTROL].exchange(nullptr);
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING, &setting), -1);
    session->ClientConnectionArray[CLIENT_SOCKET_CONTROL].store(control);
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING, nullptr), -1);
}

// While the confirmation switches the extended desktop on, the requests the
// device sent behind it wait their turn: their answers come after its answer,
// and SET_RESOLUTION finds the new display, also when the system has shown the
// display well before its reconfiguration notice reached the engine.
TEST_F(RequestProcessorTest, RequestsBehindAnExtendingConfirmationWaitForIt) {
    TestDevice device;
    auto session = connect(device);
    ASSERT_TRUE(session);
    SET_DEVICE_INFO description = deviceDescription();
    description.dispExtend = {1, 1366, 768};
    expectAnswer(device, MIRVEL_MINOR_SET_DEVICE, encodeRecord(description), 1, 0);
    HeldReconfigurations held;

    std::vector<uint8_t> burst = wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(1, u"1234"));
    for (const auto& more : {wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_GET_SRV_INFO, {}),
                             wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_SET_RESOLUTION,
                                       encodeRecord(__RESOLUTION_INFO{1366, 768, 2, 1}))})
        burst.insert(burst.end(), more.begin(), more.end());
    ASSERT_TRUE(device.sendRaw(kControl, burst));
    // The engine found the display at the device's size in the system's displays.
    for (int i = 0; i < 2000 && !traced("resolution match; display change not required"); ++i) usleep(5000);
    ASSERT_TRUE(traced("resolution match; display change not required"));
    held.release();

    const auto confirmation = device.read(kControl, std::chrono::seconds(20));
    ASSERT_TRUE(confirmation);
    EXPECT_EQ(confirmation->minor, MIRVEL_MINOR_CONFIRMATION);
    EXPECT_EQ(confirmation->payload, resultBytes(1, 0));
    const auto info = device.read(kControl);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->minor, MIRVEL_MINOR_GET_SRV_INFO);
    __PC_SETINFO listed;
    ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(info->payload), listed));
    EXPECT_EQ(listed.DisplayCount, 2);  // the Mac's screen and the virtual one
    const auto resolution = device.read(kControl);
    ASSERT_TRUE(resolution);
    EXPECT_EQ(resolution->minor, MIRVEL_MINOR_SET_RESOLUTION);
    EXPECT_EQ(resolution->payload, resultBytes(1, 0));
    EXPECT_TRUE(NuvariCore_Display_IsVddm(session->DispInfo.load()));
}

// Switching the extended desktop on and off again in one write: the second
// switch waits for the first, and the request after both is answered last.
TEST_F(RequestProcessorTest, VirtualDisplaySwitchesTakeTheirTurnsOneAfterTheOther) {
    TestDevice device;
    auto session = confirmed(device);
    ASSERT_TRUE(session);
    std::vector<uint8_t> burst;
    for (const auto& more : {wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_DISP_EXTEND, encodeRecord(DISP_EXTEND{1, 1366, 768})),
                             wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_DISP_EXTEND, encodeRecord(DISP_EXTEND{0, 0, 0})),
                             wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_GET_SRV_INFO, {})})
        burst.insert(burst.end(), more.begin(), more.end());
    ASSERT_TRUE(device.sendRaw(kControl, burst));
    for (int i = 0; i < 2; ++i) {
        const auto answer = device.read(kControl, std::chrono::seconds(20));
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->minor, MIRVEL_MINOR_DISP_EXTEND) << i;
        EXPECT_EQ(answer->payload, resultBytes(1, 0)) << i;
    }
    const auto info = device.read(kControl);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->minor, MIRVEL_MINOR_GET_SRV_INFO);
    // Switched off last: once the system has taken in the driver's changes, no virtual display is listed.
    os::sim::simMachine().simIOKit().graphics().waitUntilIdle();
    NuvariCore_Display_JoinDispChangedThreads();
    EXPECT_FALSE(NuvariCore_Display_IsEnabledVirtualDisplay());
}

}  // namespace
