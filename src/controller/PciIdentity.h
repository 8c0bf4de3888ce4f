#pragma once

#include <cstdint>

namespace vlm {

// The identity a PCI function gives in its configuration header: what the
// controller reads of its own, and what the emulated bus and the served
// sysfs place in theirs.
struct PciIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t deviceId = 0;
    std::uint8_t revision = 0;
    std::uint16_t subsystemVendorId = 0;
    std::uint16_t subsystemId = 0;
    std::uint32_t classCode = 0;  // base class << 16 | subclass << 8 | programming interface

    friend bool operator==(const PciIdentity&, const PciIdentity&) = default;
};

}  // namespace vlm
