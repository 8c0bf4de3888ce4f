/*
 * Builds the texts that name a PCI function, each formatted into a local buffer wide enough for
 * its largest values and returned as a string, with no shared state.
 */
#include "platform/PciNaming.h"

#include <cstdio>

namespace vlm {

std::string FormatPciHardwareId(std::uint16_t vendorId, std::uint16_t deviceId,
                                std::optional<std::uint16_t> subsystemVendorId,
                                std::optional<std::uint16_t> subsystemDeviceId, std::optional<std::uint8_t> revision) {
    char text[64];
    std::snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X", unsigned{vendorId}, unsigned{deviceId});
    std::string id = text;
    // Both subsystem halves are needed, so a lone one is left out. Device 0x0002 with vendor
    // 0x7E4D gives "&SUBSYS_00027E4D".
    if (subsystemVendorId && subsystemDeviceId) {
        std::snprintf(text, sizeof text, "&SUBSYS_%04X%04X", unsigned{*subsystemDeviceId},
                      unsigned{*subsystemVendorId});
        id += text;
    }
    if (revision) {
        std::snprintf(text, sizeof text, "&REV_%02X", unsigned{*revision});
        id += text;
    }
    return id;
}

std::string FormatPciLocationText(std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
    char text[64];
    std::snprintf(text, sizeof text, "%u on PCI bus %u, device %u", unsigned{function}, unsigned{bus},
                  unsigned{device});
    return text;
}

std::string FormatPciFunctionName(std::uint16_t domain, std::uint8_t bus, std::uint8_t device,
                                  std::uint8_t function) {
    char text[32];
    // Bus and device are hexadecimal here but decimal in the location text: bus 26 is "1a" in this
    // name and "26" there. A function number from 0 to 7 stays one digit.
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", unsigned{domain}, unsigned{bus}, unsigned{device},
                  unsigned{function});
    return text;
}

std::string FormatPciFunctionName(std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
    return FormatPciFunctionName(0, bus, device, function);
}

}  // namespace vlm
