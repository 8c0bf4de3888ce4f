/*
 * Passes work to one UI thread through a queue guarded by a mutex: Post and Invoke append,
 * RunPending drains, and Close drops what is left. State changes under the lock, while tasks and
 * the wake callback run outside it, so either may call back into the queue.
 */
#include "ui/UiEventQueue.h"

#include <utility>

namespace vlm {

UiEventQueue::UiEventQueue(std::function<void()> wake) : wake_(std::move(wake)), uiThread_(std::this_thread::get_id()) {}

void UiEventQueue::BindToCurrentThread() {
    std::lock_guard lock(mutex_);
    uiThread_ = std::this_thread::get_id();
}

bool UiEventQueue::IsUiThread() const {
    std::lock_guard lock(mutex_);
    return uiThread_ == std::this_thread::get_id();
}

void UiEventQueue::Wake() {
    changed_.notify_all();
    if (wake_) wake_();
}

bool UiEventQueue::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        tasks_.push_back(Task{std::move(task), nullptr});
    }
    Wake();
    return true;
}

// Queuing from the UI thread would make it wait for itself, so there the task runs directly, even
// after Close, and its exception reaches the caller.
bool UiEventQueue::Invoke(std::function<void()> task) {
    if (IsUiThread()) {
        task();
        return true;
    }
    auto ran = std::make_shared<bool>(false);
    auto done = std::make_shared<bool>(false);
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        tasks_.push_back(Task{[task = std::move(task), ran] {
                                  task();
                                  *ran = true;
                              },
                              done});
    }
    Wake();
    std::unique_lock lock(mutex_);
    // Close sets done too, so the wait can end without a run; ran then stays false, as it does
    // when the task throws.
    changed_.wait(lock, [&] { return *done; });
    return *ran;
}

std::size_t UiEventQueue::RunPending() {
    std::deque<Task> batch;
    {
        std::lock_guard lock(mutex_);
        // Taking the whole queue first leaves a task posted by a running task for the next call.
        batch.swap(tasks_);
    }
    for (Task& task : batch) {
        // A task that throws must not leave its invoker waiting for ever.
        try {
            task.work();
        } catch (...) {
        }
        // Set under the lock after the work, so an invoker that sees done also sees the final ran.
        if (task.done) {
            std::lock_guard lock(mutex_);
            *task.done = true;
        }
    }
    if (!batch.empty()) changed_.notify_all();
    return batch.size();
}

void UiEventQueue::WaitForWork() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !tasks_.empty() || exitCode_.has_value() || closed_; });
}

void UiEventQueue::RequestQuit(int exitCode) {
    {
        std::lock_guard lock(mutex_);
        if (!exitCode_) exitCode_ = exitCode;
    }
    Wake();
}

bool UiEventQueue::QuitRequested() const {
    std::lock_guard lock(mutex_);
    return exitCode_.has_value();
}

std::optional<int> UiEventQueue::ExitCode() const {
    std::lock_guard lock(mutex_);
    return exitCode_;
}

void UiEventQueue::Close() {
    // Declared outside the locked block, so the dropped callables are destroyed after the lock is
    // released.
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
        for (Task& task : dropped) {
            if (task.done) *task.done = true;
        }
    }
    changed_.notify_all();
    if (wake_) wake_();
}

bool UiEventQueue::IsClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace vlm
