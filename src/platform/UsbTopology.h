#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/DeviceManager.h"

namespace vlm {

enum class UsbConnectionStatus : std::uint8_t {
    NoDeviceConnected = 0,
    DeviceConnected = 1,
    DeviceFailedEnumeration = 2,
    DeviceGeneralFailure = 3,
    DeviceCausedOvercurrent = 4,
    DeviceNotEnoughPower = 5,
    DeviceNotEnoughBandwidth = 6,
    DeviceHubNestedTooDeeply = 7,
    DeviceInLegacyHub = 8,
};

// What is attached to one hub port.
struct UsbPortConnection {
    UsbConnectionStatus status = UsbConnectionStatus::NoDeviceConnected;
    std::uint8_t configurationValue = 0;  // 0: not configured
    bool isHub = false;
};

// What tells a device on a port apart, for a record of the machine: its
// product and serial number strings (empty when it has none) and the file
// systems mounted on it.
struct UsbDeviceFacts {
    std::string product;
    std::string serial;
    std::vector<MountedStorage> mounts;
};

// The USB tree below a host controller. Hubs (root hubs included) are named by
// opaque texts that only the implementation interprets. nullopt means the
// fact could not be had.
class UsbTopology {
public:
    virtual ~UsbTopology() = default;
    // The root hubs of the host controller with this interface path; nullopt
    // when the controller cannot be opened or queried.
    virtual std::optional<std::vector<std::string>> RootHubs(const std::string& interfacePath) = 0;
    // The number of downstream ports of a hub; nullopt when it cannot be opened
    // or queried.
    virtual std::optional<std::uint8_t> HubPortCount(const std::string& hub) = 0;
    // The connection on one port, counted from 1.
    virtual std::optional<UsbPortConnection> PortConnection(const std::string& hub, std::uint8_t port) = 0;
    // The name of the hub attached to a port.
    virtual std::optional<std::string> AttachedHub(const std::string& hub, std::uint8_t port) = 0;
    // The facts of the device on a port; nullopt when there is none or they
    // cannot be had.
    virtual std::optional<UsbDeviceFacts> DeviceFacts(const std::string& /*hub*/, std::uint8_t /*port*/) {
        return std::nullopt;
    }
};

}  // namespace vlm
