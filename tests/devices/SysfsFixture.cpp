/*
 * Builds a fake sysfs and proc tree from plain folders, files and symbolic links, so that code
 * which reads sysfs can run against a temporary root. The constructor lays out the PCI bus
 * skeleton, AddPciFunction puts a function folder into it, and AddRootHub and AddUsbDevice build
 * downwards from the folder the previous call returned. AddUsbTree drives those two from an
 * emulated tree. Nothing here reacts to a write as a kernel would: a control file just keeps its
 * text until a test reads it back.
 */
#include "SysfsFixture.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vlm::test {

namespace fs = std::filesystem;

SysfsFixture::SysfsFixture(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_ / "sys/devices/pci0000:00");
    fs::create_directories(root_ / "sys/bus/pci/devices");
    fs::create_directories(root_ / "sys/bus/pci/drivers");
    // Both control files exist, empty, from the start, so a test can tell an untouched file from a
    // written one.
    WriteFile(root_ / "sys/bus/pci/drivers_probe", "");
    WriteFile(root_ / "sys/bus/pci/rescan", "");
}

namespace {

// The targets are texts such as pid:[4026531836] that name no file, so the links dangle and can be
// read but not followed. create_symlink throws if the link is already there.
void LinkNamespaces(const fs::path& process, const ProcessNamespaces& namespaces) {
    fs::create_directories(process / "ns");
    if (!namespaces.pid.empty()) fs::create_symlink(namespaces.pid, process / "ns/pid");
    if (!namespaces.mounts.empty()) fs::create_symlink(namespaces.mounts, process / "ns/mnt");
}

}  // namespace

std::filesystem::path SysfsFixture::AddProcess(const std::string& pid, const std::string& executable,
                                              std::optional<unsigned> effectiveUser,
                                              const ProcessNamespaces& namespaces) const {
    const std::filesystem::path process = root_ / "proc" / pid;
    std::filesystem::create_directories(process);
    if (!executable.empty()) std::filesystem::create_symlink(executable, process / "exe");
    const std::string real = std::to_string(::getuid());
    const std::string effective = std::to_string(effectiveUser.value_or(::geteuid()));
    // The four Uid fields are real, effective, saved and filesystem user. With real user 1000 and
    // effectiveUser 0 the line reads 1000, 0, 0, 0, so only the first field shows who started the
    // process.
    WriteFile(process / "status", "Name:\tx\nUid:\t" + real + "\t" + effective + "\t" + effective + "\t" + effective + "\n");
    LinkNamespaces(process, namespaces);
    return process;
}

void SysfsFixture::SetOwnNamespaces(const ProcessNamespaces& namespaces) const {
    // The old links have to go first, or creating them again would throw. An absent folder is no
    // error for remove_all.
    fs::remove_all(root_ / "proc/self/ns");
    LinkNamespaces(root_ / "proc/self", namespaces);
}

void SysfsFixture::WriteFile(const fs::path& file, const std::string& content) const {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened reads as an empty string, so a caller that must tell absent from
// empty has to test for existence itself.
std::string SysfsFixture::ReadFile(const fs::path& file) const {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path SysfsFixture::AddPciFunction(const std::string& name, std::uint32_t classCode, std::uint16_t vendorId,
                                      std::uint16_t deviceId, const std::string& driver) {
    // Each PCI domain has its own host bridge folder, as the kernel lays it out.
    const std::string bridge = "pci" + name.substr(0, 4) + ":00";
    // The first four characters of the name must be the domain: 0001:03:00.0 lands in pci0001:00.
    fs::path function = root_ / "sys/devices" / bridge / name;
    fs::create_directories(function);
    char text[32];
    std::snprintf(text, sizeof text, "0x%06x\n", classCode);
    WriteFile(function / "class", text);
    std::snprintf(text, sizeof text, "0x%04x\n", unsigned{vendorId});
    WriteFile(function / "vendor", text);
    std::snprintf(text, sizeof text, "0x%04x\n", unsigned{deviceId});
    WriteFile(function / "device", text);
    WriteFile(function / "subsystem_vendor", "0x1234\n");
    WriteFile(function / "subsystem_device", "0x5678\n");
    WriteFile(function / "revision", "0x01\n");
    // The link is relative, so it holds wherever the root lies: three steps up from
    // sys/bus/pci/devices is sys.
    fs::create_symlink("../../../devices/" + bridge + "/" + name, root_ / "sys/bus/pci/devices" / name);
    if (!driver.empty()) {
        fs::path driverFolder = root_ / "sys/bus/pci/drivers" / driver;
        // Functions may share a driver, and a name already written to its unbind file must survive
        // the next function being added.
        if (!fs::exists(driverFolder / "unbind")) WriteFile(driverFolder / "unbind", "");
        fs::create_symlink("../../../bus/pci/drivers/" + driver, function / "driver");
    }
    return function;
}

fs::path SysfsFixture::AddRootHub(const fs::path& function, unsigned busNumber, unsigned ports) {
    fs::path hub = function / ("usb" + std::to_string(busNumber));
    fs::create_directories(hub / (std::to_string(busNumber) + "-0:1.0"));
    WriteFile(hub / "maxchild", std::to_string(ports) + "\n");
    WriteFile(hub / "bDeviceClass", "09\n");
    WriteFile(hub / "bConfigurationValue", "1\n");
    return hub;
}

fs::path SysfsFixture::AddUsbDevice(const fs::path& hub, unsigned port, unsigned deviceClass,
                                    const std::string& configuration, unsigned ports) {
    std::string hubName = hub.filename().string();
    // Below a root hub the bus number leads, below another hub its whole name does: port 2 of usb1
    // is 1-2, and port 3 of that hub is 1-2.3.
    std::string name = hubName.starts_with("usb") ? hubName.substr(3) + "-" + std::to_string(port)
                                                  : hubName + "." + std::to_string(port);
    fs::path device = hub / name;
    fs::create_directories(device);
    char text[16];
    std::snprintf(text, sizeof text, "%02x\n", deviceClass);
    WriteFile(device / "bDeviceClass", text);
    WriteFile(device / "bConfigurationValue", configuration + "\n");
    WriteFile(device / "maxchild", std::to_string(ports) + "\n");
    return device;
}

// Skipping a device that is not connected also skips everything below it. A configurationValue of
// 0 is written as an empty line, the sign of an unconfigured device.
void SysfsFixture::AddUsbDevices(const fs::path& hub, const std::vector<EmulatedUsbDevice>& devices) {
    for (const EmulatedUsbDevice& device : devices) {
        if (device.status != UsbConnectionStatus::DeviceConnected) continue;
        fs::path folder = AddUsbDevice(hub, device.port, device.isHub ? 0x09 : 0x00,
                                       device.configurationValue ? std::to_string(device.configurationValue) : "",
                                       device.portCount);
        AddUsbDevices(folder, device.devices);
    }
}

void SysfsFixture::AddUsbTree(const fs::path& function, const std::vector<EmulatedUsbRootHub>& rootHubs,
                              unsigned firstBusNumber) {
    unsigned bus = firstBusNumber;
    for (const EmulatedUsbRootHub& rootHub : rootHubs) {
        // Root hubs take consecutive bus numbers: two of them from 1 on become usb1 and usb2.
        AddUsbDevices(AddRootHub(function, bus++, rootHub.portCount), rootHub.devices);
    }
}

}  // namespace vlm::test
