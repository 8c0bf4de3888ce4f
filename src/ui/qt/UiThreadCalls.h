#pragma once

#include <QObject>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace vlm {

// Runs work on the UI thread for callers on any thread: directly when the
// caller is the UI thread, else as a queued call that the caller waits for
// (what Qt's blocking queued connection does, plus a way out: once refusing,
// calls not yet started return at once and new ones are turned away, so a
// worker never waits on a UI thread that has stopped listening).
//
// The object is made on the UI thread, which it serves; the destructor runs
// there too.
class UiThreadCalls {
public:
    UiThreadCalls();
    ~UiThreadCalls();
    UiThreadCalls(const UiThreadCalls&) = delete;
    UiThreadCalls& operator=(const UiThreadCalls&) = delete;

    bool IsUiThread() const;
    // Runs the work on the UI thread and returns once it has run: true. false
    // when the work was turned away or dropped without running (refusing).
    // Calls from the UI thread always run.
    bool Invoke(std::function<void()> work);
    // Queues the work for the UI thread without waiting (any thread). It runs
    // even when refusing (the quit request uses it); work still queued when the
    // object goes is dropped.
    void Post(std::function<void()> work);

    // From now on calls from other threads return without waiting, and work
    // not yet started is dropped. Work already running on the UI thread is
    // still waited for, so what it uses stays alive.
    void Refuse();
    bool IsRefusing() const;

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool refusing = false;
        bool closed = false;  // the receiver is going: nothing more is posted
    };
    struct Call {
        bool started = false;
        bool finished = false;
    };

    std::shared_ptr<Shared> shared_;
    // Lives on the UI thread; queued calls are delivered to it.
    std::unique_ptr<QObject> receiver_;
};

}  // namespace vlm
