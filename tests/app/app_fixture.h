// A simulated Mac in a home folder of its own, the application's resources
// from the build, a stand-in engine and a recorder for alerts: what the
// application tests start from.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "AppDelegate.h"
#include "NPPContext.h"
#include "fake_engine.h"
#include "os/sim/sim_machine.h"
#include "os/ui/alert.h"
#include "os/ui/main_queue.h"
#include "support/temp_dir.h"
#include "ui_support.h"

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto& sim = os::sim::simMachine();
        sim.useHome(home_.path());
        sim.configure("app_resources", NUVARI_APP_RESOURCES);
        sim.configure("system_version", "10.14");
        sim.configure("preferred_languages", "en-US");
        sim.configure("accessibility", "granted");
        sim.configure("screen_recording", "granted");
        sim.configure("loopback_audio", "present");
        sim.configure("kext_approval", "approved");
        sim.configure("admin_prompt", "accept");
        sim.configure("appearance", "light");
        sim.configure("primary_ipv4", "192.168.0.10");
        sim.configure("secret_store", "memory");
        // The distributor's server is never reached from a test: a closed port
        // of the loopback stands in unless a test serves one.
        sim.defaults().set(kKeyDistributorServer, std::string("https://127.0.0.1:9"));
        sim.memorySecrets().clear();
        sim.memorySecrets().setFailing(false);
        sim.simWorkspace().clear();
        sim.scripts().clearScriptsRun();
        sim.simPrivileged().clearRequests();
        sim.setRunningProcesses(std::vector<os::RunningProcess>{});
        std::filesystem::create_directories(home_ / "run");
        std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
        FakeEngine::get().reset();
        os::ui::reopenMainQueue();
        alerts_.clear();
        alertAnswer_ = os::ui::kAlertFirstButtonReturn;
        os::ui::setAlertResponder([this](const os::ui::AlertRequest& r) {
            alerts_.push_back(r);
            return alertAnswer_;
        });
    }

    void TearDown() override {
        os::ui::drainMainQueue();
        app_.reset();
        os::ui::releaseSingleInstance();
        os::ui::setAlertResponder(nullptr);
        os::sim::simMachine().useSystemClock();
    }

    // Advances a manual clock by step each time the main thread sleeps on it,
    // count times, from a helper thread: for code that pauses on the main thread.
    static std::thread advanceWhileSleeping(std::shared_ptr<os::ManualClock> clock, std::chrono::milliseconds step,
                                            int count) {
        return std::thread([clock, step, count] {
            for (int i = 0; i < count; ++i) {
                if (!clock->awaitSleepers(1, std::chrono::seconds(5))) return;
                clock->advance(step);
                // Let the sleeper leave before looking for the next one.
                for (int k = 0; k < 1000 && clock->sleepers() > 0; ++k)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }

    // Starts the application as its program does, against the stand-in engine.
    // One launch per process in the program; a test that launches again gives
    // up the first launch's claim on the one running copy, unless it holds a
    // claim of its own.
    AppDelegate& launchApp(bool keepClaim = false) {
        app_.reset();
        if (!keepClaim) os::ui::releaseSingleInstance();
        app_ = std::make_unique<AppDelegate>();
        os::ui::launch(*app_);
        os::ui::drainMainQueue();
        return *app_;
    }
    NPPContext& context() { return *app_->nppContext(); }

    // A notification from the engine's own thread, then the main thread's share.
    void engineSends(uint32_t client, int type, int subType, const std::vector<uint8_t>* data = nullptr) {
        std::thread notifier([&] { FakeEngine::get().notify(client, type, subType, data); });
        notifier.join();
        os::ui::drainMainQueue();
    }
    void start(uint32_t client) { engineSends(client, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_START); }
    void stop(uint32_t client) { engineSends(client, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP); }

    TempDir home_;
    std::unique_ptr<AppDelegate> app_;
    std::vector<os::ui::AlertRequest> alerts_;
    int alertAnswer_ = os::ui::kAlertFirstButtonReturn;
};
