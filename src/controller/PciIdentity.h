#pragma once

#include <cstdint>

namespace vlm {

// The identity a controller gives in its PCI configuration space.
struct PciIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t deviceId = 0;
    std::uint8_t revision = 0;
    std::uint16_t subsystemVendorId = 0;
    std::uint16_t subsystemId = 0;

    friend bool operator==(const PciIdentity&, const PciIdentity&) = default;
};

}  // namespace vlm
