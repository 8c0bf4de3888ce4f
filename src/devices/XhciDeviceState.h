#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "diag/EventLog.h"
#include "platform/Clock.h"
#include "platform/DeviceManager.h"
#include "platform/DeviceStateService.h"

namespace vlm {

// The maker's PCI vendor identifiers, compared without regard to case.
inline constexpr std::array<std::string_view, 2> kMakerVendorIds = {"5C9A", "7E4D"};

// The four characters after the first "VEN_" of a hardware identifier, white
// space trimmed from both ends; empty when there is no "VEN_".
std::string VendorIdentifierOf(std::string_view hardwareId);

bool IsMakerVendorIdentifier(std::string_view vendorId);

// Never a node outside the managed PCI domain. With 0,0,0: the node carries one of the maker's vendor identifiers.
// Otherwise: its bus number equals bus, the high 16 bits of its address equal
// device and the low 16 bits equal function; the vendor is not tested.
bool DeviceNodeMatches(const PciDeviceNode& node, std::uint8_t bus, std::uint8_t device, std::uint8_t function);

// Applies a state change to one device node; true when it was accepted.
bool ApplyDeviceStateChange(DeviceManager& devices, DeviceStateChange change, const PciDeviceNode& node);

// Before a node is disabled, the file systems mounted below it are flushed, so
// unwritten data of a USB disk on a controller is not lost when the driver
// lets go of it at once; each such device is named in the event log.
void FlushStorageBelow(DeviceManager& devices, const PciDeviceNode& node, EventLogChannel* log);

// Disables or enables device nodes through the device manager. Every call ends
// with a pause of 1000 ms, whatever happened; nothing is reported to the
// caller, but a change the device manager refused gets an event-log line.
// The driver a node had when it was disabled is kept, so that a node a
// failed probe left without one can be bound to it again.
class XhciDeviceStateService final : public DeviceStateService {
public:
    XhciDeviceStateService(DeviceManager& devices, Clock& clock, EventLogChannel* log = nullptr)
        : devices_(devices), clock_(clock), log_(log) {}

    void SetXhciDeviceState(DeviceStateAction action, std::uint8_t bus, std::uint8_t device,
                            std::uint8_t function) override;
    std::optional<bool> XhciDriverBound(std::uint8_t bus, std::uint8_t device, std::uint8_t function) override;
    bool RebindXhciDriver(std::uint8_t bus, std::uint8_t device, std::uint8_t function) override;

private:
    void ChangeMatchingNodes(DeviceStateAction action, std::uint8_t bus, std::uint8_t device, std::uint8_t function);
    void NoteDriverBefore(const PciDeviceNode& node);
    // The one node at an address (never 0,0,0, which stands for many).
    std::optional<PciDeviceNode> NodeAt(std::uint8_t bus, std::uint8_t device, std::uint8_t function);

    DeviceManager& devices_;
    Clock& clock_;
    EventLogChannel* log_;
    std::mutex driversMutex_;  // workers of several controllers disable at once
    std::map<std::string, std::string> driverBeforeDisable_;  // by node name
};

inline constexpr std::uint32_t kDeviceStateSettleMs = 1000;

// Asks the device manager to enumerate the whole device tree again; true when
// the request was made.
bool RescanDevices(DeviceManager& devices);

}  // namespace vlm
