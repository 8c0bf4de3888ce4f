#pragma once

#include <array>
#include <cstdint>

namespace vlm {

// The controller I/O library: configuration space and the command mailbox of
// one controller, addressed by bus, device and function. docs/mailbox.md gives
// the register map the real implementation (VlmIoLibrary) speaks. Test doubles
// implement this interface to record the exact command traffic.
class ControllerIo {
public:
    using ReadRecord = std::array<std::uint8_t, 44>;  // bytes 12..19: data of an 8-byte read

    virtual ~ControllerIo() = default;

    // Non-zero when the driver is ready.
    virtual int LoadVlmIODriver() = 0;
    virtual void UnloadVlmIODriver() = 0;

    virtual std::uint8_t PCI_Read_BYTE(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                       std::uint32_t offset) = 0;
    virtual std::uint32_t PCI_Read_DWORD(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                         std::uint32_t offset) = 0;
    virtual void PCI_Write_Byte(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                std::uint32_t offset, std::uint32_t value) = 0;
    virtual void PCI_Write_DWORD(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                 std::uint32_t offset, std::uint32_t value) = 0;

    // Negative on failure.
    virtual int WriteCmdALL(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t command,
                            std::uint32_t target, std::uint32_t length, std::uint32_t address,
                            std::uint32_t dataLow, std::uint32_t dataHigh) = 0;
    // Negative on failure or time-out.
    virtual int Wait_Write_Ready(std::uint32_t bus, std::uint32_t device, std::uint32_t function) = 0;
    virtual int Wait_Read_Ready(std::uint32_t bus, std::uint32_t device, std::uint32_t function) = 0;
    virtual void ReadCMD(std::uint32_t bus, std::uint32_t device, std::uint32_t function, ReadRecord& record) = 0;
};

}  // namespace vlm
