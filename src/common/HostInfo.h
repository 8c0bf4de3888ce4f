#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vlm {

inline constexpr std::size_t kMaxHosts = 4;
inline constexpr std::uint8_t kChipTypeUnknown = 0xFF;

// One controller found on the PCI bus.
struct HostInfo {
    std::uint8_t ucIndex = 0;
    std::string strInterfacePath;
    std::string strDeviceDesc;
    std::uint8_t chipType = kChipTypeUnknown;
    std::uint8_t ucBus = 0;
    std::uint8_t ucDevice = 0;
    std::uint8_t ucFunction = 0;
    std::string strVersion;
    std::string strSsid;
    std::string strSvid;
    std::uint8_t ucBatteryCharge = 0;
    std::uint8_t ucSmi = 0;
    std::uint8_t ucSsc = 0;
    std::uint32_t dwHsrfd = 0;
    std::uint8_t ucSsEmpCurAdjustA = 0;
    std::uint8_t ucSsEmpCurAdjustB = 0;
    std::uint8_t ucSsEmpCurEnableA = 0;
    std::uint8_t ucSsEmpCurEnableB = 0;
    // Whether the controller's function had its driver when the run last
    // looked (after its firmware restart); empty when never looked at.
    std::optional<bool> driverBoundAtEnd;
    // The driver could not be unbound, so the firmware was not restarted
    // under it: the new firmware runs after the next reboot.
    bool firmwareRestartDeferred = false;
};

// "%02X%02X%02X_%02X_%02X_%02X" of six version bytes.
std::string FormatVersionText(const std::array<std::uint8_t, 6>& bytes);

}  // namespace vlm
