/*
 * Walks the USB tree by building sysfs folder names and checking what lies there. RootHubs turns a
 * controller folder into root hub paths; such a path, or one from AttachedHub, is the hub argument
 * of the other queries, which reach a device through PortDeviceFolder. Each public query first
 * checks with IsInsideSysfs that the path it was given resolves to a place below the sysfs root.
 * No tree state is kept between calls, so an answer describes the moment it was read.
 */
#include "platform/linux/SysfsUsbTopology.h"

#include <algorithm>
#include <system_error>

#include "platform/DeviceManager.h"
#include "platform/linux/SysfsDeviceManager.h"
#include "platform/linux/SysfsFiles.h"

namespace vlm {

namespace {

constexpr std::uint8_t kHubDeviceClass = 0x09;

// The bus number of a root hub folder name "usbN".
std::optional<std::uint32_t> RootHubBusNumber(const std::string& name) {
    if (name.size() <= 3 || !name.starts_with("usb")) return std::nullopt;
    return sysfs::ParseDecimal(name.substr(3), 255);
}

// The error_code overload makes a missing or unreadable path plain false instead of an exception.
bool IsDirectory(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

}  // namespace

// The sysfs root is resolved once, here, because IsInsideSysfs compares it with resolved paths;
// the root folder therefore has to exist before construction if links lead to it.
SysfsUsbTopology::SysfsUsbTopology(std::filesystem::path root)
    : root_(root), sysfsRoot_(std::filesystem::path(sysfs::ResolvedPath(root / "sys"))) {}

bool SysfsUsbTopology::IsInsideSysfs(const std::filesystem::path& path) const {
    std::filesystem::path resolved = sysfs::ResolvedPath(path);
    // Compares whole path components, not characters: with the root /sys, /sys/devices matches up
    // to the root's end, while /sys2/devices differs at the first name after "/".
    auto mismatch = std::mismatch(sysfsRoot_.begin(), sysfsRoot_.end(), resolved.begin(), resolved.end());
    return mismatch.first == sysfsRoot_.end();
}

std::optional<std::vector<std::string>> SysfsUsbTopology::RootHubs(const std::string& interfacePath) {
    if (interfacePath.empty()) return std::nullopt;
    std::filesystem::path controller(interfacePath);
    if (!IsDirectory(controller) || !IsInsideSysfs(controller)) return std::nullopt;
    // The walk starts only at a controller of the managed PCI domain, named by
    // its whole address.
    auto address = sysfs::ParsePciFunctionName(std::filesystem::path(sysfs::ResolvedPath(controller)).filename().string());
    // An interface path may be a link, so the address is taken from the resolved folder's name.
    if (!address || address->domain != kManagedPciDomain) return std::nullopt;
    auto names = sysfs::ListNames(controller);
    if (!names) return std::nullopt;
    std::vector<std::pair<std::uint32_t, std::string>> hubs;
    for (const std::string& name : *names) {
        auto bus = RootHubBusNumber(name);
        if (bus && IsDirectory(controller / name)) hubs.emplace_back(*bus, (controller / name).string());
    }
    // Sorts by bus number, because the names come in text order, which puts usb10 before usb2. A
    // controller without root hubs gives an empty list, not nullopt.
    std::sort(hubs.begin(), hubs.end());
    std::vector<std::string> paths;
    for (auto& hub : hubs) paths.push_back(std::move(hub.second));
    return paths;
}

std::optional<std::uint8_t> SysfsUsbTopology::HubPortCount(const std::string& hub) {
    std::filesystem::path folder(hub);
    if (!IsInsideSysfs(folder)) return std::nullopt;
    auto text = sysfs::ReadText(folder / "maxchild");
    if (!text) return std::nullopt;
    // The limit of 255 makes the narrowing to eight bits below lossless.
    auto count = sysfs::ParseDecimal(*text, 255);
    if (!count) return std::nullopt;
    return static_cast<std::uint8_t>(*count);
}

// Only builds the path; callers check that it exists. Port 1 of .../usb2 gives .../usb2/2-1, and
// port 4 of that hub gives .../usb2/2-1/2-1.4. A folder named neither usbN nor with a dash is not
// taken for a hub.
std::optional<std::filesystem::path> SysfsUsbTopology::PortDeviceFolder(const std::string& hub,
                                                                          std::uint8_t port) const {
    std::filesystem::path folder(hub);
    std::string hubName = folder.filename().string();
    std::string child;
    if (auto bus = RootHubBusNumber(hubName)) {
        child = std::to_string(*bus) + "-" + std::to_string(port);
    } else if (hubName.find('-') != std::string::npos) {
        child = hubName + "." + std::to_string(port);
    } else {
        return std::nullopt;
    }
    return folder / child;
}

std::optional<UsbPortConnection> SysfsUsbTopology::PortConnection(const std::string& hub, std::uint8_t port) {
    if (!IsInsideSysfs(hub)) return std::nullopt;
    auto device = PortDeviceFolder(hub, port);
    if (!device) return std::nullopt;
    // No folder means nothing is plugged in, which is a valid answer; nullopt is kept for a port
    // that could not be read.
    if (!IsDirectory(*device)) return UsbPortConnection{};
    auto configuration = sysfs::ReadText(*device / "bConfigurationValue");
    auto deviceClass = sysfs::ReadText(*device / "bDeviceClass");
    if (!configuration || !deviceClass) return std::nullopt;
    // The class file holds hexadecimal text, while the configuration value below is decimal.
    auto classValue = sysfs::ParseHex(*deviceClass, 0xFF);
    if (!classValue) return std::nullopt;
    std::uint32_t configurationValue = 0;
    // An empty value is how an unconfigured device reads, so it stays 0 and is not a parse
    // failure.
    if (!configuration->empty()) {
        auto value = sysfs::ParseDecimal(*configuration, 255);
        if (!value) return std::nullopt;
        configurationValue = *value;
    }
    UsbPortConnection connection;
    connection.status = UsbConnectionStatus::DeviceConnected;
    connection.configurationValue = static_cast<std::uint8_t>(configurationValue);
    connection.isHub = *classValue == kHubDeviceClass;
    return connection;
}

// Returns the folder of whatever device is on the port without looking at its class; isHub from
// PortConnection tells whether it is a hub.
std::optional<std::string> SysfsUsbTopology::AttachedHub(const std::string& hub, std::uint8_t port) {
    if (!IsInsideSysfs(hub)) return std::nullopt;
    auto device = PortDeviceFolder(hub, port);
    if (!device || !IsDirectory(*device)) return std::nullopt;
    return device->string();
}

std::optional<UsbDeviceFacts> SysfsUsbTopology::DeviceFacts(const std::string& hub, std::uint8_t port) {
    if (!IsInsideSysfs(hub)) return std::nullopt;
    auto device = PortDeviceFolder(hub, port);
    if (!device || !IsDirectory(*device)) return std::nullopt;
    UsbDeviceFacts facts;
    // A device need not provide these strings, so a missing file gives an empty text and the other
    // facts are still returned.
    facts.product = sysfs::ReadText(*device / "product").value_or(std::string());
    facts.serial = sysfs::ReadText(*device / "serial").value_or(std::string());
    // Passes root_ and not the sysfs root, since the mount list lies under proc; the folder has to
    // be resolved for the comparison with block device paths.
    facts.mounts = MountedStorageBelowFolder(root_, sysfs::ResolvedPath(*device));
    return facts;
}

}  // namespace vlm
