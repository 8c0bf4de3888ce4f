#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/EmulatedBoard.h"
#include "platform/emulated/EmulatedDeviceServices.h"

namespace vlm::sysfsboard {

// Who asks: the process and user of the file operation (the power cut ends
// the process). `sysAdmin`: CAP_SYS_ADMIN in its effective set, which the
// kernel asks of whoever opens `config` for more than the standard header and
// of whoever writes `enable`.
struct Caller {
    pid_t pid = 0;
    uid_t uid = 0;
    bool sysAdmin = false;
};

// Configuration space a `config` file shows: the whole extended space of a
// PCI Express function, the first 256 bytes of a conventional one.
inline constexpr std::uint16_t kPciExpressConfigBytes = 4096;
inline constexpr std::uint16_t kConventionalConfigBytes = 256;

// One PCI function as the served sysfs shows it: its place, identity, the
// configuration space behind its `config` file and its driver binding.
struct ServedFunction {
    std::uint16_t domain = 0;
    PciAddress address;
    emulator::PciIdentity identity;
    emulator::EmulatedPciFunction* config = nullptr;  // reached through the emulated bus, or its own
    bool onBus = false;                               // a function of the emulated bus (domain 0000)
    bool hasDriver = false;  // an xHCI function with a host controller interface: xhci_hcd binds it
    bool bound = false;
    bool pciExpress = false;
    unsigned enableCount = 0;  // the kernel's enable count: the driver's enable, `enable` writes
    std::vector<EmulatedUsbRootHub> rootHubs;
    std::vector<unsigned> rootHubBusNumbers;  // usbN, one per root hub
    unsigned unbinds = 0;
    unsigned probes = 0;

    std::string Name() const;    // "dddd:bb:dd.f"
    std::string Folder() const;  // "devices/pci0000:00/0000:03:00.0"
    std::uint16_t ConfigSize() const { return pciExpress ? kPciExpressConfigBytes : kConventionalConfigBytes; }
};

// A node of the served tree: a folder, a file or a link.
struct Node {
    enum class Kind { Folder, File, Link };
    Kind kind = Kind::Folder;
    mode_t mode = 0755;
    std::map<std::string, std::unique_ptr<Node>> children;  // folders
    std::function<bool()> visible;                           // none: always there
    std::function<std::string()> text;                       // file contents or link target
    std::function<int(std::string_view, const Caller&)> store;  // a written file: 0 or -errno
    ServedFunction* config = nullptr;                        // the function's `config` file
    std::size_t size = 4096;                                 // as sysfs says of its attributes
};

// The board of a scenario file served as the part of sysfs the tool reads
// and writes (docs/rehearsal.md). Paths are relative to the mount point
// ("/bus/pci/rescan"). Thread-safe: FUSE calls come from several threads.
class SysfsBoard {
public:
    // Throws emulator::ScenarioError or std::runtime_error.
    explicit SysfsBoard(const std::filesystem::path& scenarioFile);
    SysfsBoard(const SysfsBoard&) = delete;
    SysfsBoard& operator=(const SysfsBoard&) = delete;

    // The visible node at a path; null when there is none.
    const Node* Find(std::string_view path) const;
    std::vector<std::string> List(const Node& folder) const;

    // A handle of a `config` file: the emulated I/O driver is loaded while
    // any is open (libpci opens the file at its first access to a function
    // and closes it at cleanup, or when it turns to another function). false
    // when the driver does not load.
    bool OpenConfig(const Node& node);
    void ReleaseConfig(const Node& node);
    // Reads and writes split into the accesses the kernel makes (byte, word,
    // dword by alignment). Return the byte count or -errno. A read shows what
    // the file's opener may see (as the kernel checks the opener's capability).
    int ReadConfig(const Node& node, char* buffer, std::size_t size, off_t offset, const Caller& opener);
    int WriteConfig(const Node& node, const char* buffer, std::size_t size, off_t offset, const Caller& caller);

    int Store(const Node& node, std::string_view text, const Caller& caller);

    // The scenario's slow_access: the pause before every file operation.
    std::chrono::microseconds AccessLatency() const { return accessLatency_; }

    // The state report beside the scenario, as the emulated run writes it;
    // not after a power cut (nothing is written at a power loss).
    void SaveState();

    // At each bind, unbind, probe and rescan, a datagram "_BOARD_ACTION=<index
    // in sysfs_actions>" to the journal socket at `socketPath`: the listener
    // numbers it among the journal records, so every record sent before the
    // action began comes before it, whatever the clocks or the load.
    void MarkActionsOn(std::string socketPath);

private:
    void AddFunctions(const DeviceServicesScenario& scenario);
    void AddOtherDomains(const nlohmann::json& document);
    void ReadServerFaults(const nlohmann::json& document);
    void BuildTree();
    void AddFunctionFolder(ServedFunction& function);
    void AddUsbDevices(ServedFunction& function, const std::string& prefix,
                       const std::vector<EmulatedUsbDevice>& devices, const std::string& hubPath);
    Node& Add(std::string_view path, Node node);
    const Node* FindLocked(std::string_view path) const;
    std::vector<std::string> RootHubsShown(const ServedFunction& function) const;
    ServedFunction* FunctionNamed(std::string_view name);

    bool IoErrorNow(const ServedFunction& function);
    int Unbind(std::string_view name);
    int Bind(std::string_view name, bool probeOnly);
    int Rescan(std::string_view text);
    int StoreEnable(ServedFunction& function, std::string_view text, const Caller& caller);
    static PciDeviceNode NodeOf(const ServedFunction& function);
    void Record(const std::string& action, const ServedFunction* function);
    void MarkAction(std::size_t index);

    std::shared_ptr<emulator::EmulatedBoard> board_;
    std::shared_ptr<EmulatedDeviceServices> services_;
    std::vector<std::unique_ptr<emulator::EmulatedPciFunction>> ownConfig_;
    std::vector<std::unique_ptr<ServedFunction>> functions_;
    std::vector<std::uint8_t> rawSmbios_;
    Node root_;

    mutable std::mutex mutex_;  // bindings, handles and the action log
    unsigned openConfigHandles_ = 0;
    std::atomic<bool> powerCut_{false};
    std::chrono::microseconds accessLatency_{0};
    std::mutex saveMutex_;  // set inside the bus's own lock
    nlohmann::json actions_ = nlohmann::json::array();
    std::string marksSocket_;  // empty: actions are not marked
    struct CloseFd {
        void operator()(const int* fd) const;
    };
    std::unique_ptr<const int, CloseFd> marksFd_;
};

}  // namespace vlm::sysfsboard
