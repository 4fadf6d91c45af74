#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "os/machine.h"
#include "os/sim/sim_machine.h"
#include "platform/mac/nuvarilib/mac_display_info.h"

// Holds the system's display reconfiguration notices on their way to the
// engine until released: meanwhile the system shows a change that the engine's
// display list has not taken in.
class HeldReconfigurations {
public:
    HeldReconfigurations() {
        auto& displays = os::machine().displays();
        displays.removeReconfigurationCallback(DisplayReconfigurationCallback, nullptr);
        displays.registerReconfigurationCallback(&HeldReconfigurations::hold, this);
        displays.registerReconfigurationCallback(DisplayReconfigurationCallback, nullptr);
    }
    // The notices held so far go on, and none still reads this object when it goes.
    ~HeldReconfigurations() {
        release();
        os::machine().displays().removeReconfigurationCallback(&HeldReconfigurations::hold, this);
        os::sim::simMachine().simIOKit().graphics().waitUntilIdle();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return holding_ == 0; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    static void hold(uint32_t, uint32_t flags, void* self) {
        if (flags & os::kDisplayBeginConfigurationFlag) return;
        auto* held = static_cast<HeldReconfigurations*>(self);
        std::unique_lock<std::mutex> lock(held->mutex_);
        ++held->holding_;
        held->changed_.wait_for(lock, std::chrono::seconds(30), [held] { return held->released_; });
        --held->holding_;
        held->changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    int holding_ = 0;
};
