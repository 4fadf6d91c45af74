// A fixture for unit tests of the engine's internals: a private home folder
// and network, traces kept in the simulated system log, and an engine that is
// cleaned up after each test whatever state the test left it in.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client.h"
#include "global.h"
#include "lifecycle.h"
#include "notification.h"
#include "os/sim/sim_machine.h"
#include "support/notification_recorder.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "trace/trace.h"

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine listens on fixed ports: each test gets a network of its own.
        const std::string why = enterPrivateNetwork();
        ASSERT_TRUE(why.empty()) << why;
        os::sim::simMachine().useHome(home.path());
        // Console level TRACE: every engine line but the event chatter reaches the log,
        // also after the start-up took its trace options from the user defaults.
        DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, DBG_LEVEL_TRACE, 0, 0);
        auto& defaults = os::sim::simMachine().defaults();
        defaults.set("log_area", int64_t{DBG_AREA_ALL});
        defaults.set("log_level_console", int64_t{DBG_LEVEL_TRACE});
        defaults.set("log_level_file", int64_t{0});
        os::sim::simMachine().systemLog().clearRecent();
        NotificationRecorder::instance().reset();
    }
    void TearDown() override {
        if (HasFailure()) {
            // The engine's last words, to see why.
            const auto lines = traces();
            const size_t from = lines.size() > 300 ? lines.size() - 300 : 0;
            for (size_t i = from; i < lines.size(); ++i) std::fprintf(stderr, "trace: %s\n", lines[i].c_str());
        }
        NuvariCore_Cleanup();
        NotificationRecorder::instance().reset();
        DlSetDebugParameter2(nullptr, nullptr, nullptr, 0, 0, 0, 0);
        os::sim::simMachine().useSystemClock();
    }

    static std::vector<std::string> traces() { return os::sim::simMachine().systemLog().recent(); }
    static size_t tracedCount(const std::string& text) {
        size_t n = 0;
        for (const auto& line : traces())
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
    static bool traced(const std::string& text) { return tracedCount(text) > 0; }
    // Waits until every notification the engine queued so far has reached the
    // recorder: a marker queued now comes after them on the engine's one
    // notification thread.
    static bool notificationsDelivered() {
        auto& recorder = NotificationRecorder::instance();
        const size_t markers = recorder.markers();
        return NuvariCore_Notification_SendNoti(NotificationRecorder::kMarkerClient, NUVARI_NOTI_TYPE_INITIALIZE,
                                                NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP) == 0 &&
               recorder.waitForMarkers(markers + 1);
    }
    // The process's open descriptors, of every kind.
    static size_t openDescriptors() { return entriesIn("/proc/self/fd"); }
    // The process's threads.
    static size_t openThreads() { return entriesIn("/proc/self/task"); }
    // The sessions on the engine's list.
    static size_t sessions() {
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        return Global.Clients.ClientContextList.size();
    }
    static void clearTraces() { os::sim::simMachine().systemLog().clearRecent(); }

    TempDir home;

private:
    static size_t entriesIn(const char* folder) {
        size_t n = 0;
        if (DIR* d = opendir(folder)) {
            while (readdir(d)) ++n;
            closedir(d);
        }
        return n;
    }
};
