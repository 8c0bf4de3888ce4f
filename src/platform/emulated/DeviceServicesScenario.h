#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/DeviceManager.h"
#include "platform/PciConfigSpace.h"
#include "platform/SystemServices.h"
#include "platform/UsbTopology.h"

namespace vlm {

// What an emulated board offers the device services: its PCI functions with
// their device-manager facts and USB trees, its SMBIOS table, and the other
// instances of the tool said to be running. Read from the scenario file; the
// keys are described in docs/device-services.md.

struct EmulatedUsbDevice {
    std::uint8_t port = 0;
    std::string name;    // also its product string
    std::string serial;  // its serial number string
    UsbConnectionStatus status = UsbConnectionStatus::DeviceConnected;
    std::uint8_t configurationValue = 1;
    bool isHub = false;
    std::optional<MountedStorage> mount;     // a mounted file system on it
    std::uint8_t portCount = 0;              // hubs only
    std::vector<EmulatedUsbDevice> devices;  // hubs only
};

struct EmulatedUsbRootHub {
    std::uint8_t portCount = 0;
    std::vector<EmulatedUsbDevice> devices;
};

struct EmulatedPciFunction {
    PciAddress address;
    bool isController = false;  // listed under "controllers"
    std::string hardwareId;
    std::optional<std::string> description;  // none: no host controller interface
    std::string locationText;
    std::vector<EmulatedUsbRootHub> rootHubs;
    bool enabled = true;
    // Faults of its driver binding: an unbind the driver refuses (it stays
    // bound), a probe that is accepted but leaves it without a driver, a bind
    // that fails.
    bool unbindRefused = false;
    bool probeFails = false;
    bool bindFails = false;
};

struct EmulatedInstance {
    ProcessId pid = 0;
    std::string name;
    bool writing = false;
    bool self = false;  // this process; its pid may be left 0 (then the real one is used)
};

struct DeviceServicesScenario {
    std::vector<EmulatedPciFunction> functions;
    std::vector<std::uint8_t> rawSmbiosTable;  // empty: the board has no table
    std::vector<EmulatedInstance> instances;   // in the system's list order
    // The scenario lists the instances itself (tests): no other run of the
    // board is looked for.
    bool instancesListed = false;
    bool restartPrivilege = true;
    // Hold the machine's shutdown and sleep inhibitor while a flash is
    // written, as on the real machine (off: demos never block the machine).
    bool inhibitShutdown = false;
};

// Reads the device-services keys of a scenario document; other keys are left
// to their own readers. false with a one-line reason in error when a key has
// the wrong type or range.
// The scenario's name of a port's status ("connected", "overcurrent", ...).
std::string ConnectionStatusName(UsbConnectionStatus status);

bool ParseDeviceServicesScenario(const nlohmann::json& document, DeviceServicesScenario& scenario,
                                 std::string& error);

// Deepest hub nesting accepted (a real USB tree has at most five hubs in a row).
inline constexpr int kMaxEmulatedHubDepth = 16;

}  // namespace vlm
