#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vlm {

// The hand-over of work to the UI thread, shared by the front ends: tasks
// posted from any thread, synchronous invocations that run directly on the UI
// thread and block other threads until the UI thread has run them, and the
// quit request that ends the event loop.
//
// After Close (the loop has ended) nothing blocks any more: queued tasks are
// dropped, waiting invokers are released and new tasks are refused, so a
// worker can never hang on a UI thread that has stopped.
class UiEventQueue {
public:
    // wake is called (from any thread, without the queue's lock) whenever a
    // task is posted or the quit is requested, so a loop waiting on something
    // other than WaitForWork (a poll on file descriptors) wakes up.
    explicit UiEventQueue(std::function<void()> wake = {});
    UiEventQueue(const UiEventQueue&) = delete;
    UiEventQueue& operator=(const UiEventQueue&) = delete;

    // The calling thread becomes the UI thread.
    void BindToCurrentThread();
    bool IsUiThread() const;

    // false when closed (the task is dropped).
    bool Post(std::function<void()> task);
    // Runs the task on the UI thread and returns when it has run: directly on
    // the UI thread, else queued and waited for. false when the queue was
    // closed before the task ran.
    bool Invoke(std::function<void()> task);
    // UI thread: runs the tasks queued so far; returns how many ran.
    std::size_t RunPending();
    // Blocks until a task is queued, the quit is requested or the queue closes.
    void WaitForWork();

    // The first call's code counts.
    void RequestQuit(int exitCode);
    bool QuitRequested() const;
    std::optional<int> ExitCode() const;

    void Close();
    bool IsClosed() const;

private:
    struct Task {
        std::function<void()> work;
        std::shared_ptr<bool> done;  // set for Invoke: true once run or dropped
    };
    void Wake();

    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Task> tasks_;
    std::optional<int> exitCode_;
    bool closed_ = false;
    std::thread::id uiThread_;
};

}  // namespace vlm
