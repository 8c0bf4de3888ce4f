#pragma once

#include <filesystem>

#include "platform/UsbTopology.h"

namespace vlm {

// The USB tree read from sysfs. A host controller's interface path is its
// sysfs device folder; its root hubs are the usbN folders in it (a USB 2 and a
// USB 3 root hub for most xHCI controllers); hubs are named by their folders.
// The device on port P of root hub usbN is the folder N-P inside it, on port P
// of hub N-X it is N-X.P. A device folder means "connected"; bConfigurationValue
// empty or 0 means "not configured"; bDeviceClass 09 is a hub; maxchild is a
// hub's port count. Only folders below <root>/sys are ever looked at.
class SysfsUsbTopology final : public UsbTopology {
public:
    explicit SysfsUsbTopology(std::filesystem::path root = "/");

    std::optional<std::vector<std::string>> RootHubs(const std::string& interfacePath) override;
    std::optional<std::uint8_t> HubPortCount(const std::string& hub) override;
    std::optional<UsbPortConnection> PortConnection(const std::string& hub, std::uint8_t port) override;
    std::optional<std::string> AttachedHub(const std::string& hub, std::uint8_t port) override;
    // `product` and `serial` of the device folder, the mounts whose block
    // device lies below it.
    std::optional<UsbDeviceFacts> DeviceFacts(const std::string& hub, std::uint8_t port) override;

private:
    bool IsInsideSysfs(const std::filesystem::path& path) const;
    std::optional<std::filesystem::path> PortDeviceFolder(const std::string& hub, std::uint8_t port) const;

    std::filesystem::path root_;
    std::filesystem::path sysfsRoot_;
};

}  // namespace vlm
