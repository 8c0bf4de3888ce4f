#include "SysfsBoard.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "emulator/HexText.h"
#include "platform/PciNaming.h"
#include "platform/RawSmbios.h"

namespace vlm::sysfsboard {

namespace {

constexpr std::uint32_t kXhciClass = 0x0C0330;
constexpr const char* kDriverFolder = "bus/pci/drivers/xhci_hcd";
// Without CAP_SYS_ADMIN the kernel shows only the standard header.
constexpr off_t kUnprivilegedConfigBytes = 64;
constexpr std::uint16_t kUsbRootHubPorts = 4;

// The caller of the configuration write that submits a command, for the
// power cut that ends it.
thread_local pid_t t_writer = 0;

std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x\n", digits, value);
    return text;
}

std::string FunctionName(std::uint16_t domain, PciAddress address) {
    return FormatPciFunctionName(domain, address.bus, address.device, address.function);
}

// "../" as often as the link's folder lies below the mount point.
std::string UpFrom(std::string_view linkPath) {
    std::string up;
    for (std::size_t slash = linkPath.find('/'); slash != std::string_view::npos;
         slash = linkPath.find('/', slash + 1))
        up += "../";
    return up;
}

// A number as the kernel's kstrtoul(text, 0) takes it: an optional "+",
// "0x" for hex, a leading 0 for octal, one newline at the end.
std::optional<std::uint64_t> KernelUnsigned(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : std::isxdigit(static_cast<unsigned char>(c))
                              ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                              : 99;
        if (digit >= static_cast<int>(base) || value > (UINT64_MAX - static_cast<unsigned>(digit)) / base)
            return std::nullopt;
        value = value * base + static_cast<unsigned>(digit);
    }
    return value;
}

// A function is PCI Express, with 4096 bytes of configuration space, when its
// scenario entry says so ("pcie": true or false); without the key: a
// controller, an xHCI function or a PCI bridge (root ports are PCI Express);
// every other function is conventional (256 bytes).
bool IsPciExpress(const nlohmann::json* entry, bool isController, std::uint32_t classCode) {
    if (entry && entry->contains("pcie")) {
        if (!entry->at("pcie").is_boolean()) throw std::runtime_error("\"pcie\" must be true or false");
        return entry->at("pcie").get<bool>();
    }
    constexpr std::uint32_t kPciBridgeClass = 0x0604;
    return isController || classCode == kXhciClass || (classCode >> 8) == kPciBridgeClass;
}

// The entry of `controllers` or `functions` at an address of the emulated bus.
const nlohmann::json* ScenarioEntry(const nlohmann::json& document, PciAddress address) {
    for (const char* list : {"controllers", "functions"}) {
        if (!document.contains(list) || !document.at(list).is_array()) continue;
        for (const nlohmann::json& entry : document.at(list)) {
            if (entry.is_object() && entry.value("bus", 0u) == address.bus &&
                entry.value("device", 0u) == address.device && entry.value("function", 0u) == address.function)
                return &entry;
        }
    }
    return nullptr;
}

// The server's own end, as a machine loses power: nothing more is written.
[[noreturn]] void EndThisServer() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

std::string Trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return std::string(text);
}

// Configuration space of a function on the emulated bus, reached through the
// bus: counted, and all ones while the emulated I/O driver is not loaded.
class BusFunction final : public emulator::EmulatedPciFunction {
public:
    BusFunction(emulator::EmulatedPciBus& bus, PciAddress address) : bus_(bus), address_(address) {}
    std::uint8_t ReadByte(std::uint16_t offset) override { return bus_.ReadByte(address_, offset); }
    std::uint32_t ReadDword(std::uint16_t offset) override { return bus_.ReadDword(address_, offset); }
    void WriteByte(std::uint16_t offset, std::uint8_t value) override { bus_.WriteByte(address_, offset, value); }
    void WriteDword(std::uint16_t offset, std::uint32_t value) override { bus_.WriteDword(address_, offset, value); }

private:
    emulator::EmulatedPciBus& bus_;
    PciAddress address_;
};

emulator::PciIdentity IdentityOf(emulator::EmulatedPciFunction& function) {
    emulator::PciIdentity identity;
    const std::uint32_t ids = function.ReadDword(0x00);
    identity.vendorId = static_cast<std::uint16_t>(ids);
    identity.deviceId = static_cast<std::uint16_t>(ids >> 16);
    const std::uint32_t classAndRevision = function.ReadDword(0x08);
    identity.revision = static_cast<std::uint8_t>(classAndRevision);
    identity.classCode = classAndRevision >> 8;
    const std::uint32_t subsystem = function.ReadDword(0x2C);
    identity.subsystemVendorId = static_cast<std::uint16_t>(subsystem);
    identity.subsystemId = static_cast<std::uint16_t>(subsystem >> 16);
    return identity;
}

std::uint32_t HexKey(const nlohmann::json& entry, const char* key, std::uint32_t fallback) {
    if (!entry.contains(key)) return fallback;
    const nlohmann::json& value = entry.at(key);
    if (value.is_number_unsigned()) return value.get<std::uint32_t>();
    if (value.is_string()) {
        if (auto parsed = emulator::ParseHexNumberText(value.get<std::string>()); parsed && *parsed <= 0xFFFFFFFFu)
            return static_cast<std::uint32_t>(*parsed);
    }
    throw std::runtime_error(std::string("other_domains: ") + key + " must be a hex text or a number");
}

// One attribute file of every PCI function: a new attribute is one row.
struct AttributeRow {
    const char* name;
    std::string (*text)(const ServedFunction&);
};

const AttributeRow kFunctionAttributes[] = {
    {"vendor", [](const ServedFunction& f) { return Hex(f.identity.vendorId, 4); }},
    {"device", [](const ServedFunction& f) { return Hex(f.identity.deviceId, 4); }},
    {"class", [](const ServedFunction& f) { return Hex(f.identity.classCode, 6); }},
    {"revision", [](const ServedFunction& f) { return Hex(f.identity.revision, 2); }},
    {"subsystem_vendor", [](const ServedFunction& f) { return Hex(f.identity.subsystemVendorId, 4); }},
    {"subsystem_device", [](const ServedFunction& f) { return Hex(f.identity.subsystemId, 4); }},
    {"modalias",
     [](const ServedFunction& f) {
         char text[64];
         std::snprintf(text, sizeof text, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", f.identity.vendorId,
                       f.identity.deviceId, f.identity.subsystemVendorId, f.identity.subsystemId,
                       f.identity.classCode >> 16, (f.identity.classCode >> 8) & 0xFF, f.identity.classCode & 0xFF);
         return std::string(text);
     }},
};

// The SMBIOS 3.0 entry point for a structure table of `length` bytes.
std::string EntryPoint(std::uint8_t major, std::uint8_t minor, std::uint8_t revision, std::size_t length) {
    std::string point = "_SM3_";
    point += '\0';  // checksum, below
    point += static_cast<char>(0x18);
    point += static_cast<char>(major);
    point += static_cast<char>(minor);
    point += static_cast<char>(revision);
    point += static_cast<char>(1);  // entry point revision
    point += '\0';
    for (int i = 0; i < 4; ++i) point += static_cast<char>((length >> (8 * i)) & 0xFF);
    point.append(8, '\0');  // table address
    unsigned sum = 0;
    for (char c : point) sum += static_cast<unsigned char>(c);
    point[5] = static_cast<char>((0x100 - (sum & 0xFF)) & 0xFF);
    return point;
}

// One read or write of a `config` file as the kernel splits it into
// accesses: a byte to reach an even offset, a word to reach a dword boundary,
// dwords, then a word and a byte. `byte` and `dword` get the offset in
// configuration space and the index in the caller's buffer; the byte count
// is returned.
template <class Byte, class Dword>
std::size_t SplitAsTheKernel(std::uint16_t offset, std::size_t size, Byte byte, Dword dword) {
    std::size_t done = 0;
    auto one = [&] { byte(offset++, done++); };
    if ((offset & 1) && done < size) one();
    if ((offset & 3) && size - done > 2) one(), one();
    while (size - done > 3) {
        dword(offset, done);
        offset = static_cast<std::uint16_t>(offset + 4);
        done += 4;
    }
    while (done < size) one();
    return done;
}

Node FileNode(mode_t mode, std::function<std::string()> text) {
    Node node;
    node.kind = Node::Kind::File;
    node.mode = mode;
    node.text = std::move(text);
    return node;
}

Node WriteOnly(std::function<int(std::string_view, const Caller&)> store) {
    Node node;
    node.kind = Node::Kind::File;
    node.mode = 0200;
    node.store = std::move(store);
    return node;
}

Node LinkNode(std::string target, std::function<bool()> visible = {}) {
    Node node;
    node.kind = Node::Kind::Link;
    node.mode = 0777;
    node.text = [target = std::move(target)] { return target; };
    node.visible = std::move(visible);
    return node;
}

Node FolderNode(std::function<bool()> visible = {}) {
    Node node;
    node.visible = std::move(visible);
    return node;
}

}  // namespace

std::string ServedFunction::Name() const { return FunctionName(domain, address); }

std::string ServedFunction::Folder() const {
    char bridge[16];
    std::snprintf(bridge, sizeof bridge, "pci%04x:00", unsigned{domain});
    return std::string("devices/") + bridge + "/" + Name();
}

SysfsBoard::SysfsBoard(const std::filesystem::path& scenarioFile) {
    board_ = emulator::EmulatedBoard::Load(scenarioFile);
    // The scenario's configuration I/O errors are the file operations' EIO here.
    board_->LeaveConfigIoErrorsToServer();
    DeviceServicesScenario scenario;
    std::string error;
    if (!ParseDeviceServicesScenario(board_->Document(), scenario, error))
        throw std::runtime_error(scenarioFile.string() + ": " + error);
    rawSmbios_ = scenario.rawSmbiosTable;
    services_ = std::make_shared<EmulatedDeviceServices>(scenario, static_cast<ProcessId>(::getpid()));
    // The same report as the emulated run's, with what the served files saw.
    auto services = services_;
    board_->AddControllerStateHook([services](PciAddress address, nlohmann::json& entry) {
        entry.update(services->ControllerStateReport(address));
    });
    board_->AddBoardStateHook([this](nlohmann::json& report) {
        report.update(services_->TopLevelStateReport());
        std::lock_guard lock(mutex_);
        report["sysfs_actions"] = actions_;
        nlohmann::json served = nlohmann::json::object();
        for (const auto& function : functions_) {
            served[function->Name()] = {
                {"driver_bound", function->bound},
                {"unbinds", function->unbinds},
                {"probes", function->probes},
                {"config_accesses", function->onBus ? board_->Bus().AccessCount(function->address) : 0},
                {"enable", function->enableCount},
                {"root_hubs", RootHubsShown(*function)}};
        }
        report["served_functions"] = served;
    });
    AddFunctions(scenario);
    AddOtherDomains(board_->Document());
    ReadServerFaults(board_->Document());
    BuildTree();
}

void SysfsBoard::AddFunctions(const DeviceServicesScenario& scenario) {
    unsigned nextUsbBus = 1;
    for (const EmulatedPciFunction& entry : scenario.functions) {
        auto function = std::make_unique<ServedFunction>();
        function->address = entry.address;
        function->onBus = true;
        auto config = std::make_unique<BusFunction>(board_->Bus(), entry.address);
        function->config = config.get();
        ownConfig_.push_back(std::move(config));
        // Read past the bus: the kernel knows a function's identity without
        // the tool's driver, and the tool's accesses stay the only ones counted.
        if (emulator::EmulatedPciFunction* raw = board_->Bus().Function(entry.address))
            function->identity = IdentityOf(*raw);
        function->hasDriver = entry.description.has_value() && function->identity.classCode == kXhciClass;
        function->bound = function->hasDriver && entry.enabled;
        function->pciExpress = IsPciExpress(ScenarioEntry(board_->Document(), entry.address),
                                            board_->Controller(entry.address) != nullptr, function->identity.classCode);
        function->enableCount = function->bound ? 1 : 0;
        function->rootHubs = entry.rootHubs;
        // Bound to xhci_hcd, a controller always shows its USB 2 and USB 3 root hubs.
        if (function->hasDriver && function->rootHubs.empty())
            function->rootHubs.assign(2, EmulatedUsbRootHub{kUsbRootHubPorts, {}});
        for (std::size_t i = 0; i < function->rootHubs.size(); ++i) function->rootHubBusNumbers.push_back(nextUsbBus++);
        functions_.push_back(std::move(function));
    }
}

// Functions of other PCI domains are the server's own: the emulated bus is
// domain 0000 only. `"other_domains": [{"domain": 1, "bus": 3, ...}]`.
void SysfsBoard::AddOtherDomains(const nlohmann::json& document) {
    if (!document.contains("other_domains")) return;
    const nlohmann::json& list = document.at("other_domains");
    if (!list.is_array()) throw std::runtime_error("other_domains must be a list");
    unsigned nextUsbBus = 100;
    for (const nlohmann::json& entry : list) {
        if (!entry.is_object()) throw std::runtime_error("other_domains: each entry must be an object");
        auto function = std::make_unique<ServedFunction>();
        const std::uint32_t domain = HexKey(entry, "domain", 1);
        if (domain == 0 || domain > 0xFFFF) throw std::runtime_error("other_domains: domain must be 1 to FFFF");
        function->domain = static_cast<std::uint16_t>(domain);
        function->address = PciAddress{static_cast<std::uint8_t>(entry.value("bus", 0u) & 0xFF),
                                       static_cast<std::uint8_t>(entry.value("device", 0u) & 0x1F),
                                       static_cast<std::uint8_t>(entry.value("function", 0u) & 0x7)};
        function->identity.vendorId = static_cast<std::uint16_t>(HexKey(entry, "vendor_id", 0x7E4D));
        function->identity.deviceId = static_cast<std::uint16_t>(HexKey(entry, "device_id", 0x3182));
        function->identity.classCode = HexKey(entry, "class", kXhciClass) & 0xFFFFFF;
        function->identity.subsystemVendorId = function->identity.vendorId;
        function->identity.subsystemId = function->identity.deviceId;
        auto config = std::make_unique<emulator::ForeignPciFunction>(function->identity);
        function->config = config.get();
        ownConfig_.push_back(std::move(config));
        function->hasDriver = function->identity.classCode == kXhciClass;
        function->bound = function->hasDriver;
        function->pciExpress = IsPciExpress(&entry, false, function->identity.classCode);
        function->enableCount = function->bound ? 1 : 0;
        if (function->hasDriver) {
            function->rootHubs.assign(2, EmulatedUsbRootHub{kUsbRootHubPorts, {}});
            function->rootHubBusNumbers = {nextUsbBus, nextUsbBus + 1};
            nextUsbBus += 2;
        }
        functions_.push_back(std::move(function));
    }
}

// The board faults that act on the server (the loader armed the cut, with
// its count and filter, and checked every key): a power cut ends the process
// that submits the command, not this server, which stays up with the flash
// files as they are; a server_exit ends this server at that point; a
// slow_access pauses every file operation. Of several cuts the last counts,
// as in the loader.
void SysfsBoard::ReadServerFaults(const nlohmann::json& document) {
    if (!document.contains("faults") || !document.at("faults").is_array()) return;
    for (const nlohmann::json& fault : document.at("faults")) {
        const std::string kind = fault.is_object() ? fault.value("kind", std::string()) : std::string();
        if (kind == "power_cut") {
            board_->SetPowerCutAction([this] {
                powerCut_ = true;
                if (t_writer > 0) ::kill(t_writer, SIGKILL);
            });
        } else if (kind == "server_exit") {
            board_->SetPowerCutAction(EndThisServer);
        } else if (kind == "slow_access") {
            accessLatency_ = std::chrono::microseconds(fault.at("microseconds").get<std::uint64_t>());
        }
    }
}

Node& SysfsBoard::Add(std::string_view path, Node node) {
    Node* folder = &root_;
    for (;;) {
        const std::size_t slash = path.find('/');
        const std::string name(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            auto& slot = folder->children[name];
            slot = std::make_unique<Node>(std::move(node));
            return *slot;
        }
        auto& child = folder->children[name];
        if (!child) child = std::make_unique<Node>();
        folder = child.get();
        path.remove_prefix(slash + 1);
    }
}

void SysfsBoard::BuildTree() {
    Add("bus/pci/rescan", WriteOnly([this](std::string_view text, const Caller&) { return Rescan(text); }));
    Add("bus/pci/drivers_probe",
        WriteOnly([this](std::string_view text, const Caller&) { return Bind(text, true); }));
    Add(std::string(kDriverFolder) + "/bind",
        WriteOnly([this](std::string_view text, const Caller&) { return Bind(text, false); }));
    Add(std::string(kDriverFolder) + "/unbind",
        WriteOnly([this](std::string_view text, const Caller&) { return Unbind(text); }));
    if (!rawSmbios_.empty() && rawSmbios_.size() > 8) {
        const std::string table(rawSmbios_.begin() + 8, rawSmbios_.end());
        const std::string point = EntryPoint(rawSmbios_[1], rawSmbios_[2], rawSmbios_[3], table.size());
        Node& dmi = Add("firmware/dmi/tables/DMI", FileNode(0400, [table] { return table; }));
        dmi.size = table.size();
        Node& entry = Add("firmware/dmi/tables/smbios_entry_point", FileNode(0400, [point] { return point; }));
        entry.size = point.size();
    }
    for (auto& function : functions_) AddFunctionFolder(*function);
}

void SysfsBoard::AddFunctionFolder(ServedFunction& function) {
    const std::string folder = function.Folder();
    const std::string name = function.Name();
    ServedFunction* f = &function;
    auto bound = [f] { return f->bound; };
    Add(folder, FolderNode());
    for (const AttributeRow& row : kFunctionAttributes) {
        auto text = row.text;
        Add(folder + "/" + row.name, FileNode(0444, [f, text] { return text(*f); }));
    }
    Node enable = FileNode(0644, [this, f] {
        std::lock_guard lock(mutex_);
        return std::to_string(f->enableCount) + "\n";
    });
    enable.store = [this, f](std::string_view text, const Caller& caller) { return StoreEnable(*f, text, caller); };
    Add(folder + "/enable", std::move(enable));
    Node config = FileNode(0644, {});
    config.config = f;
    config.size = function.ConfigSize();
    Add(folder + "/config", std::move(config));
    const std::string driverLink = folder + "/driver";
    Add(driverLink, LinkNode(UpFrom(driverLink) + kDriverFolder, bound));
    const std::string deviceLink = std::string("bus/pci/devices/") + name;
    Add(deviceLink, LinkNode(UpFrom(deviceLink) + folder));
    const std::string boundLink = std::string(kDriverFolder) + "/" + name;
    Add(boundLink, LinkNode(UpFrom(boundLink) + folder, bound));
    for (std::size_t i = 0; i < function.rootHubs.size(); ++i) {
        const EmulatedUsbRootHub& hub = function.rootHubs[i];
        const std::string hubName = "usb" + std::to_string(function.rootHubBusNumbers[i]);
        const std::string hubPath = folder + "/" + hubName;
        Add(hubPath, FolderNode(bound));
        const unsigned ports = hub.portCount;
        Add(hubPath + "/maxchild", FileNode(0444, [ports] { return std::to_string(ports) + "\n"; }));
        Add(hubPath + "/bConfigurationValue", FileNode(0644, [] { return std::string("1\n"); }));
        Add(hubPath + "/bDeviceClass", FileNode(0444, [] { return std::string("09\n"); }));
        AddUsbDevices(function, std::to_string(function.rootHubBusNumbers[i]) + "-", hub.devices, hubPath);
    }
}

// A device on port P of root hub N is the folder "N-P", on port P of hub
// "N-X" it is "N-X.P", each inside its hub's folder.
void SysfsBoard::AddUsbDevices(ServedFunction& function, const std::string& prefix,
                               const std::vector<EmulatedUsbDevice>& devices, const std::string& hubPath) {
    for (const EmulatedUsbDevice& device : devices) {
        if (device.status != UsbConnectionStatus::DeviceConnected) continue;
        const std::string name = prefix + std::to_string(device.port);
        const std::string path = hubPath + "/" + name;
        Add(path, FolderNode());
        const unsigned configuration = device.configurationValue;
        Add(path + "/bConfigurationValue", FileNode(0644, [configuration] {
                return configuration == 0 ? std::string("\n") : std::to_string(configuration) + "\n";
            }));
        // The device's strings, as the kernel shows its descriptors' strings.
        for (const auto& [file, text] : {std::pair{"product", device.name}, std::pair{"serial", device.serial}}) {
            if (!text.empty()) Add(path + "/" + file, FileNode(0444, [line = text + "\n"] { return line; }));
        }
        const bool isHub = device.isHub;
        Add(path + "/bDeviceClass", FileNode(0444, [isHub] { return std::string(isHub ? "09\n" : "00\n"); }));
        if (isHub) {
            const unsigned ports = device.portCount;
            Add(path + "/maxchild", FileNode(0444, [ports] { return std::to_string(ports) + "\n"; }));
            AddUsbDevices(function, name + ".", device.devices, path);
        }
        if (device.mount) {
            // The mounted file system's device number, when the runner made
            // the mount point: /sys/dev/block/M:m leads below the controller.
            struct stat at{};
            if (::stat(device.mount->mountPoint.c_str(), &at) != 0) continue;
            const std::string block = std::filesystem::path(device.mount->device).filename().string();
            const std::string blockPath = path + "/block/" + block;
            Add(blockPath + "/dev", FileNode(0444, [dev = at.st_dev] {
                    return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + "\n";
                }));
            const std::string link =
                "dev/block/" + std::to_string(major(at.st_dev)) + ":" + std::to_string(minor(at.st_dev));
            ServedFunction* f = &function;
            Add(link, LinkNode(UpFrom(link) + blockPath, [f] { return f->bound; }));
        }
    }
}

const Node* SysfsBoard::Find(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return FindLocked(path);
}

const Node* SysfsBoard::FindLocked(std::string_view path) const {
    const Node* node = &root_;
    while (!path.empty()) {
        if (path.front() == '/') {
            path.remove_prefix(1);
            continue;
        }
        const std::size_t slash = path.find('/');
        const std::string name(path.substr(0, slash));
        if (node->kind != Node::Kind::Folder) return nullptr;
        auto found = node->children.find(name);
        if (found == node->children.end()) return nullptr;
        node = found->second.get();
        if (node->visible && !node->visible()) return nullptr;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash);
    }
    return node;
}

std::vector<std::string> SysfsBoard::List(const Node& folder) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, child] : folder.children) {
        if (!child->visible || child->visible()) names.push_back(name);
    }
    return names;
}

// The usbN folders the function's folder shows now.
std::vector<std::string> SysfsBoard::RootHubsShown(const ServedFunction& function) const {
    std::vector<std::string> hubs;
    const Node* folder = FindLocked(function.Folder());
    if (!folder) return hubs;
    for (const auto& [name, child] : folder->children) {
        if (name.rfind("usb", 0) == 0 && (!child->visible || child->visible())) hubs.push_back(name);
    }
    return hubs;
}

bool SysfsBoard::OpenConfig(const Node& node) {
    if (!node.config->onBus) return true;
    std::lock_guard lock(mutex_);
    if (openConfigHandles_ == 0 && !board_->Bus().Open()) return false;
    ++openConfigHandles_;
    return true;
}

void SysfsBoard::ReleaseConfig(const Node& node) {
    if (!node.config->onBus) return;
    std::lock_guard lock(mutex_);
    if (openConfigHandles_ > 0 && --openConfigHandles_ == 0) board_->Bus().Close();
}

int SysfsBoard::ReadConfig(const Node& node, char* buffer, std::size_t size, off_t offset, const Caller& opener) {
    const off_t limit = opener.sysAdmin ? node.config->ConfigSize() : kUnprivilegedConfigBytes;
    if (offset >= limit) return 0;
    if (IoErrorNow(*node.config)) return -EIO;
    size = std::min<std::size_t>(size, static_cast<std::size_t>(limit - offset));
    emulator::EmulatedPciFunction& function = *node.config->config;
    const std::size_t done = SplitAsTheKernel(
        static_cast<std::uint16_t>(offset), size,
        [&](std::uint16_t at, std::size_t i) { buffer[i] = static_cast<char>(function.ReadByte(at)); },
        [&](std::uint16_t at, std::size_t i) {
            const std::uint32_t value = function.ReadDword(at);
            for (std::size_t b = 0; b < 4; ++b) buffer[i + b] = static_cast<char>(value >> (8 * b));
        });
    return static_cast<int>(done);
}

int SysfsBoard::WriteConfig(const Node& node, const char* buffer, std::size_t size, off_t offset,
                            const Caller& caller) {
    t_writer = caller.pid;
    const off_t limit = node.config->ConfigSize();
    if (offset >= limit) return 0;
    if (IoErrorNow(*node.config)) return -EIO;
    size = std::min<std::size_t>(size, static_cast<std::size_t>(limit - offset));
    emulator::EmulatedPciFunction& function = *node.config->config;
    const std::size_t done = SplitAsTheKernel(
        static_cast<std::uint16_t>(offset), size,
        [&](std::uint16_t at, std::size_t i) { function.WriteByte(at, static_cast<std::uint8_t>(buffer[i])); },
        [&](std::uint16_t at, std::size_t i) {
            std::uint32_t value = 0;
            for (std::size_t b = 0; b < 4; ++b) value |= std::uint32_t{static_cast<std::uint8_t>(buffer[i + b])} << (8 * b);
            function.WriteDword(at, value);
        });
    return static_cast<int>(done);
}

// One read or write of a `config` file is one access of the scenario's
// configuration I/O error window (libpci makes one per register).
bool SysfsBoard::IoErrorNow(const ServedFunction& function) {
    return function.onBus && board_->TakeConfigIoError(function.address);
}

int SysfsBoard::Store(const Node& node, std::string_view text, const Caller& caller) {
    t_writer = caller.pid;
    return node.store ? node.store(text, caller) : -EACCES;
}

ServedFunction* SysfsBoard::FunctionNamed(std::string_view name) {
    const std::string wanted = Trimmed(name);
    for (auto& function : functions_) {
        if (function->Name() == wanted) return function.get();
    }
    return nullptr;
}

// Unless the power is off: then the flash files stay as they were and no
// report is written, as in the emulated run.
void SysfsBoard::SaveState() {
    if (powerCut_) return;
    std::lock_guard lock(saveMutex_);
    std::string problems = board_->Save();
    if (!problems.empty()) std::fprintf(stderr, "vlm318-sysfs-board: %s\n", problems.c_str());
}

void SysfsBoard::CloseFd::operator()(const int* fd) const {
    ::close(*fd);
    delete fd;
}

void SysfsBoard::MarkActionsOn(std::string socketPath) {
    std::lock_guard lock(mutex_);
    marksSocket_ = std::move(socketPath);
    if (marksFd_) return;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    marksFd_.reset(new int(fd));
    // A full queue waits for the listener; a listener that is gone costs a mark, not the board.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Sent while the action is recorded (under mutex_): marks come in the order
// of the actions. Not connected: the listener may start after the server.
void SysfsBoard::MarkAction(std::size_t index) {
    if (!marksFd_ || marksSocket_.empty()) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (marksSocket_.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, marksSocket_.data(), marksSocket_.size());
    const std::string mark = "_BOARD_ACTION=" + std::to_string(index) + "\n";
    if (::sendto(*marksFd_, mark.data(), mark.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address) < 0)
        std::fprintf(stderr, "vlm318-sysfs-board: action %zu not marked: %s\n", index, std::strerror(errno));
}

void SysfsBoard::Record(const std::string& action, const ServedFunction* function) {
    nlohmann::json entry{{"action", action}, {"mailbox_commands", board_->SubmittedCommands()}};
    if (function) {
        entry["function"] = function->Name();
        entry["driver_bound"] = function->bound;  // after the action
        if (emulator::EmulatedVlmController* controller =
                function->onBus ? board_->Controller(function->address) : nullptr)
        {
            // Where the controller stands: firmware restarts and 8-byte writes so far.
            entry["restarts"] = controller->Restarts();
            entry["writes"] = controller->StateReport()["commands"].value("0x1E", 0);
        }
    }
    actions_.push_back(std::move(entry));
    MarkAction(actions_.size() - 1);
}

PciDeviceNode SysfsBoard::NodeOf(const ServedFunction& function) {
    PciDeviceNode node;
    node.name = PciAddressText(function.address);
    return node;
}

// As the kernel's unbind: only a function bound to this driver. For a
// function of the emulated bus the emulated device services decide, with the
// scenario's driver faults (an unbind refused answers EBUSY).
int SysfsBoard::Unbind(std::string_view name) {
    ServedFunction* function = FunctionNamed(name);
    std::lock_guard lock(mutex_);
    if (!function || !function->bound) return -ENODEV;
    ++function->unbinds;
    if (function->onBus && !services_->ChangeDeviceState(NodeOf(*function), DeviceStateChange::Disable)) {
        Record("unbind", function);
        return -EBUSY;
    }
    function->bound = false;
    // The driver's remove disables the device it enabled.
    if (function->enableCount > 0) --function->enableCount;
    Record("unbind", function);
    return 0;
}

// bind: an unbound function this driver takes; drivers_probe: any present
// function, bound already or not (then nothing changes). A probe whose
// driver fails (the scenario's `probe_fails`) still answers success, as the
// kernel does; a failed bind answers the driver's error.
int SysfsBoard::Bind(std::string_view name, bool probeOnly) {
    ServedFunction* function = FunctionNamed(name);
    std::lock_guard lock(mutex_);
    if (!function) return -ENODEV;
    if (!function->hasDriver) return probeOnly ? 0 : -ENODEV;
    if (function->bound && !probeOnly) return -EBUSY;
    if (!function->bound) {
        bool took = true;
        if (function->onBus) {
            const PciDeviceNode node = NodeOf(*function);
            took = probeOnly ? services_->ChangeDeviceState(node, DeviceStateChange::Enable) &&
                                   services_->BoundDriver(node) == std::string(kEmulatedDriver)
                             : services_->BindDriver(node, kEmulatedDriver);
        }
        function->bound = took;
        if (took) ++function->enableCount;  // the driver's probe enables the device
    }
    ++function->probes;
    Record(probeOnly ? "probe" : "bind", function);
    return function->bound || probeOnly ? 0 : -ENODEV;
}

// As the kernel's: any number, 0 does nothing.
int SysfsBoard::Rescan(std::string_view text) {
    const std::optional<std::uint64_t> value = KernelUnsigned(text);
    if (!value) return -EINVAL;
    if (*value == 0) return 0;
    services_->ReenumerateDeviceTree();
    std::lock_guard lock(mutex_);
    Record("rescan", nullptr);
    return 0;
}

// As the kernel's `enable`: CAP_SYS_ADMIN only, never under a driver; 1
// enables (counted), 0 disables what was enabled.
int SysfsBoard::StoreEnable(ServedFunction& function, std::string_view text, const Caller& caller) {
    if (!caller.sysAdmin) return -EPERM;
    const std::optional<std::uint64_t> value = KernelUnsigned(text);
    if (!value) return -EINVAL;
    std::lock_guard lock(mutex_);
    if (function.bound) return -EBUSY;
    if (*value != 0) {
        ++function.enableCount;
    } else {
        if (function.enableCount == 0) return -EIO;
        --function.enableCount;
    }
    return 0;
}

}  // namespace vlm::sysfsboard
