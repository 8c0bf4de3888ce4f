/*
 * Reads the controllers, their flash and the machine around them, and turns the answers into one
 * JSON scenario plus a list of flash images. Run opens configuration space, CaptureOpened finds
 * the controllers and loads the operating system's lists, then each controller is captured in turn
 * and linked to the bridges above it. A controller that cannot be read in full ends the whole
 * capture with a problem line, while gaps in the operating system's view or in the SMBIOS table
 * only leave fields out or add a note. The device list has to be loaded before the bridges are
 * searched, and the bridges before a path is built.
 */
#include "BoardCapture.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>

#include "SmbiosSerials.h"
#include "common/HostInfo.h"
#include "controller/ControllerRegisters.h"
#include "controller/FlashPartTable.h"
#include "platform/PciNaming.h"
#include "platform/emulated/DeviceServicesScenario.h"

namespace vlm::capture {

namespace {

using Json = nlohmann::json;
using namespace vlm318;

constexpr std::uint16_t kHeaderBytes = 64;
constexpr std::uint16_t kStatusRegister = 0x06;
constexpr std::uint16_t kClassRevision = 0x08;
// Three bus numbers of a bridge header start here: primary at 0x18, secondary at 0x19 and
// subordinate at 0x1A.
constexpr std::uint16_t kBusNumbers = 0x18;
constexpr std::uint16_t kCapabilityPointer = 0x34;
constexpr std::uint16_t kCapabilityListBit = 0x10;
constexpr std::uint8_t kPciExpressCapability = 0x10;
constexpr std::uint8_t kFirstCapabilityOffset = 0x40;
constexpr std::uint16_t kExtendedSpace = 0x100;
constexpr std::uint32_t kAllOnes = 0xFFFFFFFFu;
// A list longer than the header space can hold is a loop.
constexpr int kMaxCapabilities = 48;
constexpr std::uint32_t kBridgeClass = 0x0604;
constexpr int kMaxUsbDepth = 16;
constexpr std::uint32_t kReadStatusOpcode = 0x05;
// The raw table starts with these 8 bytes, of which bytes 1 to 3 are the version fields and bytes
// 4 to 7 the length of the structures that follow.
constexpr std::size_t kRawSmbiosHeader = 8;

// Upper-case hex, padded with zeros to at least `digits`: Hex(5, 2) is "05". A wider value is not
// cut, so Hex(0x1234, 2) is "1234".
std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// Two digits per byte in memory order, without separators: the bytes 0A FF become "0AFF".
template <class Bytes>
std::string HexBytes(const Bytes& bytes) {
    std::string text;
    for (std::uint8_t b : bytes) text += Hex(b, 2);
    return text;
}

// The little-endian 16-bit value at `at` of a configuration header.
std::uint32_t Word(const std::vector<std::uint8_t>& header, std::size_t at) {
    // Bytes 34 12 give 0x1234. There is no range check, so `at + 1` must lie within the header; a
    // Header() result has 64 bytes.
    return std::uint32_t{header[at]} | (std::uint32_t{header[at + 1]} << 8);
}

// The data-memory registers the tool reads at discovery and at programming,
// with the bytes of each it uses.
struct Register {
    std::uint32_t address;
    // CaptureController keeps this many bytes from the front of the answer, so it must not exceed
    // what one Read returns.
    std::size_t bytes;
};
constexpr Register kDiscoveryRegisters[] = {
    {SSC_ADDR, 1},
    {SMI_ADDR, 1},
    {CHIPTYPE_ADDR, 4},
    {SVID_ADDR, 2},
    {SSID_ADDR, 2},
    {FWCTRL_ADDR, 1},
    {BATTERYCHARGE_ADDR, 1},
    {SSEMPCURADJUST_PORTA_ADDR, 1},
    {SSEMPCURENABLE_PORTA_ADDR, 1},
    {SSEMPCURADJUST_PORTB_ADDR, 1},
    {SSEMPCURENABLE_PORTB_ADDR, 1},
    {HSRFD_ADDR, 3},
    {SPI_PACE_ADDR, 1},
};

std::string Name(PciAddress address) { return FormatPciFunctionName(address.bus, address.device, address.function); }

// Holds the state of one capture. The machine and the options are kept by reference and must
// outlive it; the interface, device and bridge lists are filled once in CaptureOpened and only
// looked up after that.
class Capturer {
public:
    Capturer(ReadOnlyMachine& machine, const CaptureOptions& options)
        : machine_(machine), io_(machine.Controllers()), options_(options) {}

    // The work sits in CaptureOpened so that each of its early failure returns still comes back
    // here and reaches Close.
    CaptureResult Run() {
        if (!io_.Open()) return Failure("configuration space cannot be opened (libpci)");
        CaptureResult result = CaptureOpened();
        io_.Close();
        return result;
    }

private:
    static CaptureResult Failure(std::string problem) { return CaptureResult{std::nullopt, std::move(problem)}; }

    CaptureResult CaptureOpened() {
        const std::vector<PciAddress> controllers = FindControllers();
        if (controllers.empty()) {
            return Failure(options_.address ? "no VLM318x controller at " + Name(*options_.address)
                                            : std::string("no VLM318x controller found"));
        }
        interfaces_ = machine_.HostControllerInterfaces();
        // A device list that cannot be read becomes an empty one: the capture goes on, but without
        // bridges, hardware ids or driver state.
        nodes_ = machine_.PciDevices().value_or(std::vector<PciDeviceNode>{});
        // Walks nodes_, so it must follow the line that fills it; PathTo below depends on the
        // bridges it finds.
        FindBridges();

        CapturedBoard board;
        board.scenario = Json{{"description", "Captured by vlm318-capture"},
                              {"captured", {{"serials", options_.keepSerials ? "kept" : "replaced"}}},
                              {"controllers", Json::array()}};
        // Shared by all controllers, so a bridge above two of them is written once. The set also
        // puts the bridges in order of bus, device and function.
        std::set<std::uint32_t> bridgesUsed;
        for (PciAddress address : controllers) {
            std::string problem;
            Json entry = CaptureController(address, board, problem);
            // One unreadable controller discards the board, including the flash images already
            // collected for the controllers before it.
            if (!problem.empty()) return Failure(Name(address) + ": " + problem);
            entry["pci_path"] = PathTo(address, bridgesUsed);
            board.scenario["controllers"].push_back(std::move(entry));
        }
        if (!bridgesUsed.empty()) {
            board.scenario["functions"] = Json::array();
            // The keys were taken from bridges_ by PathTo, so at() finds each of them.
            for (std::uint32_t key : bridgesUsed) board.scenario["functions"].push_back(BridgeEntry(bridges_.at(key)));
        }
        CaptureSmbios(board);
        return CaptureResult{std::move(board), {}};
    }

    // The tool's own selection: the one address, or every known controller
    // of buses 0..59, function outermost and bus innermost.
    std::vector<PciAddress> FindControllers() {
        std::vector<PciAddress> found;
        // An address counts only if its vendor and device id belong to a known controller. This
        // holds for an address the user named as well, which is how a wrong one ends in the "no
        // VLM318x controller at" message.
        auto consider = [&](PciAddress address) {
            if (IsKnownController(io_.ConfigDword(address, PCI_VENDOR_DEVICE))) found.push_back(address);
        };
        if (options_.address) {
            consider(*options_.address);
            return found;
        }
        // The nesting decides the order of the controllers in the scenario: with controllers at
        // 01:00.1 and 02:00.0, the latter comes first because function 0 is scanned over all
        // devices and buses before function 1.
        for (std::uint32_t f = 0; f < SCAN_FUNCTION_COUNT; ++f)
            for (std::uint32_t d = 0; d < SCAN_DEVICE_COUNT; ++d)
                for (std::uint32_t b = 0; b < SCAN_BUS_COUNT; ++b)
                    consider(PciAddress{static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(d),
                                        static_cast<std::uint8_t>(f)});
        return found;
    }

    std::vector<std::uint8_t> Header(PciAddress address) {
        std::vector<std::uint8_t> header;
        for (std::uint16_t offset = 0; offset < kHeaderBytes; offset += 4) {
            const std::uint32_t dword = io_.ConfigDword(address, offset);
            // Splits each dword lowest byte first, which restores the byte order of configuration
            // space: 0x12345678 is stored as 78 56 34 12. Word() relies on this order.
            for (int i = 0; i < 4; ++i) header.push_back(static_cast<std::uint8_t>(dword >> (8 * i)));
        }
        return header;
    }

    // The capability list of configuration space: id and offset of each.
    Json Capabilities(PciAddress address, const std::vector<std::uint8_t>& header, bool& pcie) {
        Json list = Json::array();
        if ((header[kStatusRegister] & kCapabilityListBit) == 0) return list;
        // The two low bits of a capability pointer are reserved and masked off, so 0x43 is
        // followed as 0x40.
        std::uint8_t at = header[kCapabilityPointer] & 0xFC;
        // A pointer below 0x40 would lead back into the header; zero is the regular end of the
        // list. The count stops a list that links back to itself, as 192 bytes hold at most 48
        // entries of 4 bytes.
        for (int i = 0; i < kMaxCapabilities && at >= kFirstCapabilityOffset; ++i) {
            const std::uint8_t id = io_.ConfigByte(address, at);
            list.push_back(Json{{"id", Hex(id, 2)}, {"offset", Hex(at, 2)}});
            if (id == kPciExpressCapability) pcie = true;
            at = io_.ConfigByte(address, static_cast<std::uint16_t>(at + 1)) & 0xFC;
        }
        return list;
    }

    // Builds the scenario entry of one controller. On failure `problem` is set and the returned
    // JSON is null, so the caller must look at `problem` before using the value.
    Json CaptureController(PciAddress address, CapturedBoard& board, std::string& problem) {
        const std::vector<std::uint8_t> header = Header(address);
        auto word = [&](std::size_t at) { return Word(header, at); };
        bool pcie = false;
        Json entry{{"bus", address.bus},
                   {"device", address.device},
                   {"function", address.function},
                   {"device_id", Hex(word(2), 4)},
                   {"revision", Hex(header[kClassRevision], 2)},
                   {"subsystem_vendor_id", Hex(word(PCI_SUBSYSTEM), 4)},
                   {"subsystem_id", Hex(word(PCI_SUBSYSTEM + 2), 4)},
                   {"config_header", HexBytes(header)}};
        // Must run before "pcie" is worked out below, because it fills that flag as a side effect.
        entry["capabilities"] = Capabilities(address, header, pcie);
        // Without the capability, the extended space tells: a conventional
        // function's configuration ends at 256 bytes and reads as all ones past it.
        entry["pcie"] = pcie || io_.ConfigDword(address, kExtendedSpace) != kAllOnes;

        if (auto version = io_.Read(address, TARGET_CODE, FW_VERSION_ADDR)) {
            std::array<std::uint8_t, 6> bytes{};
            std::copy_n(version->begin(), bytes.size(), bytes.begin());
            entry["running_version"] = FormatVersionText(bytes);
        } else {
            return Fail(problem, "its firmware version cannot be read");
        }
        Json xdata = Json::object();
        for (const Register& reg : kDiscoveryRegisters) {
            auto bytes = io_.Read(address, TARGET_XDATA, reg.address);
            if (!bytes) return Fail(problem, "its register " + Hex(reg.address, 4) + " cannot be read");
            // The answer is cut to the bytes listed for the register: with a count of 2, an answer
            // starting 34 12 56 is stored as "3412".
            xdata[Hex(reg.address, 4)] = HexBytes(std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + reg.bytes));
        }
        entry["xdata"] = std::move(xdata);

        Json flash = CaptureFlash(address, board, problem);
        // CaptureFlash returns null JSON on failure, which would otherwise be stored as the
        // entry's flash.
        if (!problem.empty()) return {};
        entry["flash"] = std::move(flash);
        // Has no way to fail the capture: whatever the operating system does not tell is left out
        // of the entry.
        AddDeviceServices(address, entry);
        return entry;
    }

    // Sets the problem and hands back null JSON, so that a failing step can be left in one return
    // statement.
    static Json Fail(std::string& problem, std::string what) {
        problem = std::move(what);
        return {};
    }

    // The part as the tool identifies it: each row asked with its own opcode
    // and extra-byte count (answers are kept per pair: most rows share one).
    const FlashPart* IdentifyFlash(PciAddress address, std::array<std::uint8_t, 3>& id) {
        std::map<std::uint32_t, std::optional<std::array<std::uint8_t, 8>>> answers;
        for (const FlashPart& row : FlashPartTable) {
            // Opcode and count share one key: opcode 0x9F with 0 extra bytes is 0x9F00.
            const std::uint32_t key = (std::uint32_t{row.idOpcode} << 8) | row.idExtraBytes;
            auto [slot, added] = answers.try_emplace(key);
            // Only the first row with a pair reads the chip. A failed read is kept as an empty
            // answer too, so later rows with that pair are skipped without another try.
            if (added) slot->second = io_.Read(address, TARGET_SPI_ID, row.idExtraBytes, row.idOpcode);
            if (!slot->second) continue;
            const auto& answer = *slot->second;
            // The first matching row wins, so the table's order matters. 0xFF as a row's third
            // byte accepts any third byte, and the id returned is the chip's answer rather than
            // the row's pattern.
            if (answer[0] == row.jedecId[0] && answer[1] == row.jedecId[1] &&
                (row.jedecId[2] == 0xFF || row.jedecId[2] == answer[2])) {
                std::copy_n(answer.begin(), 3, id.begin());
                return &row;
            }
        }
        return nullptr;
    }

    // Identification comes first because the part's row gives the size of the image, and with it
    // how much is read.
    Json CaptureFlash(PciAddress address, CapturedBoard& board, std::string& problem) {
        std::array<std::uint8_t, 3> id{};
        const FlashPart* part = IdentifyFlash(address, id);
        if (part == nullptr) return Fail(problem, "its flash answers as no part of the tool's table");
        auto status = io_.Read(address, TARGET_SPI_ID, 0, kReadStatusOpcode);
        if (!status) return Fail(problem, "its flash status register cannot be read");
        // The buffer gets its full size here, since ReadInto is handed only the buffer and a start
        // address of 0.
        CapturedFlash file{FlashFileName(address), std::vector<std::uint8_t>(part->FlashSize())};
        if (!io_.ReadInto(address, TARGET_SPI, 0, file.bytes)) return Fail(problem, "its flash cannot be read");
        Json flash{{"jedec", HexBytes(id)}, {"part", std::string(part->partName.data())},
                   {"file", file.fileName}, {"status", Hex((*status)[0], 2)}};
        // Added only after the whole flash was read. The JSON above takes the file name first, as
        // the move empties `file`.
        board.flashes.push_back(std::move(file));
        return flash;
    }

    // The pointer leads into nodes_ and stays valid only while that list is unchanged. Null means
    // that the operating system lists no such function in the managed domain.
    const PciDeviceNode* NodeAt(PciAddress address) const {
        auto found = std::find_if(nodes_.begin(), nodes_.end(), [&](const PciDeviceNode& node) {
            return node.domain == kManagedPciDomain && node.busNumber == address.bus &&
                   node.address == PciAddressValue(address.device, address.function);
        });
        return found == nodes_.end() ? nullptr : &*found;
    }

    // How the operating system sees the controller: its interface, its node,
    // its driver and the USB tree behind it.
    void AddDeviceServices(PciAddress address, Json& entry) {
        if (const PciDeviceNode* node = NodeAt(address)) {
            if (!node->hardwareId.empty()) entry["hardware_id"] = node->hardwareId;
            // An empty driver name means that no driver is bound and marks the device as disabled.
            // If the driver cannot be determined, the field is left out.
            if (auto driver = machine_.BoundDriver(*node); driver && driver->empty()) entry["device_enabled"] = false;
        }
        auto interface = std::find_if(interfaces_.begin(), interfaces_.end(), [&](const HostControllerInterface& i) {
            return i.domain == kManagedPciDomain && i.busNumber == address.bus &&
                   i.address == PciAddressValue(address.device, address.function);
        });
        // Without an interface or its description, the entry gets neither location nor USB tree.
        if (interface == interfaces_.end() || !interface->deviceDescription) return;
        entry["description"] = *interface->deviceDescription;
        // The location is written only if it differs from the text that follows from the address,
        // so a missing field stands for the usual text.
        if (interface->locationText &&
            *interface->locationText != FormatPciLocationText(address.bus, address.device, address.function))
            entry["location"] = *interface->locationText;
        if (!interface->interfacePath) return;
        auto hubs = machine_.RootHubs(*interface->interfacePath);
        if (!hubs) return;
        Json usb = Json::array();
        for (const std::string& hub : *hubs) usb.push_back(HubEntry(hub, 0));
        entry["usb"] = std::move(usb);
    }

    // Calls DeviceEntry for each port, which calls back here for a hub plugged into it; `depth` is
    // 0 for a root hub. A hub whose port count cannot be read is written with 0 ports.
    Json HubEntry(const std::string& hub, int depth) {
        const std::uint8_t ports = machine_.HubPortCount(hub).value_or(0);
        Json devices = Json::array();
        // Ports count from 1. The counter is wider than a byte because with 255 ports an 8-bit one
        // would wrap to 0 and the loop would not end.
        for (unsigned port = 1; port <= ports; ++port) {
            auto device = DeviceEntry(hub, static_cast<std::uint8_t>(port), depth);
            if (device) devices.push_back(std::move(*device));
        }
        return Json{{"ports", ports}, {"devices", std::move(devices)}};
    }

    std::optional<Json> DeviceEntry(const std::string& hub, std::uint8_t port, int depth) {
        auto connection = machine_.PortConnection(hub, port);
        // A port that cannot be queried is left out just like an empty one.
        if (!connection || connection->status == UsbConnectionStatus::NoDeviceConnected) return std::nullopt;
        Json device{{"port", port}};
        // From here on only departures from the normal case are written: a status other than
        // connected, or a configuration value of 0.
        if (connection->status != UsbConnectionStatus::DeviceConnected)
            device["status"] = ConnectionStatusName(connection->status);
        if (connection->configurationValue == 0) device["configured"] = false;
        if (auto facts = machine_.DeviceFacts(hub, port)) {
            if (!facts->product.empty()) device["name"] = facts->product;
            // The placeholder is used only where a serial exists, so the scenario still shows
            // which devices have one.
            if (!facts->serial.empty())
                device["serial"] = options_.keepSerials ? facts->serial : std::string(kSerialPlaceholder);
            if (!facts->mounts.empty())
                device["mount"] = Json{{"device", facts->mounts.front().device}, {"at", facts->mounts.front().mountPoint}};
        }
        if (connection->isHub) {
            device["hub"] = true;
            auto child = machine_.AttachedHub(hub, port);
            // Limits the recursion: hubs at depths 0 to 15 are listed with their ports. A hub
            // below those, or one that cannot be opened, keeps its "hub" mark without ports or
            // devices.
            if (child && depth + 1 < kMaxUsbDepth) {
                Json below = HubEntry(*child, depth + 1);
                device["ports"] = below["ports"];
                device["devices"] = below["devices"];
            }
        }
        return device;
    }

    struct Bridge {
        PciAddress address;
        std::vector<std::uint8_t> header;
        // The number of the bus directly behind the bridge, by which PathTo climbs from a device
        // to the bridge above it.
        std::uint8_t secondary = 0;
    };

    // Packs bus, device and function into one ordered number: 02:1C.1 gives 0x200 | 0xE0 | 1 =
    // 0x2E1.
    static std::uint32_t Key(PciAddress a) { return (std::uint32_t{a.bus} << 8) | (std::uint32_t{a.device} << 3) | a.function; }

    // Every PCI bridge the device manager lists, by the bus behind it.
    void FindBridges() {
        for (const PciDeviceNode& node : nodes_) {
            // Missing numbers cannot be addressed, and a bus above 0xFF would be cut to another
            // bus by the cast below.
            if (node.domain != kManagedPciDomain || !node.busNumber || !node.address || *node.busNumber > 0xFF)
                continue;
            const PciAddress address{static_cast<std::uint8_t>(*node.busNumber),
                                     static_cast<std::uint8_t>((*node.address >> 16) & 0x1F),
                                     static_cast<std::uint8_t>(*node.address & 0x7)};
            // The upper 16 bits of this dword are class and subclass, so 0x06040001 passes as
            // 0x0604. The full header is read only for functions that pass.
            if ((io_.ConfigDword(address, kClassRevision) >> 16) != kBridgeClass) continue;
            Bridge bridge{address, Header(address), 0};
            bridge.secondary = bridge.header[kBusNumbers + 1];
            bridges_.emplace(Key(address), std::move(bridge));
        }
    }

    // The bridges from the root port down to the controller, and the controller.
    Json PathTo(PciAddress address, std::set<std::uint32_t>& used) {
        std::vector<PciAddress> path{address};
        std::uint8_t bus = address.bus;
        std::set<std::uint32_t> seen;  // bus numbers that loop end the walk
        // Bus 0 has no bridge above it. For a controller at 03:00.0 behind a bridge 00:1C.0 with
        // secondary bus 3, the path becomes 00:1C.0, 03:00.0.
        while (bus != 0) {
            auto above = std::find_if(bridges_.begin(), bridges_.end(),
                                      [bus](const auto& item) { return item.second.secondary == bus; });
            // If no bridge leads to the bus, or one comes up a second time, the path found so far
            // is kept and returned.
            if (above == bridges_.end() || !seen.insert(above->first).second) break;
            path.insert(path.begin(), above->second.address);
            used.insert(above->first);
            bus = above->second.address.bus;
        }
        Json names = Json::array();
        for (PciAddress a : path) names.push_back(Name(a));
        return names;
    }

    // Written from the stored header, without another read. The class is put together from its
    // highest byte down, and "config" holds the three bus number bytes under the key "18", so that
    // the scenario's bridge leads to the same buses.
    static Json BridgeEntry(const Bridge& bridge) {
        const auto& h = bridge.header;
        auto word = [&](std::size_t at) { return Word(h, at); };
        return Json{{"bus", bridge.address.bus},
                    {"device", bridge.address.device},
                    {"function", bridge.address.function},
                    {"vendor_id", Hex(word(0), 4)},
                    {"device_id", Hex(word(2), 4)},
                    {"class", Hex(h[0x0B], 2) + Hex(h[0x0A], 2) + Hex(h[0x09], 2)},
                    {"revision", Hex(h[kClassRevision], 2)},
                    {"pcie", true},
                    {"config", {{Hex(kBusNumbers, 2), HexBytes(std::vector<std::uint8_t>(h.begin() + kBusNumbers,
                                                                                       h.begin() + kBusNumbers + 3))}}}};
    }

    void CaptureSmbios(CapturedBoard& board) {
        const std::vector<std::uint8_t> raw = machine_.RawSmbiosTable();
        // Also guards the reads of bytes 1 to 7 below. A table with a header but no structures
        // counts as none.
        if (raw.size() <= kRawSmbiosHeader) {
            board.notes.push_back("the machine offers no SMBIOS table");
            return;
        }
        // The header's length, where the table is not shorter than it says.
        const std::size_t declared = std::size_t{raw[4]} | (std::size_t{raw[5]} << 8) | (std::size_t{raw[6]} << 16) |
                                     (std::size_t{raw[7]} << 24);
        // The smaller of the declared length and the bytes present is used, so a header that
        // claims too much cannot lead past the end. The span points into `raw`, which has to live
        // as long as it is used.
        const std::span<const std::uint8_t> structures(
            raw.data() + kRawSmbiosHeader, std::min(declared, raw.size() - kRawSmbiosHeader));
        std::vector<std::uint8_t> table(structures.begin(), structures.end());
        if (!options_.keepSerials) {
            // Works on the structures without the 8-byte header. An empty result drops the table
            // rather than writing serial numbers the user did not ask to keep.
            auto scrubbed = ReplaceSmbiosSerials(structures);
            if (!scrubbed) {
                board.notes.push_back("the SMBIOS table is malformed: left out, since its serial numbers cannot be "
                                      "found (--keep-serials keeps it as read)");
                return;
            }
            table = std::move(scrubbed->table);
        }
        board.scenario["smbios"] = Json{{"major", raw[1]}, {"minor", raw[2]}, {"revision", raw[3]},
                                        {"structures_hex", HexBytes(table)}};
    }

    ReadOnlyMachine& machine_;
    ReadOnlyControllers& io_;
    const CaptureOptions& options_;
    std::vector<HostControllerInterface> interfaces_;
    std::vector<PciDeviceNode> nodes_;
    std::map<std::uint32_t, Bridge> bridges_;
};

}  // namespace

// Fixed widths for bus and device keep the names of different controllers apart, so their images
// can share one folder.
std::string FlashFileName(PciAddress address) {
    return "flash-" + Hex(address.bus, 2) + "-" + Hex(address.device, 2) + "-" + Hex(address.function, 1) + ".bin";
}

CaptureResult CaptureBoard(ReadOnlyMachine& machine, const CaptureOptions& options) {
    return Capturer(machine, options).Run();
}

}  // namespace vlm::capture
