// A bounded wait, in real time, for what another thread brings about: the
// condition is looked at every few milliseconds until it holds or the limit
// has passed, and the last look decides.
#pragma once

#include <chrono>
#include <thread>

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
