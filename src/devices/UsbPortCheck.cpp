/*
 * Looks for a USB device in use below the controllers of the host table. The walk goes from each
 * host's interface path to its root hubs, then port by port, calling itself for hubs below. Its
 * one result is the presence flag in the shared context, so a branch that cannot be read simply
 * adds nothing.
 */
#include "devices/UsbPortCheck.h"

#include <algorithm>
#include <exception>

namespace vlm {

void CheckUsbDevicesOnHosts(CUtility& utility, UsbTopology& topology) {
    std::size_t count = std::min<std::size_t>(utility.ucHostCount, kMaxHosts);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& path = utility.Hosts[i].strInterfacePath;
        // A host that no interface matched cannot be opened.
        if (path.empty()) continue;
        // The try block is inside the loop, so a failure costs the rest of one host, and a flag
        // already set stays set.
        try {
            ScanHostControllerPorts(utility, topology, path);
        } catch (const std::exception&) {
            // A host that cannot be examined holds no device; go on with the next.
        }
    }
}

void ScanHostControllerPorts(CUtility& utility, UsbTopology& topology, const std::string& interfacePath) {
    auto rootHubs = topology.RootHubs(interfacePath);
    if (!rootHubs) return;
    for (const std::string& rootHub : *rootHubs) {
        auto portCount = topology.HubPortCount(rootHub);
        if (!portCount) continue;
        WalkHubPorts(utility, topology, rootHub, *portCount);
    }
}

void WalkHubPorts(CUtility& utility, UsbTopology& topology, const std::string& hub, std::uint8_t portCount) {
    // The counter is wider than portCount: with 255 ports an 8-bit counter would wrap to 0 and the
    // loop would not end.
    for (unsigned port = 1; port <= portCount; ++port) {
        auto portNumber = static_cast<std::uint8_t>(port);
        auto connection = topology.PortConnection(hub, portNumber);
        // Configuration value 0 means the device is not configured, so it does not count, and a
        // hub in that state is not entered.
        if (!connection || connection->status != UsbConnectionStatus::DeviceConnected ||
            connection->configurationValue == 0) {
            continue;
        }
        if (!connection->isHub) {
            // Keep walking: every port of every host is looked at.
            utility.UsbDevicePresent = 1;
            continue;
        }
        auto childHub = topology.AttachedHub(hub, portNumber);
        // An unreadable child hub skips this port; its siblings are still walked.
        if (!childHub) continue;
        auto childPorts = topology.HubPortCount(*childHub);
        if (!childPorts) continue;
        WalkHubPorts(utility, topology, *childHub, *childPorts);
    }
}

}  // namespace vlm
