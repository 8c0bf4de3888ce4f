/*
 * Answers device-manager, USB-topology, system-service and SMBIOS queries from a scenario held in
 * memory, and records device changes and restart requests instead of carrying them out. Each
 * scenario function has a FunctionState at the same index in states_, whose enabled flag decides
 * whether its interface, hubs and mounts can be seen. Hubs are addressed by path strings that are
 * parsed again on each call, so no handles are kept. Process queries go to runs_ when UsesRuns()
 * holds, otherwise to the scenario's instances. The shared state is guarded by mutex_, which is
 * not recursive, so private helpers such as FindHub expect it to be held.
 */
#include "platform/emulated/EmulatedDeviceServices.h"

#include <algorithm>
#include <cstdio>

#include "platform/PciNaming.h"

namespace vlm {

namespace {

constexpr const char* kInterfacePrefix = "emulated:";

// Keeps empty parts: a trailing slash yields a last part of no characters, which SmallNumber
// rejects, so "x/usb1/" names no hub. The result has at least one part, even for a text without a
// slash.
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

// At most three digits keep the value at 999 or below, so std::stoul cannot throw here. Signs and
// blanks are rejected, leading zeros are not: "007" gives 7.
std::optional<unsigned> SmallNumber(const std::string& text) {
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return static_cast<unsigned>(std::stoul(text));
}

}  // namespace

// Bus 0, device 0x14, function 0 gives "00:14.0". The text serves as node name, as part of
// interface paths and as report key, so a change of format affects all three.
std::string PciAddressText(PciAddress address) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x:%02x.%x", unsigned{address.bus}, unsigned{address.device},
                  unsigned{address.function});
    return text;
}

// Contains no slash, which lets FindHub take everything before the first slash as the interface
// path.
std::string EmulatedDeviceServices::InterfacePathOf(PciAddress address) {
    return std::string(kInterfacePrefix) + "0000:" + PciAddressText(address);
}

EmulatedDeviceServices::EmulatedDeviceServices(DeviceServicesScenario scenario, ProcessId ownPid,
                                               std::shared_ptr<SystemServices> runs)
    : scenario_(std::move(scenario)), ownPid_(ownPid), runs_(std::move(runs)) {
    // states_ grows in step with functions, so one index serves both; neither list changes length
    // afterwards.
    for (const EmulatedPciFunction& function : scenario_.functions) {
        FunctionState state;
        state.enabled = function.enabled;
        states_.push_back(state);
    }
    // Settles one pid for this process in both ownPid_ and the list. With ownPid 4000: no self
    // entry appends one with 4000, a self entry with pid 77 makes ownPid_ 77, and one with pid 0
    // is given 4000. Only the first self entry is considered.
    auto self = std::find_if(scenario_.instances.begin(), scenario_.instances.end(),
                             [](const EmulatedInstance& instance) { return instance.self; });
    if (self == scenario_.instances.end()) {
        scenario_.instances.push_back(EmulatedInstance{ownPid_, kProgramExecutableName, false, true});
    } else if (self->pid != 0) {
        ownPid_ = self->pid;
    } else {
        self->pid = ownPid_;
    }
}

// ---- device manager ----

std::vector<HostControllerInterface> EmulatedDeviceServices::ListHostControllerInterfaces() {
    std::lock_guard lock(mutex_);
    std::vector<HostControllerInterface> interfaces;
    for (std::size_t i = 0; i < scenario_.functions.size(); ++i) {
        const EmulatedPciFunction& function = scenario_.functions[i];
        if (!function.description || !states_[i].enabled) continue;
        HostControllerInterface entry;
        entry.interfacePath = InterfacePathOf(function.address);
        entry.deviceDescription = *function.description;
        entry.locationText = function.locationText;
        entry.busNumber = function.address.bus;
        entry.address = PciAddressValue(function.address.device, function.address.function);
        interfaces.push_back(std::move(entry));
    }
    return interfaces;
}

// Lists disabled functions too, so that a caller can still get the node it needs to enable or bind
// one again.
std::optional<std::vector<PciDeviceNode>> EmulatedDeviceServices::ListPciDevices() {
    std::lock_guard lock(mutex_);
    std::vector<PciDeviceNode> nodes;
    for (const EmulatedPciFunction& function : scenario_.functions) {
        PciDeviceNode node;
        node.name = PciAddressText(function.address);
        node.hardwareId = function.hardwareId;
        node.busNumber = function.address.bus;
        node.address = PciAddressValue(function.address.device, function.address.function);
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// Only the node's name is compared, not its hardware id or address value. Where two functions
// share an address, the first one wins. The caller holds mutex_.
std::optional<std::size_t> EmulatedDeviceServices::FunctionIndexOf(const PciDeviceNode& node) const {
    for (std::size_t i = 0; i < scenario_.functions.size(); ++i)
        if (PciAddressText(scenario_.functions[i].address) == node.name) return i;
    return std::nullopt;
}

// Returns whether the request was accepted, not whether the driver state changed; BoundDriver
// tells the latter. A refused unbind is not counted, while disabling an already disabled function
// is accepted and counted again.
bool EmulatedDeviceServices::ChangeDeviceState(const PciDeviceNode& node, DeviceStateChange change) {
    std::lock_guard lock(mutex_);
    auto index = FunctionIndexOf(node);
    if (!index) return false;
    const EmulatedPciFunction& function = scenario_.functions[*index];
    FunctionState& state = states_[*index];
    if (change == DeviceStateChange::Disable) {
        if (function.unbindRefused) return false;  // the driver stays
        state.enabled = false;
        ++state.disables;
    } else {
        // A failed probe is accepted all the same, as the kernel does.
        if (!function.probeFails) state.enabled = true;
        ++state.enables;
    }
    return true;
}

std::optional<std::string> EmulatedDeviceServices::BoundDriver(const PciDeviceNode& node) {
    std::lock_guard lock(mutex_);
    auto index = FunctionIndexOf(node);
    if (!index) return std::nullopt;
    return states_[*index].enabled ? std::string(kEmulatedDriver) : std::string();
}

bool EmulatedDeviceServices::BindDriver(const PciDeviceNode& node, const std::string& driver) {
    std::lock_guard lock(mutex_);
    auto index = FunctionIndexOf(node);
    // A function that already has a driver must be disabled before it can be bound. These refusals
    // come before the counter, so binds leaves them out but includes the attempts that bindFails
    // makes fail.
    if (!index || driver != kEmulatedDriver || states_[*index].enabled) return false;
    FunctionState& state = states_[*index];
    ++state.binds;
    if (scenario_.functions[*index].bindFails) return false;
    state.enabled = true;
    return true;
}

// Only counts the request: a function disabled earlier stays disabled until ChangeDeviceState or
// BindDriver enables it.
bool EmulatedDeviceServices::ReenumerateDeviceTree() {
    std::lock_guard lock(mutex_);
    ++rescans_;
    return true;
}

namespace {

// Walks the tree depth first, a hub before what hangs on it. The status check holds back only the
// device's own mount; the devices below it are visited regardless.
void CollectMounts(const std::vector<EmulatedUsbDevice>& devices, std::vector<MountedStorage>& storage) {
    for (const EmulatedUsbDevice& device : devices) {
        if (device.mount && device.status == UsbConnectionStatus::DeviceConnected) storage.push_back(*device.mount);
        CollectMounts(device.devices, storage);
    }
}

}  // namespace

std::vector<MountedStorage> EmulatedDeviceServices::MountedStorageBelow(const PciDeviceNode& node) {
    std::lock_guard lock(mutex_);
    std::vector<MountedStorage> storage;
    for (std::size_t i = 0; i < scenario_.functions.size(); ++i) {
        // Without its driver the function has no USB tree, and nothing is mounted on it.
        if (PciAddressText(scenario_.functions[i].address) != node.name || !states_[i].enabled) continue;
        for (const EmulatedUsbRootHub& hub : scenario_.functions[i].rootHubs) CollectMounts(hub.devices, storage);
    }
    return storage;
}

bool EmulatedDeviceServices::FlushFileSystems(const std::vector<MountedStorage>& storage) {
    std::lock_guard lock(mutex_);
    // Counts file systems, not calls: a list of two adds 2, an empty list adds nothing.
    fileSystemFlushes_ += static_cast<unsigned>(storage.size());
    return true;
}

// ---- USB topology ----

std::optional<std::size_t> EmulatedDeviceServices::EnabledFunctionAt(const std::string& interfacePath) const {
    for (std::size_t i = 0; i < scenario_.functions.size(); ++i) {
        const EmulatedPciFunction& function = scenario_.functions[i];
        // Same conditions as in ListHostControllerInterfaces, so a path stops resolving once its
        // function is disabled, even if the caller got it earlier.
        if (function.description && states_[i].enabled && InterfacePathOf(function.address) == interfacePath) {
            return i;
        }
    }
    return std::nullopt;
}

// A hub is named "<interface path>/usb<r>" for root hub r (from 1), then
// "/<port>" for each hub below.
std::optional<EmulatedDeviceServices::HubView> EmulatedDeviceServices::FindHub(const std::string& hub) const {
    // For "emulated:0000:00:14.0/usb1/3" the parts are the interface path, "usb1" and "3": the
    // view starts at rootHubs[0], then moves to the hub on its port 3.
    auto parts = SplitPath(hub);
    if (parts.size() < 2 || !parts[1].starts_with("usb")) return std::nullopt;
    auto function = EnabledFunctionAt(parts[0]);
    auto root = SmallNumber(parts[1].substr(3));
    // Root hubs are numbered from 1, so 0 is refused before the index *root - 1 is formed.
    if (!function || !root || *root == 0) return std::nullopt;
    const auto& rootHubs = scenario_.functions[*function].rootHubs;
    if (*root > rootHubs.size()) return std::nullopt;
    HubView view{rootHubs[*root - 1].portCount, &rootHubs[*root - 1].devices};
    for (std::size_t i = 2; i < parts.size(); ++i) {
        auto port = SmallNumber(parts[i]);
        if (!port) return std::nullopt;
        auto found = std::find_if(view.devices->begin(), view.devices->end(),
                                  [&](const EmulatedUsbDevice& device) { return device.port == *port; });
        if (found == view.devices->end() || !found->isHub) return std::nullopt;
        view = HubView{found->portCount, &found->devices};
    }
    return view;
}

// Null covers both an unknown hub and an empty port; a caller that has to tell them apart calls
// FindHub first, as PortConnection does.
const EmulatedUsbDevice* EmulatedDeviceServices::DeviceOnPort(const std::string& hub, std::uint8_t port) const {
    auto view = FindHub(hub);
    if (!view) return nullptr;
    auto found = std::find_if(view->devices->begin(), view->devices->end(),
                              [port](const EmulatedUsbDevice& device) { return device.port == port; });
    return found == view->devices->end() ? nullptr : &*found;
}

std::optional<std::vector<std::string>> EmulatedDeviceServices::RootHubs(const std::string& interfacePath) {
    std::lock_guard lock(mutex_);
    auto function = EnabledFunctionAt(interfacePath);
    if (!function) return std::nullopt;
    std::vector<std::string> hubs;
    for (std::size_t r = 1; r <= scenario_.functions[*function].rootHubs.size(); ++r) {
        hubs.push_back(interfacePath + "/usb" + std::to_string(r));
    }
    return hubs;
}

std::optional<std::uint8_t> EmulatedDeviceServices::HubPortCount(const std::string& hub) {
    std::lock_guard lock(mutex_);
    auto view = FindHub(hub);
    if (!view) return std::nullopt;
    return view->portCount;
}

std::optional<UsbPortConnection> EmulatedDeviceServices::PortConnection(const std::string& hub, std::uint8_t port) {
    std::lock_guard lock(mutex_);
    auto view = FindHub(hub);
    if (!view) return std::nullopt;
    const EmulatedUsbDevice* device = DeviceOnPort(hub, port);
    // The hub exists but nothing is listed on this port, so the answer is a default connection;
    // nullopt is kept for a hub that cannot be found.
    if (!device) return UsbPortConnection{};
    return UsbPortConnection{device->status, device->configurationValue, device->isHub};
}

std::optional<std::string> EmulatedDeviceServices::AttachedHub(const std::string& hub, std::uint8_t port) {
    std::lock_guard lock(mutex_);
    const EmulatedUsbDevice* device = DeviceOnPort(hub, port);
    if (!device || !device->isHub) return std::nullopt;
    // Extends the path by one step that FindHub can resolve in turn, so callers walk the tree by
    // passing the result back in.
    return hub + "/" + std::to_string(port);
}

std::optional<UsbDeviceFacts> EmulatedDeviceServices::DeviceFacts(const std::string& hub, std::uint8_t port) {
    std::lock_guard lock(mutex_);
    const EmulatedUsbDevice* device = DeviceOnPort(hub, port);
    if (!device || device->status != UsbConnectionStatus::DeviceConnected) return std::nullopt;
    UsbDeviceFacts facts{device->name, device->serial, {}};
    if (device->mount) facts.mounts.push_back(*device->mount);
    return facts;
}

// ---- system services ----

bool EmulatedDeviceServices::HoldsRestartPrivilege() {
    std::lock_guard lock(mutex_);
    return scenario_.restartPrivilege;
}

bool EmulatedDeviceServices::RequestRestart() {
    std::lock_guard lock(mutex_);
    // Recorded, never carried out.
    restartRequested_ = true;
    return true;
}

std::optional<std::vector<ProcessEntry>> EmulatedDeviceServices::ListProcesses() {
    // UsesRuns() needs no lock, because runs_ and instancesListed never change after construction.
    // Calls into runs_ are made without holding mutex_, here and in the methods below.
    if (UsesRuns()) return runs_->ListProcesses();
    std::lock_guard lock(mutex_);
    std::vector<ProcessEntry> processes;
    for (const EmulatedInstance& instance : scenario_.instances) {
        if (std::find(endedInstances_.begin(), endedInstances_.end(), instance.pid) != endedInstances_.end()) continue;
        processes.push_back(ProcessEntry{instance.pid, instance.name});
    }
    return processes;
}

ProcessId EmulatedDeviceServices::OwnProcessId() {
    if (UsesRuns()) return runs_->OwnProcessId();
    std::lock_guard lock(mutex_);
    return ownPid_;
}

// An ended pid counts as unknown, so ending the same listed instance twice fails the second time.
// Needs mutex_ held.
EmulatedInstance* EmulatedDeviceServices::FindInstance(ProcessId pid) {
    if (std::find(endedInstances_.begin(), endedInstances_.end(), pid) != endedInstances_.end()) return nullptr;
    auto found = std::find_if(scenario_.instances.begin(), scenario_.instances.end(),
                              [pid](const EmulatedInstance& instance) { return instance.pid == pid; });
    return found == scenario_.instances.end() ? nullptr : &*found;
}

bool EmulatedDeviceServices::EndProcess(ProcessId pid) {
    if (UsesRuns()) {
        // Another run of this board, started on this machine: it is really
        // ended, and the end is recorded like any other.
        if (!runs_->EndProcess(pid)) return false;
        if (journal_) journal_->Note("ended " + std::to_string(pid));
        std::lock_guard lock(mutex_);
        endedInstances_.push_back(pid);
        return true;
    }
    std::lock_guard lock(mutex_);
    EmulatedInstance* instance = FindInstance(pid);
    if (!instance) return false;
    // For this process the live count from BeginFlashWrite decides and the scenario's writing flag
    // is ignored; other instances have just the flag. A writing instance is not ended and nothing
    // is recorded.
    bool writing = instance->self ? ownWriteNesting_ > 0 : instance->writing;
    if (writing) return false;
    // Only processes of this board are ever "ended": the end is recorded.
    endedInstances_.push_back(pid);
    return true;
}

bool EmulatedDeviceServices::IsWritingFlash(ProcessId pid) {
    if (UsesRuns()) return runs_->IsWritingFlash(pid);
    std::lock_guard lock(mutex_);
    EmulatedInstance* instance = FindInstance(pid);
    if (!instance) return false;
    return instance->self ? ownWriteNesting_ > 0 : instance->writing;
}

// Calls nest: after two begins, one end still leaves this process writing. runs_ is told before
// the count rises, and on the way out after it has dropped.
void EmulatedDeviceServices::BeginFlashWrite() {
    if (UsesRuns()) runs_->BeginFlashWrite();
    std::lock_guard lock(mutex_);
    ++ownWriteNesting_;
}

void EmulatedDeviceServices::EndFlashWrite() {
    {
        std::lock_guard lock(mutex_);
        // An end without a begin stops here, so the count never falls below zero and runs_ is not
        // told.
        if (ownWriteNesting_ == 0) return;
        --ownWriteNesting_;
    }
    if (UsesRuns()) runs_->EndFlashWrite();
}

bool EmulatedDeviceServices::HasExited(ProcessId pid) {
    // A listed instance is gone the moment its end is recorded.
    return UsesRuns() ? runs_->HasExited(pid) : true;
}

bool EmulatedDeviceServices::TryLockControllers() {
    // Tests runs_ itself, not UsesRuns(): the controller lock is shared with the other runs even
    // when the scenario lists its own instances. If runs_ refuses, nothing is recorded.
    if (runs_ && !runs_->TryLockControllers()) return false;
    std::lock_guard lock(mutex_);
    // Taking a lock already held adds no second note; UnlockControllers clears the flag, so a
    // later taking is noted again.
    if (!controllersLocked_ && journal_) journal_->Note("locked the controllers");
    controllersLocked_ = true;
    return true;
}

void EmulatedDeviceServices::UnlockControllers() {
    if (runs_) runs_->UnlockControllers();
    std::lock_guard lock(mutex_);
    controllersLocked_ = false;
}

std::string EmulatedDeviceServices::PrepareRuntimeFolder() { return runs_ ? runs_->PrepareRuntimeFolder() : std::string(); }

// Reads journal_ without the mutex, and SetRunJournal writes it without one, so the journal has to
// be set before threads share the object.
void EmulatedDeviceServices::RemoveOwnMarks() {
    if (journal_) journal_->Note("run over");
    if (runs_) runs_->RemoveOwnMarks();
}

// ---- firmware tables ----

std::vector<std::uint8_t> EmulatedDeviceServices::ReadRawSmbiosTable() {
    std::lock_guard lock(mutex_);
    return scenario_.rawSmbiosTable;
}

// ---- state report ----

nlohmann::json EmulatedDeviceServices::StateOf(std::size_t index) const {
    // Takes no lock itself, because its callers already hold mutex_ and a second lock would
    // deadlock.
    const FunctionState& state = states_[index];
    return nlohmann::json{{"device_enabled", state.enabled},
                          {"device_disables", state.disables},
                          {"device_enables", state.enables},
                          {"driver_binds", state.binds}};
}

nlohmann::json EmulatedDeviceServices::ControllerStateReport(PciAddress address) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < scenario_.functions.size(); ++i) {
        if (scenario_.functions[i].isController && scenario_.functions[i].address == address) return StateOf(i);
    }
    return nlohmann::json::object();
}

nlohmann::json EmulatedDeviceServices::TopLevelStateReport() const {
    std::lock_guard lock(mutex_);
    nlohmann::json report{{"restart_requested", restartRequested_},
                          {"device_rescans", rescans_},
                          {"file_system_flushes", fileSystemFlushes_},
                          {"ended_instances", endedInstances_}};
    nlohmann::json others = nlohmann::json::object();
    for (std::size_t i = 0; i < scenario_.functions.size(); ++i) {
        if (!scenario_.functions[i].isController) others[PciAddressText(scenario_.functions[i].address)] = StateOf(i);
    }
    if (!others.empty()) report["functions"] = others;
    return report;
}

nlohmann::json EmulatedDeviceServices::StateReport() const {
    nlohmann::json report = TopLevelStateReport();
    nlohmann::json controllers = nlohmann::json::object();
    // Locked only after TopLevelStateReport has returned, since that method locks the same mutex.
    // The two halves are therefore taken one after the other, and a change made in between shows
    // only in the second.
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < scenario_.functions.size(); ++i) {
        if (scenario_.functions[i].isController) {
            controllers[PciAddressText(scenario_.functions[i].address)] = StateOf(i);
        }
    }
    report["controllers"] = controllers;
    return report;
}

}  // namespace vlm
