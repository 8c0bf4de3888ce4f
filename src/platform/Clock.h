#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vlm {

using Milliseconds = std::chrono::milliseconds;

// Every pause of the system and every time measurement goes through a clock, so
// tests never sleep and never depend on the machine's speed.
class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time since an arbitrary start.
    virtual Milliseconds Now() = 0;
    virtual void Pause(Milliseconds duration) = 0;
    void PauseMs(std::uint32_t ms) { Pause(Milliseconds(ms)); }
    // The real time a wait of `duration` on this clock takes, for the one
    // wait the system cannot make through Pause: an event loop's poll(),
    // which must also wake for input and signals. Rounded up, so a loop
    // never wakes before its time has come.
    virtual Milliseconds RealDuration(Milliseconds duration) { return duration; }
};

// Real time: the pauses real hardware needs.
class RealClock final : public Clock {
public:
    Milliseconds Now() override;
    void Pause(Milliseconds duration) override;
};

// Test clock: a pause returns at once, records its length and advances the time
// by it. Thread-safe.
//
// With several threads pausing at once (a run polling its workers), pauses
// that advance a shared time would let the poller's pauses race ahead of the
// workers' progress; such tests freeze the time: pauses are still recorded but
// time moves only by Advance.
class ManualClock final : public Clock {
public:
    Milliseconds Now() override;
    void Pause(Milliseconds duration) override;
    void Advance(Milliseconds duration);
    void SetTimeFrozen(bool frozen) { frozen_ = frozen; }

    std::vector<std::uint32_t> Pauses() const;
    void ClearPauses();

private:
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> pauses_;
    std::atomic<std::int64_t> nowMs_{0};
    std::atomic<bool> frozen_{false};
};

// Emulated-board clock: every pause takes `scale` times its length in real
// time, and the clock's time is real time divided by the scale, so time limits
// keep their meaning against the scaled pauses. At scale 0 there is no waiting
// and the time is real time: a limit then measures real work. Long pauses
// (polling loops) still give the processor away for a moment at scale 0.
class ScaledClock final : public Clock {
public:
    explicit ScaledClock(double scale);
    Milliseconds Now() override;
    void Pause(Milliseconds duration) override;
    Milliseconds RealDuration(Milliseconds duration) override;
    double Scale() const { return scale_; }

private:
    double scale_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace vlm
