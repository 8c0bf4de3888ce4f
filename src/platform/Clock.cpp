#include "platform/Clock.h"

#include <thread>

namespace vlm {

Milliseconds RealClock::Now() {
    return std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

void RealClock::Pause(Milliseconds duration) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

Milliseconds ManualClock::Now() { return Milliseconds(nowMs_.load()); }

void ManualClock::Pause(Milliseconds duration) {
    {
        std::lock_guard lock(mutex_);
        pauses_.push_back(static_cast<std::uint32_t>(duration.count()));
    }
    if (frozen_) {
        // Nothing advances the time: let the other threads work instead of
        // spinning on this core.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        return;
    }
    nowMs_ += duration.count();
    // Let other threads run, as a real pause would.
    std::this_thread::yield();
}

void ManualClock::Advance(Milliseconds duration) { nowMs_ += duration.count(); }

std::vector<std::uint32_t> ManualClock::Pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
}

void ManualClock::ClearPauses() {
    std::lock_guard lock(mutex_);
    pauses_.clear();
}

ScaledClock::ScaledClock(double scale) : scale_(scale < 0 ? 0 : scale), start_(std::chrono::steady_clock::now()) {}

Milliseconds ScaledClock::Now() {
    // Real elapsed time, stretched back by the scale, but never behind the sum of
    // the pauses of the thread that paused most (time limits stay meaningful at 0).
    auto real = std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start_);
    std::int64_t scaledReal = scale_ > 0 ? static_cast<std::int64_t>(static_cast<double>(real.count()) / scale_) : 0;
    std::int64_t paused = pausedMs_.load();
    return Milliseconds(scaledReal > paused ? scaledReal : paused);
}

void ScaledClock::Pause(Milliseconds duration) {
    // Time advances by the pause, shared by all threads; overlapping pauses of
    // several threads therefore advance it more than real time would.
    std::int64_t before = pausedMs_.load();
    std::int64_t target = Now().count() + duration.count();
    while (before < target && !pausedMs_.compare_exchange_weak(before, target)) {
    }
    if (scale_ > 0 && duration.count() > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(static_cast<double>(duration.count()) * scale_));
    } else {
        std::this_thread::yield();
    }
}

}  // namespace vlm
