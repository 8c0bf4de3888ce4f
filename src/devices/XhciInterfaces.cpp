#include "devices/XhciInterfaces.h"

#include <algorithm>
#include <exception>
#include <new>

namespace vlm {

bool IsSupportedXhciDescription(std::string_view description) {
    return std::any_of(kSupportedXhciDescriptions.begin(), kSupportedXhciDescriptions.end(),
                       [description](std::string_view supported) { return description.starts_with(supported); });
}

std::uint8_t FunctionFromLocationText(std::string_view locationText) {
    if (locationText.empty()) return 0;
    char first = locationText.front();
    return first >= '0' && first <= '9' ? static_cast<std::uint8_t>(first - '0') : 0;
}

PciAddress DeriveInterfaceAddress(const HostControllerInterface& entry) {
    PciAddress address;
    address.bus = static_cast<std::uint8_t>(entry.busNumber.value_or(0) & 0xFF);
    address.device = static_cast<std::uint8_t>((entry.address.value_or(0) >> 16) & 0xFF);
    address.function = FunctionFromLocationText(entry.locationText.value_or(std::string()));
    return address;
}

namespace {

// Every matching record gets the interface, not only the first.
void StoreInMatchingHosts(CUtility& utility, PciAddress address, const std::string& path,
                          const std::string& description) {
    std::size_t count = std::min<std::size_t>(utility.ucHostCount, kMaxHosts);
    for (std::size_t i = 0; i < count; ++i) {
        HostInfo& host = utility.Hosts[i];
        if (host.ucBus == address.bus && host.ucDevice == address.device && host.ucFunction == address.function) {
            host.strInterfacePath = path;
            host.strDeviceDesc = description;
        }
    }
}

}  // namespace

void FindXhciInterfaces(CUtility& utility, DeviceManager& devices, MessageBoxes& boxes) {
    try {
        for (const HostControllerInterface& entry : devices.ListHostControllerInterfaces()) {
            // An interface whose path or description cannot be read ends the walk.
            if (!entry.interfacePath || !entry.deviceDescription) return;
            if (!IsSupportedXhciDescription(*entry.deviceDescription)) continue;
            // Bus, device and function repeat in every PCI domain: only the
            // managed domain holds the controllers of the host records.
            if (entry.domain != kManagedPciDomain) continue;
            StoreInMatchingHosts(utility, DeriveInterfaceAddress(entry), *entry.interfacePath,
                                 *entry.deviceDescription);
        }
    } catch (const std::bad_alloc&) {
        // Shown whatever the run options say: the run goes on without interfaces.
        boxes.ShowBox(ApplicationBox("Insufficient memory."));
    } catch (const std::exception&) {
        // Any other failure ends the walk quietly; records already set keep their values.
    }
}

}  // namespace vlm
