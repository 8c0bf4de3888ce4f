#include "ui/qt/UiThreadCalls.h"

#include <QMetaObject>
#include <QThread>
#include <utility>

namespace vlm {

UiThreadCalls::UiThreadCalls() : shared_(std::make_shared<Shared>()), receiver_(std::make_unique<QObject>()) {}

UiThreadCalls::~UiThreadCalls() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->refusing = true;
        shared_->closed = true;
    }
    shared_->changed.notify_all();
    // Queued calls still waiting for the receiver are dropped with it; their
    // callers were released by Refuse.
    receiver_.reset();
}

bool UiThreadCalls::IsUiThread() const { return QThread::currentThread() == receiver_->thread(); }

bool UiThreadCalls::Invoke(std::function<void()> work) {
    if (IsUiThread()) {
        work();
        return true;
    }
    auto call = std::make_shared<Call>();
    std::unique_lock waiting(shared_->mutex);
    if (shared_->refusing) return false;
    // Posted under the lock, so the receiver cannot go in between. The caller
    // waits below until the work finished or was dropped, so the work may
    // refer to the caller's locals.
    QMetaObject::invokeMethod(
        receiver_.get(),
        [shared = shared_, call, work = std::move(work)] {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->refusing) return;
                call->started = true;
            }
            // Whatever happens inside, the caller must be released.
            struct Finish {
                Shared& shared;
                Call& call;
                ~Finish() {
                    {
                        std::lock_guard lock(shared.mutex);
                        call.finished = true;
                    }
                    shared.changed.notify_all();
                }
            } finish{*shared, *call};
            work();
        },
        Qt::QueuedConnection);
    shared_->changed.wait(waiting, [&] { return call->finished || (shared_->refusing && !call->started); });
    return call->finished;
}

void UiThreadCalls::Post(std::function<void()> work) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    QMetaObject::invokeMethod(receiver_.get(), std::move(work), Qt::QueuedConnection);
}

void UiThreadCalls::Refuse() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->refusing = true;
    }
    shared_->changed.notify_all();
}

bool UiThreadCalls::IsRefusing() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->refusing;
}

}  // namespace vlm
