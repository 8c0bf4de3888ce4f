#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vlm {

// The PCI domain (segment) whose controllers the tool manages: the bus scan
// covers domain 0 only, so a device of another domain is never taken for one
// of its controllers, even when its bus, device and function are the same.
inline constexpr std::uint32_t kManagedPciDomain = 0;

// One present USB host controller interface as the operating system sees it.
// A fact that cannot be read is empty (nullopt); the caller decides what that
// means.
struct HostControllerInterface {
    std::optional<std::string> interfacePath;
    std::optional<std::string> deviceDescription;
    std::optional<std::string> locationText;
    std::optional<std::uint32_t> busNumber;
    // Device number in bits 16 to 23 (the high 16 bits), function number in the
    // low 16 bits.
    std::optional<std::uint32_t> address;
    std::uint32_t domain = kManagedPciDomain;  // the PCI domain of the controller
};

// One present PCI function (device node).
struct PciDeviceNode {
    std::string name;        // the platform's own name for the node
    std::string hardwareId;  // "PCI\VEN_xxxx&DEV_xxxx...", empty when unreadable
    std::optional<std::uint32_t> busNumber;
    std::optional<std::uint32_t> address;  // as in HostControllerInterface
    std::uint32_t domain = kManagedPciDomain;
};

enum class DeviceStateChange : std::uint8_t { Enable = 1, Disable = 2 };

// A mounted file system on a block device below a PCI function, such as a USB
// disk on a controller: it goes away when the function's driver is unbound.
struct MountedStorage {
    std::string device;      // "/dev/sdb1", or the block device's name
    std::string mountPoint;  // where it is mounted
    friend bool operator==(const MountedStorage&, const MountedStorage&) = default;
};

// The device manager: who the host controllers are, and the state of PCI
// device nodes. Implementations may throw std::bad_alloc when a buffer cannot
// be had; nothing else is thrown.
class DeviceManager {
public:
    virtual ~DeviceManager() = default;
    // Present USB host controller interfaces, in the system's order.
    virtual std::vector<HostControllerInterface> ListHostControllerInterfaces() = 0;
    // Present PCI functions of all classes; nullopt when the list cannot be had.
    virtual std::optional<std::vector<PciDeviceNode>> ListPciDevices() = 0;
    // true when the change was accepted.
    virtual bool ChangeDeviceState(const PciDeviceNode& node, DeviceStateChange change) = 0;
    // Asks for the whole device tree to be enumerated again; true when asked.
    virtual bool ReenumerateDeviceTree() = 0;

    // The driver bound to a node now: its name, empty when none; nullopt when
    // it cannot be told. A state change's answer does not say this: a driver
    // may refuse to let go, and a probe may be accepted and still fail.
    virtual std::optional<std::string> BoundDriver(const PciDeviceNode& /*node*/) { return std::nullopt; }
    // Binds a node to the named driver; true when the request was accepted
    // (BoundDriver tells whether it took).
    virtual bool BindDriver(const PciDeviceNode& /*node*/, const std::string& /*driver*/) { return false; }

    // The mounted file systems on block devices below a node, in mount order.
    virtual std::vector<MountedStorage> MountedStorageBelow(const PciDeviceNode& /*node*/) { return {}; }
    // Writes out what the page cache holds for those file systems; true when
    // every one was flushed.
    virtual bool FlushFileSystems(const std::vector<MountedStorage>& /*storage*/) { return true; }
};

}  // namespace vlm
