#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/RunContext.h"
#include "platform/DeviceManager.h"
#include "platform/PciConfigSpace.h"
#include "ui/UserInterface.h"

namespace vlm {

// Descriptions of the host controllers this tool updates, matched at the start
// of the device description, case as written. The last one is what the
// operating system's own xHCI driver calls the controllers it drives.
inline constexpr std::array<std::string_view, 3> kSupportedXhciDescriptions = {
    "Velmont XHCI Controller",
    "Velmont XHCI 1.0 Controller",
    "USB xHCI Compliant Host Controller",
};

// true when the description begins with a supported description.
bool IsSupportedXhciDescription(std::string_view description);

// The function number taken from a location text: the decimal value of its
// first character when that is a digit, else 0.
std::uint8_t FunctionFromLocationText(std::string_view locationText);

// The PCI address of an interface: bus = low 8 bits of the bus number,
// device = bits 16 to 23 of the address, function from the location text.
// Facts that could not be read count as 0 (or an empty text).
PciAddress DeriveInterfaceAddress(const HostControllerInterface& entry);

// Gives every host record whose PCI address matches a supported host
// controller interface that interface's path and description.
void FindXhciInterfaces(CUtility& utility, DeviceManager& devices, MessageBoxes& boxes);

}  // namespace vlm
