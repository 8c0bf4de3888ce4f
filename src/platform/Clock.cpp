/*
 * Implements three clocks behind one interface: real time, a hand-driven time for tests, and real
 * time stretched or shrunk by a factor. The manual clock keeps its time in an atomic and its pause
 * list under a mutex. The scaled clock multiplies pauses by its scale and divides elapsed real
 * time by the same scale, which keeps the two consistent.
 */
#include "platform/Clock.h"

#include <cmath>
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
        // The lock ends with this block, so a thread sleeping or yielding below does not hold up
        // others that record a pause.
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

// A negative scale counts as 0.
ScaledClock::ScaledClock(double scale) : scale_(scale < 0 ? 0 : scale), start_(std::chrono::steady_clock::now()) {}

Milliseconds ScaledClock::Now() {
    auto real = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(
        std::chrono::steady_clock::now() - start_);
    // At scale 0.01, 50 ms of real time read as 5000 ms. Scale 0 is kept away from the division.
    double scaled = scale_ > 0 ? real.count() / scale_ : real.count();
    return Milliseconds(static_cast<std::int64_t>(scaled));
}

Milliseconds ScaledClock::RealDuration(Milliseconds duration) {
    // At scale 0 the clock's time is real time.
    if (scale_ <= 0 || duration.count() <= 0) return duration;
    // 25 ms at scale 0.01 are 0.25 ms, which round up to 1; cutting to 0 would make the waiting
    // loop wake early.
    return Milliseconds(static_cast<std::int64_t>(std::ceil(static_cast<double>(duration.count()) * scale_)));
}

void ScaledClock::Pause(Milliseconds duration) {
    constexpr std::int64_t kPollingPauseMs = 100;
    if (scale_ > 0 && duration.count() > 0) {
        // Slept in fractional milliseconds, so 10 ms at scale 0.01 still take 0.1 ms.
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(static_cast<double>(duration.count()) * scale_));
    } else if (duration.count() >= kPollingPauseMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
        std::this_thread::yield();
    }
}

}  // namespace vlm
