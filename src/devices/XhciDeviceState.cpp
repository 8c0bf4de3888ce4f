/*
 * Disables, enables and rebinds PCI device nodes by bus, device and function. A change lists the
 * nodes afresh, picks the matching ones and hands each to the device manager. Before a disable,
 * the bound driver's name is stored and the storage below is flushed, since both depend on the
 * node still working. The stored name is what a later rebind uses, so a rebind succeeds only after
 * a disable made through the same service object. Failures end up in the event log or a return
 * value, not as standard exceptions to the service's callers.
 */
#include "devices/XhciDeviceState.h"

#include <algorithm>
#include <exception>

namespace vlm {

namespace {

constexpr const char* kDeviceStateOperation = "XhciDeviceStateService::SetXhciDeviceState";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Plain ASCII arithmetic, so the result does not depend on the locale.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal is given no end for b and would read past a
    // shorter one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return UpperAscii(x) == UpperAscii(y); });
}

}  // namespace

std::string VendorIdentifierOf(std::string_view hardwareId) {
    constexpr std::string_view kVendorTag = "VEN_";
    auto tag = hardwareId.find(kVendorTag);
    if (tag == std::string_view::npos) return {};
    // For "PCI\VEN_5C9A&DEV_0001" the tag is found at 4, so the four characters from 8 give
    // "5C9A". A text that ends early yields a shorter string, which equals no maker identifier.
    std::string_view vendor = hardwareId.substr(tag + kVendorTag.size(), 4);
    while (!vendor.empty() && IsBlank(vendor.front())) vendor.remove_prefix(1);
    while (!vendor.empty() && IsBlank(vendor.back())) vendor.remove_suffix(1);
    return std::string(vendor);
}

bool IsMakerVendorIdentifier(std::string_view vendorId) {
    return std::any_of(kMakerVendorIds.begin(), kMakerVendorIds.end(),
                       [vendorId](std::string_view maker) { return EqualIgnoringCase(vendorId, maker); });
}

bool DeviceNodeMatches(const PciDeviceNode& node, std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
    // A device of another PCI domain is never changed: not even a maker's one,
    // which the bus scan (domain 0 only) never saw.
    if (node.domain != kManagedPciDomain) return false;
    // 0,0,0 stands for every node of the maker, so a device really located at 0,0,0 cannot be
    // addressed alone.
    if (bus == 0 && device == 0 && function == 0) return IsMakerVendorIdentifier(VendorIdentifierOf(node.hardwareId));
    // A node whose bus or address cannot be read is never taken for another.
    if (!node.busNumber || !node.address) return false;
    // An address of 0x00140003 splits into device 0x14 (20) and function 3.
    return *node.busNumber == bus && (*node.address >> 16) == device && (*node.address & 0xFFFF) == function;
}

bool ApplyDeviceStateChange(DeviceManager& devices, DeviceStateChange change, const PciDeviceNode& node) {
    return devices.ChangeDeviceState(node, change);
}

void FlushStorageBelow(DeviceManager& devices, const PciDeviceNode& node, EventLogChannel* log) {
    std::vector<MountedStorage> storage = devices.MountedStorageBelow(node);
    if (storage.empty()) return;
    // One result covers the whole list, so every line below reports the same outcome, even if a
    // single file system was the cause.
    bool flushed = devices.FlushFileSystems(storage);
    for (const MountedStorage& mounted : storage) {
        VLM_LOG_ERROR(log, kDeviceStateOperation, "   %s mounted on %s goes away with the device %s; %s\n",
                      mounted.device.c_str(), mounted.mountPoint.c_str(), node.name.c_str(),
                      flushed ? "its file system was flushed first" : "its file system could not be flushed");
    }
}

void XhciDeviceStateService::SetXhciDeviceState(DeviceStateAction action, std::uint8_t bus, std::uint8_t device,
                                                std::uint8_t function) {
    try {
        // An exception ends the walk over the nodes: those handled before it keep their new state,
        // and later ones are not reached.
        ChangeMatchingNodes(action, bus, device, function);
    } catch (const std::exception&) {
        // Nothing here reports a failure: the devices stay as they are.
    }
    // Outside the try block, so the pause also follows a failed or empty change.
    clock_.PauseMs(kDeviceStateSettleMs);
}

void XhciDeviceStateService::ChangeMatchingNodes(DeviceStateAction action, std::uint8_t bus, std::uint8_t device,
                                                 std::uint8_t function) {
    auto nodes = devices_.ListPciDevices();
    if (!nodes) return;
    // Any action other than Disable is carried out as Enable.
    DeviceStateChange change =
        action == DeviceStateAction::Disable ? DeviceStateChange::Disable : DeviceStateChange::Enable;
    // Every matching node is changed, not only the first.
    for (const PciDeviceNode& node : *nodes) {
        if (!DeviceNodeMatches(node, bus, device, function)) continue;
        // Both steps must come before the change: once the node is unbound there is no driver name
        // left to read, and the storage below it is gone.
        if (change == DeviceStateChange::Disable) {
            NoteDriverBefore(node);
            FlushStorageBelow(devices_, node, log_);
        }
        // The run goes on either way; the event log keeps what was refused.
        if (!ApplyDeviceStateChange(devices_, change, node)) {
            VLM_LOG_ERROR(log_, kDeviceStateOperation, "   The device %s could not be %s; it stays as it was\n",
                          node.name.c_str(),
                          change == DeviceStateChange::Disable ? "disabled (its driver was not unbound)"
                                                               : "enabled (the driver probe was refused)");
        }
    }
}

void XhciDeviceStateService::NoteDriverBefore(const PciDeviceNode& node) {
    std::optional<std::string> driver = devices_.BoundDriver(node);
    // Returning here also protects an earlier entry: disabling a node twice finds no driver the
    // second time and keeps the name stored the first time.
    if (!driver || driver->empty()) return;  // a later bind has nothing to go back to
    // The lock covers just the map, not the device manager call above.
    std::lock_guard lock(driversMutex_);
    driverBeforeDisable_[node.name] = *driver;
}

std::optional<PciDeviceNode> XhciDeviceStateService::NodeAt(std::uint8_t bus, std::uint8_t device,
                                                            std::uint8_t function) {
    // Refused because the matching below would take 0,0,0 as a vendor test and return whichever
    // maker's node comes first.
    if (bus == 0 && device == 0 && function == 0) return std::nullopt;
    auto nodes = devices_.ListPciDevices();
    if (!nodes) return std::nullopt;
    for (const PciDeviceNode& node : *nodes)
        if (DeviceNodeMatches(node, bus, device, function)) return node;
    return std::nullopt;
}

// Three answers: true for bound, false for a node known to have no driver, and no value when the
// node or its driver could not be determined. Callers must not read the last as unbound.
std::optional<bool> XhciDeviceStateService::XhciDriverBound(std::uint8_t bus, std::uint8_t device,
                                                            std::uint8_t function) {
    try {
        auto node = NodeAt(bus, device, function);
        if (!node) return std::nullopt;
        auto driver = devices_.BoundDriver(*node);
        if (!driver) return std::nullopt;
        return !driver->empty();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool XhciDeviceStateService::RebindXhciDriver(std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
    try {
        auto node = NodeAt(bus, device, function);
        if (!node) return false;
        std::string driver;
        {
            // The name is copied out under the lock, so the bind, which may take time, does not
            // hold up workers storing theirs.
            std::lock_guard lock(driversMutex_);
            auto known = driverBeforeDisable_.find(node->name);
            // No entry means this object did not disable the node while it had a driver, so there
            // is nothing to bind to.
            if (known == driverBeforeDisable_.end()) return false;
            driver = known->second;
        }
        // The entry stays in the map after success, so the call can be repeated.
        if (devices_.BindDriver(*node, driver)) return true;
        VLM_LOG_ERROR(log_, kDeviceStateOperation, "   The device %s could not be bound to %s\n", node->name.c_str(),
                      driver.c_str());
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

bool RescanDevices(DeviceManager& devices) {
    try {
        return devices.ReenumerateDeviceTree();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace vlm
