#pragma once

#include <cstdint>
#include <string>

#include "common/RunContext.h"
#include "platform/UsbTopology.h"

namespace vlm {

// Sets UsbDevicePresent when a connected, configured device that is not a hub
// hangs on a port of some host's controller, its root hubs or hubs below them.
// Never clears the flag; every failure counts as "no device".
void CheckUsbDevicesOnHosts(CUtility& utility, UsbTopology& topology);

// Walks every root hub of the host controller with this interface path.
void ScanHostControllerPorts(CUtility& utility, UsbTopology& topology, const std::string& interfacePath);

// Walks ports 1 to portCount of a hub, and hubs below it.
void WalkHubPorts(CUtility& utility, UsbTopology& topology, const std::string& hub, std::uint8_t portCount);

}  // namespace vlm
