#include "global.h"

#include "lifecycle.h"
#include "notification.h"

NUVARI_GLOBAL Global;

NUVARI_GLOBAL::~NUVARI_GLOBAL() {
    // The application is meant to clean up before it exits; when it did not,
    // the threads still running must not meet their members' destruction.
    if (NuvariCoreState == 1 || SystemSleeping == 1) NuvariCore_Cleanup();
    NuvariCore_GlobalNotificationThread_Cleanup();
    Muxd.MuxdConnectThread.reset();
    if (auto& t = KeepAlive.SendCheckConnectionThread; t && t->joinable()) t->join();
}
