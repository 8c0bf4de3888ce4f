#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vlm {

// The names the device manager gives PCI functions, shared by the real and the
// emulated device manager so both present the same facts.

// "PCI\VEN_vvvv&DEV_dddd", then "&SUBSYS_ssssvvvv" (subsystem device, then
// subsystem vendor) and "&REV_rr" when known. Hex digits in upper case.
std::string FormatPciHardwareId(std::uint16_t vendorId, std::uint16_t deviceId,
                                std::optional<std::uint16_t> subsystemVendorId = std::nullopt,
                                std::optional<std::uint16_t> subsystemDeviceId = std::nullopt,
                                std::optional<std::uint8_t> revision = std::nullopt);

// The location text of a PCI function. It begins with the function number, so
// that a reader taking the function from the text's first character gets it
// right: "2 on PCI bus 3, device 0" is function 2 of bus 3, device 0.
std::string FormatPciLocationText(std::uint8_t bus, std::uint8_t device, std::uint8_t function);

// The name Linux gives a PCI function, as lspci and the tool's messages write
// it: "0000:03:00.0" (hexadecimal); without a domain, the managed one (0000).
std::string FormatPciFunctionName(std::uint16_t domain, std::uint8_t bus, std::uint8_t device,
                                  std::uint8_t function);
std::string FormatPciFunctionName(std::uint8_t bus, std::uint8_t device, std::uint8_t function);

// The address value of a PCI function: device number in the high 16 bits,
// function number in the low 16 bits.
constexpr std::uint32_t PciAddressValue(std::uint8_t device, std::uint8_t function) {
    return (std::uint32_t{device} << 16) | function;
}

}  // namespace vlm
