#pragma once

#include <cstdint>

namespace vlm {

enum class DeviceStateAction : std::uint8_t { Disable = 0, Enable = 1 };

// Disables or enables the device node of the controller at an address, or with
// 0,0,0 of every present device of the maker's vendor identifiers.
class DeviceStateService {
public:
    virtual ~DeviceStateService() = default;
    virtual void SetXhciDeviceState(DeviceStateAction action, std::uint8_t bus, std::uint8_t device,
                                    std::uint8_t function) = 0;
};

}  // namespace vlm
