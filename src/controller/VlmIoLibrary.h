#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "controller/ControllerIo.h"
#include "platform/Clock.h"
#include "platform/PciConfigSpace.h"

namespace vlm {

// How long the mailbox waits poll. docs/mailbox.md explains the numbers.
struct VlmIoTiming {
    // Status polls made back to back before the first pause: most commands
    // finish within a few configuration-space accesses.
    std::uint32_t pollsBeforePausing = 16;
    Milliseconds pollPause{1};
    Milliseconds commandLimit{10000};
    // An erase may take seconds per large sector; its limit grows with the
    // sector count in the command's length field.
    Milliseconds eraseLimitPerSector{3000};
};

// The controller I/O library: the mailbox protocol of docs/mailbox.md spoken
// over any PCI configuration space (libpci on a real machine, the emulated
// bus in tests and demos). Every failure, time-out included, is -1; every wait
// is bounded through the clock. Thread-safe: different controllers may be
// addressed from different threads at once.
class VlmIoLibrary final : public ControllerIo {
public:
    VlmIoLibrary(PciConfigSpace& configSpace, Clock& clock, VlmIoTiming timing = {});

    int LoadVlmIODriver() override;
    void UnloadVlmIODriver() override;
    // Why the last LoadVlmIODriver failed, one line; empty when it did not.
    std::string DriverError() const;

    std::uint8_t PCI_Read_BYTE(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                               std::uint32_t offset) override;
    std::uint32_t PCI_Read_DWORD(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                 std::uint32_t offset) override;
    void PCI_Write_Byte(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                        std::uint32_t value) override;
    void PCI_Write_DWORD(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                         std::uint32_t value) override;

    int WriteCmdALL(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t command,
                    std::uint32_t target, std::uint32_t length, std::uint32_t address, std::uint32_t dataLow,
                    std::uint32_t dataHigh) override;
    int Wait_Write_Ready(std::uint32_t bus, std::uint32_t device, std::uint32_t function) override;
    int Wait_Read_Ready(std::uint32_t bus, std::uint32_t device, std::uint32_t function) override;
    void ReadCMD(std::uint32_t bus, std::uint32_t device, std::uint32_t function, ReadRecord& record) override;

private:
    struct Submitted {
        std::uint32_t command = 0;
        std::uint32_t address = 0;
        // The doorbell tag it was submitted with: its completion carries it.
        std::uint8_t tag = 0;
    };

    int WaitUntilDone(PciAddress address, std::uint8_t doneBit);
    Milliseconds LimitFor(PciAddress address) const;
    void Remember(PciAddress address, Submitted submitted);
    Submitted LastSubmitted(PciAddress address) const;

    PciConfigSpace& configSpace_;
    Clock& clock_;
    VlmIoTiming timing_;
    std::string driverError_;
    mutable std::mutex mutex_;  // guards submitted_ and driverError_
    std::map<std::uint32_t, Submitted> submitted_;
};

}  // namespace vlm
