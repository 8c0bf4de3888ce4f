#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/emulated/DeviceServicesScenario.h"

namespace vlm::test {

// The links proc/<pid>/ns/pid and ns/mnt name, the machine's unless told;
// an empty one is not there.
struct ProcessNamespaces {
    std::string pid = "pid:[4026531836]";
    std::string mounts = "mnt:[4026531841]";
};

// Builds a sysfs-shaped tree below a root folder, as the kernel lays it out:
// PCI functions under sys/devices/pci<domain>:00 with links in sys/bus/pci/devices,
// drivers under sys/bus/pci/drivers, USB root hubs usbN and devices N-P, N-P.Q
// inside their parents' folders.
class SysfsFixture {
public:
    explicit SysfsFixture(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // A PCI function "dddd:bb:dd.f"; driver empty for an unbound one.
    std::filesystem::path AddPciFunction(const std::string& name, std::uint32_t classCode, std::uint16_t vendorId,
                                         std::uint16_t deviceId, const std::string& driver = {});
    std::filesystem::path AddRootHub(const std::filesystem::path& function, unsigned busNumber, unsigned ports);
    // A device on a port of a hub folder; configuration "" means not configured.
    std::filesystem::path AddUsbDevice(const std::filesystem::path& hub, unsigned port, unsigned deviceClass,
                                       const std::string& configuration, unsigned ports = 0);
    // The root hubs of an emulated USB tree, as sysfs shows them; devices that
    // are not connected do not appear.
    void AddUsbTree(const std::filesystem::path& function, const std::vector<EmulatedUsbRootHub>& rootHubs,
                    unsigned firstBusNumber);

    // proc/<pid> of a process named by its executable link (empty: none);
    // its status says it runs under that effective user (none: this test's),
    // its links that it runs in those namespaces (none: the machine's).
    std::filesystem::path AddProcess(const std::string& pid, const std::string& executable,
                                     std::optional<unsigned> effectiveUser = std::nullopt,
                                     const ProcessNamespaces& namespaces = {}) const;
    // proc/self/ns: the namespaces of the process that reads the tree.
    void SetOwnNamespaces(const ProcessNamespaces& namespaces = {}) const;

    void WriteFile(const std::filesystem::path& file, const std::string& content) const;
    std::string ReadFile(const std::filesystem::path& file) const;

private:
    void AddUsbDevices(const std::filesystem::path& hub, const std::vector<EmulatedUsbDevice>& devices);

    std::filesystem::path root_;
};

}  // namespace vlm::test
