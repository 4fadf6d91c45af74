/*
 * Collects work from other threads in a locked deque and runs it on the main thread, one queued Qt
 * event per batch. A post schedules a drain unless one is pending; the drain takes the whole deque
 * and runs it without the lock. A waiting thread shares a Waiter with its item, which answers true
 * after the work ran or false when the item is destroyed unrun. After a close, posts are dropped
 * until the queue is reopened.
 */
#include "main_queue.h"

#include <QCoreApplication>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace os::ui {
namespace {

// A waiter's answer: true once its work ran, false when the work was dropped.
struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool ran = false;
    void finish(bool value) {
        std::lock_guard<std::mutex> g(mutex);
        // The first answer stands; a later one cannot turn true into false.
        if (finished) return;
        finished = true;
        ran = value;
        done.notify_all();
    }
};

struct Item {
    std::function<void()> work;
    std::shared_ptr<Waiter> waiter;
    ~Item() {
        if (waiter) waiter->finish(false);
    }
    Item(std::function<void()> w, std::shared_ptr<Waiter> wt) : work(std::move(w)), waiter(std::move(wt)) {}
    // A moved-from item has a null waiter, so moving items into the deque does not release the
    // waiting thread early.
    Item(Item&&) = default;
    Item& operator=(Item&&) = default;
};

class MainQueue {
public:
    void post(Item item) {
        bool schedule = false;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (closed_) return;  // the item's destructor releases its waiter
            items_.push_back(std::move(item));
            schedule = !scheduled_;
            // Claimed under the lock: three posts before the next drain queue one event, not
            // three.
            scheduled_ = true;
        }
        if (schedule && !scheduleDrain()) {
            std::lock_guard<std::mutex> g(mutex_);
            // Cleared so that the next post tries to schedule again.
            scheduled_ = false;
        }
    }

    void drain() {
        std::deque<Item> items;
        {
            std::lock_guard<std::mutex> g(mutex_);
            // Work may post more work while the batch runs; it lands in the emptied deque and,
            // with the flag cleared, schedules its own drain.
            items.swap(items_);
            scheduled_ = false;
        }
        for (auto& item : items) {
            item.work();
            if (item.waiter) {
                // Answered item by item, so a waiter is not held up by the rest of the batch.
                item.waiter->finish(true);
                item.waiter.reset();
            }
        }
    }

    void close() {
        // Declared outside the locked block so the items die after the mutex is released; a
        // captured object that posts from its destructor would otherwise deadlock.
        std::deque<Item> dropped;
        {
            std::lock_guard<std::mutex> g(mutex_);
            closed_ = true;
            dropped.swap(items_);
        }
    }

    void reopen() {
        std::lock_guard<std::mutex> g(mutex_);
        closed_ = false;
    }

    bool hasWork() {
        std::lock_guard<std::mutex> g(mutex_);
        return !items_.empty();
    }

private:
    // False before the application exists; what is queued then runs with the
    // first work posted after it.
    bool scheduleDrain() {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return false;
        QMetaObject::invokeMethod(app, [this] { drain(); }, Qt::QueuedConnection);
        return true;
    }

    std::mutex mutex_;
    std::deque<Item> items_;
    bool scheduled_ = false;
    bool closed_ = false;
};

MainQueue& queue() {
    static MainQueue* q = new MainQueue();  // never destroyed: other threads may post during exit
    return *q;
}

}  // namespace

bool isMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void postToMain(std::function<void()> work) {
    if (work) queue().post(Item(std::move(work), nullptr));
}

bool postToMainAndWait(std::function<void()> work) {
    if (!work || isMainThread() || !QCoreApplication::instance()) return false;
    auto waiter = std::make_shared<Waiter>();
    queue().post(Item(std::move(work), waiter));
    std::unique_lock<std::mutex> l(waiter->mutex);
    // The predicate also covers an answer given before the wait began, as when a closed queue
    // drops the item at once.
    waiter->done.wait(l, [&] { return waiter->finished; });
    return waiter->ran;
}

void drainMainQueue(int maxRounds) {
    if (!isMainThread()) return;
    for (int round = 0; round < maxRounds; ++round) {
        queue().drain();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents();
        if (!queue().hasWork()) {
            // Events handled here may post new work, which then gets another round; maxRounds
            // bounds work that keeps posting itself.
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (!queue().hasWork()) return;
        }
    }
}

void closeMainQueue() { queue().close(); }

void reopenMainQueue() { queue().reopen(); }

}  // namespace os::ui
