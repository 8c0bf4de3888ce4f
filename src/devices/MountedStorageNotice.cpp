/*
 * Finds mounted storage that will vanish when the controllers in the host table restart, and tells
 * the user once. The PCI node list is filtered down to nodes that sit at a host record's address,
 * the mounts below those nodes are gathered, and the result becomes one message box. Any standard
 * exception on the way is swallowed, because the notice is optional.
 */
#include "devices/MountedStorageNotice.h"

#include <algorithm>
#include <exception>

#include "platform/PciNaming.h"

namespace vlm {

namespace {

// The node of a host's controller: its whole address, in the managed domain.
bool IsHostNode(const PciDeviceNode& node, const HostInfo& host) {
    // Bus and address are optional values: an unread one compares unequal to any number, so such a
    // node matches no host.
    return node.domain == kManagedPciDomain && node.busNumber == host.ucBus &&
           node.address == PciAddressValue(host.ucDevice, host.ucFunction);
}

}  // namespace

std::vector<MountedStorage> MountedStorageOnHosts(const CUtility& utility, DeviceManager& devices) {
    std::vector<MountedStorage> storage;
    auto nodes = devices.ListPciDevices();
    if (!nodes) return storage;
    const std::size_t count = std::min<std::size_t>(utility.ucHostCount, kMaxHosts);
    // Nodes form the outer loop, so two host records with the same address do not list a mount
    // twice.
    for (const PciDeviceNode& node : *nodes) {
        bool onHost = std::any_of(utility.Hosts.begin(), utility.Hosts.begin() + static_cast<std::ptrdiff_t>(count),
                                  [&node](const HostInfo& host) { return IsHostNode(node, host); });
        if (!onHost) continue;
        for (MountedStorage& mounted : devices.MountedStorageBelow(node)) storage.push_back(std::move(mounted));
    }
    return storage;
}

std::string MountedStorageNoticeText(const std::vector<MountedStorage>& storage) {
    std::string list;
    for (const MountedStorage& mounted : storage) {
        if (!list.empty()) list += ", ";
        list += mounted.device + " on " + mounted.mountPoint;
    }
    return "Mounted USB storage on a controller to be updated goes away while the controller restarts: " + list +
           ". Its data is written out first; unmount it before updating to be safe.";
}

void ShowMountedStorageNotice(const CUtility& utility, DeviceManager& devices, MessageBoxes& boxes, bool silent) {
    try {
        std::vector<MountedStorage> storage = MountedStorageOnHosts(utility, devices);
        // Nothing mounted means no box, so the text is not built with an empty list.
        if (storage.empty() || silent) return;
        boxes.ShowBox(ApplicationBox(MountedStorageNoticeText(storage)));
    } catch (const std::exception&) {
        // A notice that cannot be made does not stop the run.
    }
}

}  // namespace vlm
