#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/DeviceManager.h"

namespace vlm {

// The name of a PCI device in the PCI ID database ("Vendor Device"), empty
// when it is not known.
using PciDeviceNameLookup = std::function<std::string(std::uint16_t vendorId, std::uint16_t deviceId)>;

// Looks the name up through libpci; empty when the database is missing.
std::string LookUpPciDeviceName(std::uint16_t vendorId, std::uint16_t deviceId);

// Flushes the file system mounted at a path; true when it was flushed.
using FileSystemFlusher = std::function<bool(const std::filesystem::path& mountPoint)>;

// syncfs on the file system at the path; when it cannot be opened, sync of
// every file system.
bool SyncFileSystem(const std::filesystem::path& mountPoint);

// The mounts of <root>/proc/self/mountinfo whose block device
// (<root>/sys/dev/block/<major>:<minor>) lies below a resolved sysfs folder.
std::vector<MountedStorage> MountedStorageBelowFolder(const std::filesystem::path& root,
                                                      const std::filesystem::path& folder);

// The description the kernel's own xHCI driver stands for.
inline constexpr const char* kKernelXhciDescription = "USB xHCI Compliant Host Controller";
inline constexpr std::uint32_t kXhciClassCode = 0x0C0330;

// The device manager read from sysfs below a root folder ("/" on a real
// machine, a fixture tree in tests):
// - host controller interfaces: PCI functions of class 0x0C0330 with a USB
//   root hub (usbN) below them; the interface path is the resolved sysfs
//   device folder; the description is kKernelXhciDescription when the xhci_hcd
//   driver drives the function, else its PCI ID database name, else empty;
//   the location text begins with the function number (FormatPciLocationText);
// - device nodes: every PCI function, its hardware identifier built from the
//   vendor, device, subsystem and revision files;
// - disable: unbind the function from its driver; enable: drivers_probe;
//   re-enumerate: /sys/bus/pci/rescan;
// - bound driver: the name the function's `driver` link leads to; bind: the
//   driver's own `bind` file under /sys/bus/pci/drivers;
// - mounted storage: the mounts of /proc/self/mountinfo whose block device
//   (/sys/dev/block/<major>:<minor>) lies below the function's folder.
// Only functions of the managed PCI domain are ever unbound or probed.
class SysfsDeviceManager final : public DeviceManager {
public:
    explicit SysfsDeviceManager(std::filesystem::path root = "/",
                                PciDeviceNameLookup lookUpName = LookUpPciDeviceName,
                                FileSystemFlusher flush = SyncFileSystem);

    std::vector<HostControllerInterface> ListHostControllerInterfaces() override;
    std::optional<std::vector<PciDeviceNode>> ListPciDevices() override;
    bool ChangeDeviceState(const PciDeviceNode& node, DeviceStateChange change) override;
    bool ReenumerateDeviceTree() override;
    std::optional<std::string> BoundDriver(const PciDeviceNode& node) override;
    bool BindDriver(const PciDeviceNode& node, const std::string& driver) override;
    std::vector<MountedStorage> MountedStorageBelow(const PciDeviceNode& node) override;
    bool FlushFileSystems(const std::vector<MountedStorage>& storage) override;

private:
    std::filesystem::path PciDevicesFolder() const;
    std::string DescriptionOf(const std::filesystem::path& function) const;

    std::filesystem::path root_;
    PciDeviceNameLookup lookUpName_;
    FileSystemFlusher flush_;
};

}  // namespace vlm
