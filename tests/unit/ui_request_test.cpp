/*
 * Checks NuvariCore_UIRequest(), the single entry through which the user interface reaches the
 * engine with a request type and an optional record. The tests look at the return code, at the
 * trace lines and at whether the caller's record was touched. Some requests answer differently
 * before and after NuvariCore_Startup(), so the place of that call in each test matters. The user
 * settings are also set directly, to see which changes are reported as such.
 */
#include "ui_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "global.h"
#include "support/engine_fixture.h"
#include "user_setting.h"

namespace {

class UIRequestTest : public EngineFixture {
protected:
    // Taking a plain int lets the tests send numbers that are no known request type, such as -1.
    static long request(int type, void* param = nullptr) {
        return NuvariCore_UIRequest(static_cast<NUVARI_UI_REQUEST_TYPE>(type), param);
    }
    static _NUVARI_UI_REQUEST_USER_SETTING sampleSetting() {
        _NUVARI_UI_REQUEST_USER_SETTING s{};
        s.AutoConnect = 1;
        s.AutoConnectCodeLength = 4;
        const char16_t code[] = u"1234";
        // The code is copied without its terminating null; its length is carried by
        // AutoConnectCodeLength.
        for (int i = 0; i < 4; ++i) s.AutoConnectCode[i] = code[i];
        s.AutoTilt = 1;
        s.Hidpi = 1;
        s.ScreenMode = 3;
        s.ScreenBitrate = 8000;
        return s;
    }
};

TEST_F(UIRequestTest, UnknownAndEmptyTypes) {
    // Type 0 is accepted and answered with 0, unlike the unknown numbers below.
    EXPECT_EQ(request(0), 0);
    for (int type : {10, 11, 13, 100, -1}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(request(type), -1);
        EXPECT_TRUE(traced("Unknown Request type. type : " + std::to_string(type)));
    }
}

TEST_F(UIRequestTest, RequestsWithoutTheirRecordFail) {
    // The engine is started first, so that the failures come from the null record and not from an
    // engine that is not running.
    ASSERT_EQ(NuvariCore_Startup(), 0);
    for (int type : {4, 5, 6, 7}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(request(type), -1);
    }
    EXPECT_TRUE(traced("NuvariCore_SetUserSetting Fail, error: -124"));
}

TEST_F(UIRequestTest, ClientInformationDependsOnTheEngineState) {
    _NUVARI_UI_REQUEST_CLIENT_INFO info;
    // A fill pattern makes any write show up: the comparisons with the copy below prove that a
    // request without an answer leaves the whole record alone.
    std::memset(&info, 0xAB, sizeof info);
    info.ClientID = 1;
    const _NUVARI_UI_REQUEST_CLIENT_INFO before = info;
    EXPECT_EQ(request(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info), 1) << "engine not running";
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);

    ASSERT_EQ(NuvariCore_Startup(), 0);
    // The same request now fails with -1, because the running engine has no client 1. The 1 above
    // tells a caller that the engine was not running.
    EXPECT_EQ(request(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info), -1);
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
    EXPECT_TRUE(traced("NuvariCore_Client_Find fail. ClientID : 1"));
    EXPECT_TRUE(traced("NuvariCore_GetClientDeviceInfo fail."));
}

TEST_F(UIRequestTest, ConfirmationForAnUnknownSessionFails) {
    ASSERT_EQ(NuvariCore_Startup(), 0);
    _NUVARI_UI_REQUEST_RESULT_CONFIRMATION answer{};
    answer.ClientID = 12;
    answer.result = 1;
    // The answer reaches the engine, as the traced identifier and result show, but there is no
    // session 12 to give it to.
    EXPECT_EQ(request(NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION, &answer), -1);
    EXPECT_TRUE(traced(" clientID : 12, result : 1"));
    EXPECT_TRUE(traced("NuvariCore_ConfirmationResult fail."));
}

TEST_F(UIRequestTest, SettingsRoundTripAndSurviveARestart) {
    _NUVARI_UI_REQUEST_USER_SETTING set = sampleSetting();
    EXPECT_EQ(request(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING, &set), 0) << "accepted before start-up";
    _NUVARI_UI_REQUEST_USER_SETTING got;
    // Filled with other bytes first, so that the comparison of the full record holds only if the
    // request writes all of it.
    std::memset(&got, 0xCD, sizeof got);
    EXPECT_EQ(request(NUVARI_UI_REQUEST_TYPE_GET_USER_SETTING, &got), 0);
    EXPECT_EQ(std::memcmp(&got, &set, sizeof got), 0);
    EXPECT_TRUE(traced("AutoConnect: 1, AutoConnectCodeLength: 4, AutoTilt: 1, ScreenMode: 3"));

    ASSERT_EQ(NuvariCore_Startup(), 0);
    NuvariCore_Cleanup();
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_EQ(request(NUVARI_UI_REQUEST_TYPE_GET_USER_SETTING, &got), 0);
    EXPECT_EQ(got.AutoConnectCodeLength, 4u);
    EXPECT_EQ(got.AutoConnectCode[3], u'4');
    EXPECT_EQ(got.Hidpi, 1);
    // The screen mode was set to 3 and the bit rate to 8000, but neither comes back after the
    // restart, while the connection code and Hidpi do.
    EXPECT_EQ(got.ScreenMode, 2);
    EXPECT_EQ(got.ScreenBitrate, -1);
}

TEST_F(UIRequestTest, SettingChangeIsDetectedOnEncodingFieldsOnly) {
    _NUVARI_UI_REQUEST_USER_SETTING s = sampleSetting();
    bool changed = false;
    ASSERT_EQ(NuvariCore_SetUserSetting(&s, &changed), 0);
    struct Case {
        const char* what;
        void (*edit)(_NUVARI_UI_REQUEST_USER_SETTING&);
        bool changed;
    };
    const Case cases[] = {
        {"same again", [](_NUVARI_UI_REQUEST_USER_SETTING&) {}, false},
        {"tilt", [](_NUVARI_UI_REQUEST_USER_SETTING& r) { r.AutoTilt = 0; }, false},
        {"code", [](_NUVARI_UI_REQUEST_USER_SETTING& r) { r.AutoConnectCode[0] = u'9'; }, false},
        {"screen mode", [](_NUVARI_UI_REQUEST_USER_SETTING& r) { r.ScreenMode = 1; }, true},
        {"bit rate", [](_NUVARI_UI_REQUEST_USER_SETTING& r) { r.ScreenBitrate = 1000; }, true},
    };
    // Each case changes one field of the sample. The settings are put back to the sample first,
    // since a change is judged against what was set last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        _NUVARI_UI_REQUEST_USER_SETTING next = sampleSetting();
        c.edit(next);
        ASSERT_EQ(NuvariCore_SetUserSetting(&s, &changed), 0);  // back to the sample
        // Going back to the sample may itself have set the flag, so it is cleared before the call
        // that counts.
        changed = false;
        ASSERT_EQ(NuvariCore_SetUserSetting(&next, &changed), 0);
        EXPECT_EQ(changed, c.changed);
    }
    // Both pointers are required; the flag is no optional output.
    EXPECT_EQ(NuvariCore_SetUserSetting(&s, nullptr), -124);
    EXPECT_EQ(NuvariCore_SetUserSetting(nullptr, &changed), -124);
}

TEST_F(UIRequestTest, ScreensSleepAndWakeAndDisconnectAll) {
    ASSERT_EQ(NuvariCore_Startup(), 0);
    EXPECT_EQ(request(NUVARI_UI_REQUEST_TYPE_SCREENS_SLEEP), 0);
    // The two requests reach the engine as a flag: 1 while the screens sleep, 0 once they wake.
    EXPECT_EQ(Global.Display.ScreensSleeping.load(), 1);
    EXPECT_EQ(request(NUVARI_UI_REQUEST_TYPE_SCREENS_WAKE), 0);
    EXPECT_EQ(Global.Display.ScreensSleeping.load(), 0);

    EXPECT_EQ(request(NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL), 0);
    EXPECT_EQ(Global.DeviceChangeEvent->State.load(), EVENT_STATE_SIGNALED) << "device-change waiters are woken";
    EXPECT_TRUE(traced("type: NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL (1)"));
}

}  // namespace
