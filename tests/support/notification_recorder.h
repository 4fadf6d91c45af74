// Records what the engine's notification callback receives, for tests that
// register it with NuvariLibRegisterNotification or NuvariCore_RegisterNotification.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "nuvarilib.h"

struct RecordedNotification {
    uint32_t clientId;
    int32_t type;
    int32_t subType;
    bool hadData;
    std::vector<uint8_t> data;
    uint32_t size;
    std::thread::id thread;
};

class NotificationRecorder {
public:
    static NotificationRecorder& instance() {
        static NotificationRecorder recorder;
        return recorder;
    }

    // Notifications for this client are markers a test queued behind the
    // engine's own: counted, never recorded. No session has it, nor the
    // engine's notices to every client (0xFFFFFFFF).
    static constexpr uint32_t kMarkerClient = 0xFFFFFFFDu;

    // The callback to register; it frees the data block as the application does.
    static void callback(uint32_t clientId, NUVARI_NOTI_TYPE type, NUVARI_NOTI_SUBTYPE subType, void* data,
                         uint32_t size) {
        NotificationRecorder& r = instance();
        if (clientId == kMarkerClient) {
            std::free(data);
            {
                std::lock_guard<std::mutex> g(r.mutex_);
                ++r.markers_;
            }
            r.changed_.notify_all();
            return;
        }
        std::function<void(const RecordedNotification&)> hook;
        RecordedNotification n{clientId, type, subType, data != nullptr, {}, size, std::this_thread::get_id()};
        if (data) n.data.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        std::free(data);
        {
            std::lock_guard<std::mutex> g(r.mutex_);
            hook = r.hook_;
        }
        // Runs before the notification counts as received, so a test that waits
        // for it also waits for what the hook did.
        if (hook) hook(n);
        {
            std::lock_guard<std::mutex> g(r.mutex_);
            r.received_.push_back(std::move(n));
        }
        r.changed_.notify_all();
    }

    void reset() {
        std::lock_guard<std::mutex> g(mutex_);
        received_.clear();
        hook_ = nullptr;
    }
    // Runs inside the callback, on the engine's notification thread.
    void setHook(std::function<void(const RecordedNotification&)> hook) {
        std::lock_guard<std::mutex> g(mutex_);
        hook_ = std::move(hook);
    }
    // Waits (a bounded time) until at least n notifications arrived.
    bool waitFor(size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, limit, [&] { return received_.size() >= n; });
    }
    // Waits (a bounded time) until pred holds for what was received.
    bool waitUntil(const std::function<bool(const std::vector<RecordedNotification>&)>& pred,
                   std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, limit, [&] { return pred(received_); });
    }
    size_t markers() {
        std::lock_guard<std::mutex> g(mutex_);
        return markers_;
    }
    // Waits (a bounded time) until at least n markers arrived.
    bool waitForMarkers(size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, limit, [&] { return markers_ >= n; });
    }
    std::vector<RecordedNotification> received() {
        std::lock_guard<std::mutex> g(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedNotification> received_;
    size_t markers_ = 0;
    std::function<void(const RecordedNotification&)> hook_;
};
