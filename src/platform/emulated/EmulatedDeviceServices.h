#pragma once

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/DeviceManager.h"
#include "platform/FirmwareTables.h"
#include "platform/SystemServices.h"
#include "platform/UsbTopology.h"
#include "platform/emulated/BoardRunJournal.h"
#include "platform/emulated/DeviceServicesScenario.h"

namespace vlm {

// The device services of an emulated board. Nothing here acts on the real
// machine: state changes, re-enumerations, restarts and ended instances are
// recorded and reported. Thread-safe: workers change device states at the
// same time.
//
// A disabled function shows no host controller interface and its USB tree
// cannot be opened, as a device node without its driver. An enabled one is
// bound to kEmulatedDriver.
inline constexpr const char* kEmulatedDriver = "xhci_hcd";

class EmulatedDeviceServices final : public DeviceManager,
                                     public UsbTopology,
                                     public SystemServices,
                                     public FirmwareTables {
public:
    // ownPid stands for this process when the scenario's "self" entry has no
    // pid of its own, or there is no such entry (then it is listed last).
    // `runs`, when given, are the other runs of the same board on this
    // machine: without an "instances" key in the scenario they are the
    // instances (counted, ended and waited for through it), and its
    // controller lock is the board's.
    EmulatedDeviceServices(DeviceServicesScenario scenario, ProcessId ownPid,
                           std::shared_ptr<SystemServices> runs = nullptr);

    // DeviceManager
    std::vector<HostControllerInterface> ListHostControllerInterfaces() override;
    std::optional<std::vector<PciDeviceNode>> ListPciDevices() override;
    bool ChangeDeviceState(const PciDeviceNode& node, DeviceStateChange change) override;
    bool ReenumerateDeviceTree() override;
    std::optional<std::string> BoundDriver(const PciDeviceNode& node) override;
    bool BindDriver(const PciDeviceNode& node, const std::string& driver) override;
    std::vector<MountedStorage> MountedStorageBelow(const PciDeviceNode& node) override;
    bool FlushFileSystems(const std::vector<MountedStorage>& storage) override;

    // UsbTopology
    std::optional<std::vector<std::string>> RootHubs(const std::string& interfacePath) override;
    std::optional<std::uint8_t> HubPortCount(const std::string& hub) override;
    std::optional<UsbPortConnection> PortConnection(const std::string& hub, std::uint8_t port) override;
    std::optional<std::string> AttachedHub(const std::string& hub, std::uint8_t port) override;
    std::optional<UsbDeviceFacts> DeviceFacts(const std::string& hub, std::uint8_t port) override;

    // SystemServices
    bool HoldsRestartPrivilege() override;
    bool RequestRestart() override;
    std::optional<std::vector<ProcessEntry>> ListProcesses() override;
    ProcessId OwnProcessId() override;
    bool EndProcess(ProcessId pid) override;
    bool IsWritingFlash(ProcessId pid) override;
    void BeginFlashWrite() override;
    void EndFlashWrite() override;
    bool HasExited(ProcessId pid) override;
    bool TryLockControllers() override;
    void UnlockControllers() override;
    void RemoveOwnMarks() override;
    std::string PrepareRuntimeFolder() override;

    // FirmwareTables
    std::vector<std::uint8_t> ReadRawSmbiosTable() override;

    // Recorded state of the controller at an address: "device_enabled",
    // "device_disables", "device_enables", "driver_binds"; an empty object
    // for an unknown one.
    nlohmann::json ControllerStateReport(PciAddress address) const;
    // "restart_requested", "device_rescans", "ended_instances",
    // "file_system_flushes" and, when the
    // board has them, "functions" by address.
    nlohmann::json TopLevelStateReport() const;
    // The top level with "controllers" by address ("bb:dd.f").
    nlohmann::json StateReport() const;

    // Notes the taking of the controller lock, ended runs and the end of this
    // run in the board's journal.
    void SetRunJournal(std::shared_ptr<const BoardRunJournal> journal) { journal_ = std::move(journal); }

    // The interface path the emulated device manager gives a function.
    static std::string InterfacePathOf(PciAddress address);

private:
    struct FunctionState {
        bool enabled = true;
        unsigned disables = 0;
        unsigned enables = 0;
        unsigned binds = 0;
    };
    // The scenario function a node stands for; null when none.
    std::optional<std::size_t> FunctionIndexOf(const PciDeviceNode& node) const;
    // One hub of a USB tree: its port count and what hangs on its ports.
    struct HubView {
        std::uint8_t portCount = 0;
        const std::vector<EmulatedUsbDevice>* devices = nullptr;
    };

    std::optional<std::size_t> EnabledFunctionAt(const std::string& interfacePath) const;
    std::optional<HubView> FindHub(const std::string& hub) const;
    const EmulatedUsbDevice* DeviceOnPort(const std::string& hub, std::uint8_t port) const;
    EmulatedInstance* FindInstance(ProcessId pid);
    nlohmann::json StateOf(std::size_t index) const;
    // The board's other runs stand for the instances (no "instances" key).
    bool UsesRuns() const { return runs_ && !scenario_.instancesListed; }

    mutable std::mutex mutex_;
    DeviceServicesScenario scenario_;
    std::vector<FunctionState> states_;  // one per scenario function
    ProcessId ownPid_;
    int ownWriteNesting_ = 0;
    bool restartRequested_ = false;
    unsigned rescans_ = 0;
    unsigned fileSystemFlushes_ = 0;
    std::vector<ProcessId> endedInstances_;
    std::shared_ptr<SystemServices> runs_;
    std::shared_ptr<const BoardRunJournal> journal_;
    bool controllersLocked_ = false;
};

// "bb:dd.f" in lower-case hex, as lspci writes an address.
std::string PciAddressText(PciAddress address);

}  // namespace vlm
