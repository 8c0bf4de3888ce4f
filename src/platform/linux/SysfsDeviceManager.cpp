/*
 * Lists PCI functions, changes which driver holds them, and finds and flushes the file systems
 * mounted on storage behind them, all through sysfs and proc files below root_. The name
 * ListPciDevices puts in a node comes back into the methods that take a node, which check it
 * before building a path from it or writing it to the kernel. MountedStorageBelow matches the
 * mount table against a function's resolved sysfs folder, and its result is what FlushFileSystems
 * takes. Name lookup and flushing are functions handed to the constructor.
 */
#include "platform/linux/SysfsDeviceManager.h"

// libpci's header has no C++ linkage block of its own.
extern "C" {
#include <pci/pci.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "platform/PciNaming.h"
#include "platform/linux/SysfsFiles.h"

namespace vlm {

namespace {

// Replaces libpci's own warning and debug output, which would otherwise mix with the tool's
// console text.
void IgnoreLibpciMessage(char*, ...) {}

// libpci calls this only when it cannot allocate memory; it must not return.
__attribute__((noreturn)) void LibpciFatal(char*, ...) { std::abort(); }

struct LibpciAccessDeleter {
    void operator()(pci_access* access) const { pci_cleanup(access); }
};

// "usb3" passes; "usb" is too short, and "usbmon" has no number after the prefix.
bool IsUsbBusFolderName(const std::string& name) {
    return name.size() > 3 && name.starts_with("usb") && sysfs::ParseDecimal(name.substr(3), 255).has_value();
}

// The kernel makes the usbN folder right below the PCI function when a host controller driver
// registers its bus, so a function without such a driver gives false. So does a folder that cannot
// be listed.
bool HasUsbRootHub(const std::filesystem::path& function) {
    auto names = sysfs::ListNames(function);
    if (!names) return false;
    for (const std::string& name : *names) {
        std::error_code error;
        if (IsUsbBusFolderName(name) && std::filesystem::is_directory(function / name, error)) return true;
    }
    return false;
}

std::optional<std::uint16_t> ReadId(const std::filesystem::path& file) {
    auto text = sysfs::ReadText(file);
    if (!text) return std::nullopt;
    auto value = sysfs::ParseHex(*text, 0xFFFF);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// Vendor and device are required, and the result is empty without them. The revision and the
// subsystem ids are optional and are passed on as missing when they cannot be read.
std::string HardwareIdOf(const std::filesystem::path& function) {
    auto vendor = ReadId(function / "vendor");
    auto device = ReadId(function / "device");
    if (!vendor || !device) return {};
    std::optional<std::uint8_t> revision;
    if (auto text = sysfs::ReadText(function / "revision")) {
        if (auto value = sysfs::ParseHex(*text, 0xFF)) revision = static_cast<std::uint8_t>(*value);
    }
    return FormatPciHardwareId(*vendor, *device, ReadId(function / "subsystem_vendor"),
                               ReadId(function / "subsystem_device"), revision);
}

// A device node's name must be a plain name inside the PCI devices folder.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Only a function of the managed PCI domain is ever unbound or probed.
bool IsManagedFunctionName(const std::string& name) {
    auto address = sysfs::ParsePciFunctionName(name);
    return address && address->domain == kManagedPciDomain;
}

// A mount point as mountinfo writes it: space, tab, newline and backslash as
// three octal digits after a backslash.
std::string UnescapeMountField(const std::string& field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // "/media/my\040stick" becomes "/media/my stick": octal 040 is 32, a space. The i += 3 and
        // the loop's own step together pass the four characters. A backslash without three octal
        // digits after it is kept as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                text.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        text.push_back(field[i]);
    }
    return text;
}

struct MountLine {
    std::string majorMinor;
    std::string mountPoint;
    std::string source;
};

// "36 35 8:17 / /media/stick rw,nosuid shared:1 - vfat /dev/sdb1 rw": the
// device number is the third field, the mount point the fifth, the source the
// second after the lone "-".
std::optional<MountLine> ParseMountLine(const std::string& line) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) parts.push_back(part);
    auto separator = std::find(parts.begin(), parts.end(), "-");
    // In the example above the "-" is at index 7 and four parts run from it to the end, so
    // separator + 2 is /dev/sdb1. Optional fields such as shared:1 may be absent, which puts the
    // "-" at index 6, the lowest accepted.
    if (parts.size() < 5 || separator == parts.end() || separator - parts.begin() < 6 || parts.end() - separator < 3)
        return std::nullopt;
    // Unescaping comes after the split, so a space inside a mount point cannot shift the fields.
    return MountLine{parts[2], UnescapeMountField(parts[4]), UnescapeMountField(*(separator + 2))};
}

// Compares whole path components: /a/bc is not below /a/b, and a folder is not below itself.
// Nothing is resolved here, so both paths must already be free of links and "..".
bool IsBelow(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto mismatch = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return mismatch.first == folder.end() && mismatch.second != path.end();
}

}  // namespace

bool SyncFileSystem(const std::filesystem::path& mountPoint) {
    // A mount point can be a file as well as a folder; O_NONBLOCK keeps the open from waiting on a
    // FIFO, and O_NOCTTY from taking a controlling terminal.
    int fd = ::open(mountPoint.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Not reachable from here: every file system is flushed instead.
        ::sync();
        // sync() has no result to pass on.
        return true;
    }
    // syncfs flushes just the file system that holds the opened path.
    bool flushed = ::syncfs(fd) == 0;
    ::close(fd);
    return flushed;
}

std::string LookUpPciDeviceName(std::uint16_t vendorId, std::uint16_t deviceId) {
    // There is no pci_init: looking up a name needs libpci's id list, not access to the bus.
    std::unique_ptr<pci_access, LibpciAccessDeleter> access(pci_alloc());
    if (!access) return {};
    access->warning = IgnoreLibpciMessage;
    access->debug = IgnoreLibpciMessage;
    access->error = LibpciFatal;
    char name[256];
    // PCI_LOOKUP_NO_NUMBERS makes an unknown id give null instead of its hex digits, which becomes
    // an empty string here. A found name may lie in the local buffer, so it is copied before
    // returning.
    const char* found = pci_lookup_name(access.get(), name, sizeof name,
                                        PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_NUMBERS, int{vendorId},
                                        int{deviceId});
    return found ? std::string(found) : std::string();
}

SysfsDeviceManager::SysfsDeviceManager(std::filesystem::path root, PciDeviceNameLookup lookUpName,
                                       FileSystemFlusher flush)
    : root_(std::move(root)), lookUpName_(std::move(lookUpName)), flush_(std::move(flush)) {}

std::filesystem::path SysfsDeviceManager::PciDevicesFolder() const { return root_ / "sys/bus/pci/devices"; }

// The driver decides first: a function bound to xhci_hcd gets the fixed description whatever its
// ids are. Otherwise the ids go to the lookup, and the text is empty when an id cannot be read or
// no lookup was given.
std::string SysfsDeviceManager::DescriptionOf(const std::filesystem::path& function) const {
    if (sysfs::LinkTargetName(function / "driver") == "xhci_hcd") return kKernelXhciDescription;
    auto vendor = ReadId(function / "vendor");
    auto device = ReadId(function / "device");
    if (!vendor || !device || !lookUpName_) return {};
    return lookUpName_(*vendor, *device);
}

// Needs both the xHCI class code and a root hub, so a controller whose driver is unbound drops out
// of this list while ListPciDevices still has it.
std::vector<HostControllerInterface> SysfsDeviceManager::ListHostControllerInterfaces() {
    std::vector<HostControllerInterface> interfaces;
    auto names = sysfs::ListNames(PciDevicesFolder());
    if (!names) return interfaces;
    for (const std::string& name : *names) {
        std::filesystem::path function = PciDevicesFolder() / name;
        auto classText = sysfs::ReadText(function / "class");
        if (!classText || sysfs::ParseHex(*classText) != kXhciClassCode) continue;
        if (!HasUsbRootHub(function)) continue;
        HostControllerInterface entry;
        entry.interfacePath = sysfs::ResolvedPath(function);
        entry.deviceDescription = DescriptionOf(function);
        // A name that does not parse leaves the location fields at their defaults; the entry is
        // listed all the same.
        if (auto address = sysfs::ParsePciFunctionName(name)) {
            entry.domain = address->domain;
            entry.locationText = FormatPciLocationText(address->bus, address->device, address->function);
            entry.busNumber = address->bus;
            entry.address = PciAddressValue(address->device, address->function);
        }
        interfaces.push_back(std::move(entry));
    }
    return interfaces;
}

// nullopt means the devices folder could not be read, an empty list that it holds no entries. A
// function with unreadable ids stays in the list with an empty hardwareId.
std::optional<std::vector<PciDeviceNode>> SysfsDeviceManager::ListPciDevices() {
    auto names = sysfs::ListNames(PciDevicesFolder());
    if (!names) return std::nullopt;
    std::vector<PciDeviceNode> nodes;
    for (const std::string& name : *names) {
        PciDeviceNode node;
        node.name = name;
        node.hardwareId = HardwareIdOf(PciDevicesFolder() / name);
        if (auto address = sysfs::ParsePciFunctionName(name)) {
            node.domain = address->domain;
            node.busNumber = address->bus;
            node.address = PciAddressValue(address->device, address->function);
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

bool SysfsDeviceManager::ChangeDeviceState(const PciDeviceNode& node, DeviceStateChange change) {
    if (!IsPlainName(node.name) || !IsManagedFunctionName(node.name)) return false;
    if (change == DeviceStateChange::Disable) {
        // A function without a driver has nothing to unbind: the write fails.
        return sysfs::WriteText(PciDevicesFolder() / node.name / "driver/unbind", node.name);
    }
    // Here the kernel picks the driver, whereas BindDriver names one. BoundDriver tells afterwards
    // which driver, if any, took the function.
    return sysfs::WriteText(root_ / "sys/bus/pci/drivers_probe", node.name);
}

// Tells three cases apart: nullopt for a refused name or a function that is not there, an empty
// string for a function without a driver, otherwise the name the driver link points to.
std::optional<std::string> SysfsDeviceManager::BoundDriver(const PciDeviceNode& node) {
    if (!IsPlainName(node.name) || !IsManagedFunctionName(node.name)) return std::nullopt;
    const std::filesystem::path function = PciDevicesFolder() / node.name;
    std::error_code error;
    if (!std::filesystem::is_directory(function, error)) return std::nullopt;
    // No link: the function has no driver.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(function / "driver", error)))
        return std::string();
    return sysfs::LinkTargetName(function / "driver");
}

// driver becomes a folder name in the path, so it is checked as well. The kernel refuses the bind
// while another driver holds the function, so that one must be unbound first.
bool SysfsDeviceManager::BindDriver(const PciDeviceNode& node, const std::string& driver) {
    if (!IsPlainName(node.name) || !IsManagedFunctionName(node.name) || !IsPlainName(driver)) return false;
    return sysfs::WriteText(root_ / "sys/bus/pci/drivers" / driver / "bind", node.name);
}

std::vector<MountedStorage> SysfsDeviceManager::MountedStorageBelow(const PciDeviceNode& node) {
    std::vector<MountedStorage> storage;
    if (!IsPlainName(node.name) || !IsManagedFunctionName(node.name)) return storage;
    std::error_code error;
    // The entries of the devices folder are links into the device tree. Block devices are resolved
    // into the same tree, and only resolved paths can be compared by IsBelow.
    const std::filesystem::path function = std::filesystem::canonical(PciDevicesFolder() / node.name, error);
    if (error) return storage;
    return MountedStorageBelowFolder(root_, function);
}

std::vector<MountedStorage> MountedStorageBelowFolder(const std::filesystem::path& root,
                                                      const std::filesystem::path& folder) {
    std::vector<MountedStorage> storage;
    auto table = sysfs::ReadBytes(root / "proc/self/mountinfo", 4 * 1024 * 1024);
    if (!table) return storage;
    std::error_code error;
    std::istringstream lines(std::string(table->begin(), table->end()));
    for (std::string line; std::getline(lines, line);) {
        auto mount = ParseMountLine(line);
        // The device number becomes one component of the path below, so a line with a slash in it
        // is dropped.
        if (!mount || mount->majorMinor.find('/') != std::string::npos) continue;
        // For "8:17" this follows sys/dev/block/8:17 to the partition's folder in the device tree,
        // which lies below the controller it hangs on. File systems without a block device, such
        // as proc or tmpfs, have no entry there; the error skips them.
        std::filesystem::path block = std::filesystem::canonical(root / "sys/dev/block" / mount->majorMinor, error);
        if (error || !IsBelow(block, folder)) continue;
        // The source need not be a device path; the block folder's name, such as sdb1, then stands
        // in.
        std::string device = mount->source.starts_with("/dev/") ? mount->source : block.filename().string();
        storage.push_back(MountedStorage{device, mount->mountPoint});
    }
    return storage;
}

bool SysfsDeviceManager::FlushFileSystems(const std::vector<MountedStorage>& storage) {
    bool all = true;
    // relative_path drops the leading slash: joining an absolute path with / would replace root_
    // instead of extending it.
    for (const MountedStorage& mounted : storage) {
        // Mount points are seen from the root folder, as the mount table is.
        std::filesystem::path at = root_ / std::filesystem::path(mounted.mountPoint).relative_path();
        // The flush stands left of "&& all", so a failure does not keep the later file systems
        // from being flushed. Without a flush function the result is false unless the list is
        // empty.
        all = (flush_ && flush_(at)) && all;
    }
    return all;
}

// The kernel scans its PCI buses again and adds functions it does not know yet.
bool SysfsDeviceManager::ReenumerateDeviceTree() { return sysfs::WriteText(root_ / "sys/bus/pci/rescan", "1"); }

}  // namespace vlm
