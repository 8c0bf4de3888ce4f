// What a capture may do to a machine: read it. The machine's facilities are
// handed over once, at construction, and kept private; only reads are
// offered, so no code of the capture can reach an erase, a write, a status
// write, a firmware restart, an unbind, a bind, a probe, a rescan or a
// restart, whatever it calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "controller/ControllerIo.h"
#include "devices/ControllerClaim.h"
#include "platform/Clock.h"
#include "platform/DeviceManager.h"
#include "platform/FirmwareTables.h"
#include "platform/PciConfigSpace.h"
#include "platform/SystemServices.h"
#include "platform/UsbTopology.h"

namespace vlm::capture {

// A controller's configuration space and memories, through reads only. Of the
// mailbox it uses the read command alone, always of 8 bytes: its answer comes
// with the command's record, so not even the acknowledgement of a short read
// is written.
class ReadOnlyControllers {
public:
    explicit ReadOnlyControllers(ControllerIo& io) : io_(io) {}

    bool Open() { return io_.LoadVlmIODriver() != 0; }
    void Close() { io_.UnloadVlmIODriver(); }

    std::uint8_t ConfigByte(PciAddress address, std::uint16_t offset);
    std::uint32_t ConfigDword(PciAddress address, std::uint16_t offset);

    // 8 bytes of a memory from `address` (program or data memory, flash, or
    // the flash's answer to an identification opcode); nullopt when the
    // controller refused or did not answer, after three attempts.
    std::optional<std::array<std::uint8_t, 8>> Read(PciAddress address, std::uint32_t target,
                                                    std::uint32_t memoryAddress, std::uint32_t opcode = 0);
    // Any length, in reads of 8 bytes; false at the first read that fails.
    bool ReadInto(PciAddress address, std::uint32_t target, std::uint32_t memoryAddress,
                  std::span<std::uint8_t> output);

    // How many reads were sent and configuration accesses made (the time
    // model's count).
    std::uint64_t ReadCommands() const { return readCommands_; }

private:
    std::optional<std::array<std::uint8_t, 8>> ReadOnce(PciAddress address, std::uint32_t target,
                                                        std::uint32_t memoryAddress, std::uint32_t opcode);

    ControllerIo& io_;
    std::uint64_t readCommands_ = 0;
};

// The machine's device manager, USB tree, firmware tables and controller lock,
// reads only.
class ReadOnlyMachine {
public:
    ReadOnlyMachine(ControllerIo& io, DeviceManager& devices, UsbTopology& usb, FirmwareTables& tables,
                    SystemServices& system)
        : controllers_(io), devices_(devices), usb_(usb), tables_(tables), system_(system) {}

    ReadOnlyControllers& Controllers() { return controllers_; }

    std::vector<HostControllerInterface> HostControllerInterfaces() { return devices_.ListHostControllerInterfaces(); }
    std::optional<std::vector<PciDeviceNode>> PciDevices() { return devices_.ListPciDevices(); }
    std::optional<std::string> BoundDriver(const PciDeviceNode& node) { return devices_.BoundDriver(node); }

    std::optional<std::vector<std::string>> RootHubs(const std::string& interfacePath) {
        return usb_.RootHubs(interfacePath);
    }
    std::optional<std::uint8_t> HubPortCount(const std::string& hub) { return usb_.HubPortCount(hub); }
    std::optional<UsbPortConnection> PortConnection(const std::string& hub, std::uint8_t port) {
        return usb_.PortConnection(hub, port);
    }
    std::optional<std::string> AttachedHub(const std::string& hub, std::uint8_t port) {
        return usb_.AttachedHub(hub, port);
    }
    std::optional<UsbDeviceFacts> DeviceFacts(const std::string& hub, std::uint8_t port) {
        return usb_.DeviceFacts(hub, port);
    }

    std::vector<std::uint8_t> RawSmbiosTable() { return tables_.ReadRawSmbiosTable(); }

    // The lock every run of the tool takes: while it is held, no update runs
    // beside the capture. No other instance is looked for or ended.
    ControllerClaim LockControllers(Clock& clock, ClaimWaitObserver* observer) {
        return LockControllersForReading(system_, clock, observer);
    }
    void UnlockControllers() { system_.UnlockControllers(); }

private:
    ReadOnlyControllers controllers_;
    DeviceManager& devices_;
    UsbTopology& usb_;
    FirmwareTables& tables_;
    SystemServices& system_;
};

}  // namespace vlm::capture
