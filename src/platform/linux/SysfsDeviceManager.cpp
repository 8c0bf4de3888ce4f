#include "platform/linux/SysfsDeviceManager.h"

// libpci's header has no C++ linkage block of its own.
extern "C" {
#include <pci/pci.h>
}

#include <cstdlib>
#include <memory>

#include "platform/PciNaming.h"
#include "platform/linux/SysfsFiles.h"

namespace vlm {

namespace {

void IgnoreLibpciMessage(char*, ...) {}

// libpci calls this only when it cannot allocate memory; it must not return.
__attribute__((noreturn)) void LibpciFatal(char*, ...) { std::abort(); }

struct LibpciAccessDeleter {
    void operator()(pci_access* access) const { pci_cleanup(access); }
};

bool IsUsbBusFolderName(const std::string& name) {
    return name.size() > 3 && name.starts_with("usb") && sysfs::ParseDecimal(name.substr(3), 255).has_value();
}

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

}  // namespace

std::string LookUpPciDeviceName(std::uint16_t vendorId, std::uint16_t deviceId) {
    std::unique_ptr<pci_access, LibpciAccessDeleter> access(pci_alloc());
    if (!access) return {};
    access->warning = IgnoreLibpciMessage;
    access->debug = IgnoreLibpciMessage;
    access->error = LibpciFatal;
    char name[256];
    const char* found = pci_lookup_name(access.get(), name, sizeof name,
                                        PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_NUMBERS, int{vendorId},
                                        int{deviceId});
    return found ? std::string(found) : std::string();
}

SysfsDeviceManager::SysfsDeviceManager(std::filesystem::path root, PciDeviceNameLookup lookUpName)
    : root_(std::move(root)), lookUpName_(std::move(lookUpName)) {}

std::filesystem::path SysfsDeviceManager::PciDevicesFolder() const { return root_ / "sys/bus/pci/devices"; }

std::string SysfsDeviceManager::DescriptionOf(const std::filesystem::path& function) const {
    if (sysfs::LinkTargetName(function / "driver") == "xhci_hcd") return kKernelXhciDescription;
    auto vendor = ReadId(function / "vendor");
    auto device = ReadId(function / "device");
    if (!vendor || !device || !lookUpName_) return {};
    return lookUpName_(*vendor, *device);
}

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
    return sysfs::WriteText(root_ / "sys/bus/pci/drivers_probe", node.name);
}

bool SysfsDeviceManager::ReenumerateDeviceTree() { return sysfs::WriteText(root_ / "sys/bus/pci/rescan", "1"); }

}  // namespace vlm
