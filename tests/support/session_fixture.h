// A fixture for tests of device sessions: a running engine (private network,
// private home) with the application's settings handed over and the
// notification callback registered, and helpers that build the device's
// request payloads and bring a test device through the first steps.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "global.h"
#include "lifecycle.h"
#include "notification.h"
#include "protocol.h"
#include "support/engine_fixture.h"
#include "support/test_device.h"
#include "ui_request.h"
#include "user_setting.h"

inline std::vector<uint8_t> confirmationPayload(int32_t type, const std::u16string& code = u"") {
    CONFIRMATION_INFO c;
    c.Type = type;
    c.CodeLength = static_cast<int32_t>(code.size());
    for (size_t i = 0; i < code.size() && i < kConfirmationCodeUnits; ++i) c.Code[i] = code[i];
    return encodeRecord(c);
}

inline SET_DEVICE_INFO deviceDescription(const std::u16string& name = u"Tablet") {
    SET_DEVICE_INFO d;
    d.nameLength = static_cast<int32_t>(name.size());
    for (size_t i = 0; i < name.size() && i < kDeviceTextUnits; ++i) d.deviceName[i] = name[i];
    d.resolution = {1280, 800, 2, 0};
    d.dispExtend = {0, 1280, 800};
    return d;
}

inline std::vector<uint8_t> u32Bytes(uint32_t value) {
    std::vector<uint8_t> v(4);
    le::put32(v.data(), value);
    return v;
}

class SessionFixture : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(NuvariCore_Startup(), 0);
        setting.AutoConnect = 1;
        setting.AutoConnectCodeLength = 4;
        std::copy_n(u"1234", 4, setting.AutoConnectCode);
        setting.ScreenMode = 2;
        setting.ScreenBitrate = -1;
        applySetting();
        NuvariCore_RegisterNotification(NotificationRecorder::callback);
    }

    // The threads of an idle engine started on a manual clock that sleep on it
    // once settled: the keep-alive thread has made its first pass and waits for
    // the next second; the sound thread waits for its next look at the
    // application; the cursor thread, with no device ready, for its next look
    // at them; the Android enumeration, with no adb tool, pauses before it lists
    // again; the iOS link's connect thread, with no multiplexing service to
    // answer, pauses before it tries again.
    static constexpr int kIdleEngineSleepers = 5;

    void applySetting() {
        bool changed = false;
        ASSERT_EQ(NuvariCore_SetUserSetting(&setting, &changed), 0);
    }

    // Connects all five ports and waits until they are one session: a ping is
    // answered only once the session reads its connections.
    std::shared_ptr<_CLIENT_CONTEXT> connect(TestDevice& device) {
        if (!device.connectAll()) {
            ADD_FAILURE() << "the device could not connect";
            return nullptr;
        }
        const auto pong = device.request(CLIENT_SOCKET_CONTROL, MIRVEL_MINOR_CHKCONNECTION);
        if (!pong || pong->major != MIRVEL_MAJOR_RESPONSE) {
            ADD_FAILURE() << "no session formed";
            return nullptr;
        }
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        return Global.Clients.ClientContextList.empty() ? nullptr : Global.Clients.ClientContextList.back();
    }

    // A session that described itself and passed confirmation with the code.
    std::shared_ptr<_CLIENT_CONTEXT> confirmed(TestDevice& device) {
        auto session = connect(device);
        if (!session) return nullptr;
        expectAnswer(device, MIRVEL_MINOR_SET_DEVICE, encodeRecord(deviceDescription()), 1, 0);
        expectAnswer(device, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(1, u"1234"), 1, 0);
        return session;
    }

    static void expectAnswer(TestDevice& device, uint16_t minor, const std::vector<uint8_t>& payload, uint8_t ok,
                             int32_t error, int role = CLIENT_SOCKET_CONTROL) {
        const auto reply = device.request(role, minor, payload);
        ASSERT_TRUE(reply) << "no answer to request " << minor;
        EXPECT_EQ(reply->major, MIRVEL_MAJOR_RESPONSE);
        EXPECT_EQ(reply->minor, minor);
        EXPECT_EQ(reply->payload, resultBytes(ok, error)) << "request " << minor;
    }

    // START and its answer, then the key-state notice that follows every start
    // on the control connection of each started session.
    static void expectStarted(TestDevice& device) {
        expectAnswer(device, MIRVEL_MINOR_START, {}, 1, 0);
        expectKeyStateNotice(device);
    }
    static void expectKeyStateNotice(TestDevice& device) {
        const auto notice = device.read(CLIENT_SOCKET_CONTROL);
        ASSERT_TRUE(notice) << "no key-state notice";
        EXPECT_EQ(notice->major, MIRVEL_MAJOR_NOTIFICATION);
        EXPECT_EQ(notice->minor, MIRVEL_NOTIFICATION_SRV_KEY_CHANGED);
        EXPECT_EQ(notice->payload, (std::vector<uint8_t>{0, 0, 0, 0}));
    }

    // Notifications of one subtype received so far.
    static size_t received(NUVARI_NOTI_SUBTYPE subType) {
        const auto all = NotificationRecorder::instance().received();
        return static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [&](const RecordedNotification& n) { return n.subType == subType; }));
    }

    _NUVARI_UI_REQUEST_USER_SETTING setting{};
};
