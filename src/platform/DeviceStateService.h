#pragma once

#include <cstdint>
#include <optional>

namespace vlm {

enum class DeviceStateAction : std::uint8_t { Disable = 0, Enable = 1 };

// Disables or enables the device node of the controller at an address, or with
// 0,0,0 of every present device of the maker's vendor identifiers.
class DeviceStateService {
public:
    virtual ~DeviceStateService() = default;
    virtual void SetXhciDeviceState(DeviceStateAction action, std::uint8_t bus, std::uint8_t device,
                                    std::uint8_t function) = 0;
    // Whether the function at the address has a driver now; nullopt when it
    // cannot be told (no such node, or the platform does not say).
    virtual std::optional<bool> XhciDriverBound(std::uint8_t /*bus*/, std::uint8_t /*device*/,
                                                std::uint8_t /*function*/) {
        return std::nullopt;
    }
    // Binds the function at the address once to the driver it had before it
    // was last disabled; false when there was none or the bind was refused.
    virtual bool RebindXhciDriver(std::uint8_t /*bus*/, std::uint8_t /*device*/, std::uint8_t /*function*/) {
        return false;
    }
};

}  // namespace vlm
