#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "controller/ControllerIo.h"

namespace vlm {

// Passes every call to the real I/O library until a controller is stopped;
// from then on every command to that controller fails at once (-1) and its
// reads give all ones. At the run's time limit a controller is not stopped
// outright, which could cut a flash write in half: it is given up at its next
// failed command, so a controller that still answers finishes its work and one
// that has stopped answering ends its worker at once from then on.
class InterruptibleControllerIo final : public ControllerIo {
public:
    explicit InterruptibleControllerIo(ControllerIo& inner) : inner_(inner) {}

    void RequestStop(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
        std::lock_guard lock(mutex_);
        stoppedAddresses_.push_back(Key(bus, device, function));
        anyStopped_ = true;
    }
    void GiveUpAtNextFailure(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
        std::lock_guard lock(mutex_);
        watchedAddresses_.push_back(Key(bus, device, function));
        anyWatched_ = true;
    }
    // Every controller answers again (the end of the run still reaches them).
    void ClearStops() {
        std::lock_guard lock(mutex_);
        stoppedAddresses_.clear();
        watchedAddresses_.clear();
        anyStopped_ = false;
        anyWatched_ = false;
    }
    bool StopRequested(std::uint32_t bus, std::uint32_t device, std::uint32_t function) const {
        if (!anyStopped_.load()) return false;
        std::lock_guard lock(mutex_);
        return std::find(stoppedAddresses_.begin(), stoppedAddresses_.end(), Key(bus, device, function)) !=
               stoppedAddresses_.end();
    }

    int LoadVlmIODriver() override { return inner_.LoadVlmIODriver(); }
    void UnloadVlmIODriver() override { inner_.UnloadVlmIODriver(); }

    std::uint8_t PCI_Read_BYTE(std::uint32_t b, std::uint32_t d, std::uint32_t f, std::uint32_t offset) override {
        return StopRequested(b, d, f) ? 0xFF : inner_.PCI_Read_BYTE(b, d, f, offset);
    }
    std::uint32_t PCI_Read_DWORD(std::uint32_t b, std::uint32_t d, std::uint32_t f, std::uint32_t offset) override {
        return StopRequested(b, d, f) ? 0xFFFFFFFFu : inner_.PCI_Read_DWORD(b, d, f, offset);
    }
    void PCI_Write_Byte(std::uint32_t b, std::uint32_t d, std::uint32_t f, std::uint32_t offset,
                        std::uint32_t value) override {
        if (!StopRequested(b, d, f)) inner_.PCI_Write_Byte(b, d, f, offset, value);
    }
    void PCI_Write_DWORD(std::uint32_t b, std::uint32_t d, std::uint32_t f, std::uint32_t offset,
                         std::uint32_t value) override {
        if (!StopRequested(b, d, f)) inner_.PCI_Write_DWORD(b, d, f, offset, value);
    }
    int WriteCmdALL(std::uint32_t b, std::uint32_t d, std::uint32_t f, std::uint32_t command, std::uint32_t target,
                    std::uint32_t length, std::uint32_t address, std::uint32_t dataLow,
                    std::uint32_t dataHigh) override {
        if (StopRequested(b, d, f)) return kStopped;
        return Watched(b, d, f, inner_.WriteCmdALL(b, d, f, command, target, length, address, dataLow, dataHigh));
    }
    int Wait_Write_Ready(std::uint32_t b, std::uint32_t d, std::uint32_t f) override {
        return StopRequested(b, d, f) ? kStopped : Watched(b, d, f, inner_.Wait_Write_Ready(b, d, f));
    }
    int Wait_Read_Ready(std::uint32_t b, std::uint32_t d, std::uint32_t f) override {
        return StopRequested(b, d, f) ? kStopped : Watched(b, d, f, inner_.Wait_Read_Ready(b, d, f));
    }
    void ReadCMD(std::uint32_t b, std::uint32_t d, std::uint32_t f, ReadRecord& record) override {
        if (!StopRequested(b, d, f)) inner_.ReadCMD(b, d, f, record);
    }

private:
    static constexpr int kStopped = -1;
    static std::uint32_t Key(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
        return ((bus & 0xFFu) << 16) | ((device & 0xFFu) << 8) | (function & 0xFFu);
    }

    // A failed command of a controller given up at its next failure stops it.
    int Watched(std::uint32_t b, std::uint32_t d, std::uint32_t f, int result) {
        if (result >= 0 || !anyWatched_.load()) return result;
        std::lock_guard lock(mutex_);
        const std::uint32_t key = Key(b, d, f);
        if (std::find(watchedAddresses_.begin(), watchedAddresses_.end(), key) != watchedAddresses_.end()) {
            stoppedAddresses_.push_back(key);
            anyStopped_ = true;
        }
        return result;
    }

    ControllerIo& inner_;
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> stoppedAddresses_;
    std::vector<std::uint32_t> watchedAddresses_;
    std::atomic<bool> anyStopped_{false};
    std::atomic<bool> anyWatched_{false};
};

}  // namespace vlm
