/*
 * Runs one configuration watch for the life of the object and relays its changes to the default
 * notification center. The watch callback may run on another thread, so it only sets a shared flag
 * and queues main-thread work, which clears the flag and posts. Both steps hold the flag weakly,
 * so they do nothing once the monitor is destroyed.
 */
#include "HWGrowlNetworkMonitor.h"

#include <atomic>
#include <string>

#include "../console_log.h"
#include "../notification_names.h"
#include "os/machine.h"
#include "os/ui/main_queue.h"
#include "os/ui/notification_center.h"

HWGrowlNetworkMonitor::HWGrowlNetworkMonitor() : pending_(std::make_shared<std::atomic<bool>>(false)) {
    startObserving();
}

HWGrowlNetworkMonitor::~HWGrowlNetworkMonitor() { dynStore_.reset(); }

void HWGrowlNetworkMonitor::startObserving() { setupDynamicStore(); }

void HWGrowlNetworkMonitor::setupDynamicStore() {
    if (dynStore_) return;
    std::string error;
    bool keysRefused = false;
    std::weak_ptr<std::atomic<bool>> pending = pending_;
    dynStore_ = os::machine().network().watch(
        [pending] {
            auto flag = pending.lock();
            // exchange returns the previous value, so true means a delivery is already queued and
            // this change joins it.
            if (!flag || flag->exchange(true)) return;
            os::ui::postToMain([pending] {
                auto f = pending.lock();
                if (!f) return;  // the monitor has gone
                // Cleared before posting, so a change that arrives while observers run queues
                // another notification.
                f->store(false);
                scCallback();
            });
        },
        &error, &keysRefused);
    if (!dynStore_) {
        if (keysRefused)
            consoleLog("SCDynamicStoreSetNotificationKeys() failed: %s", error.c_str());
        else
            consoleLog("SCDynamicStoreCreate() failed: %s", error.c_str());
    }
}

void HWGrowlNetworkMonitor::scCallback() {
    os::ui::NotificationCenter::defaultCenter().post(kNPPNetworkStatusChanged);
}
