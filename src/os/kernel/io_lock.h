// A plain kernel mutex.
#pragma once

#include <mutex>

// Wraps a standard mutex in kernel-style calls; it is not recursive, and IOLockFree needs it
// unlocked.
struct IOLock {
    std::mutex mutex;
};

inline IOLock* IOLockAlloc() {
    return new IOLock;
}
inline void IOLockFree(IOLock* lock) {
    delete lock;
}
inline void IOLockLock(IOLock* lock) {
    lock->mutex.lock();
}
inline void IOLockUnlock(IOLock* lock) {
    lock->mutex.unlock();
}
