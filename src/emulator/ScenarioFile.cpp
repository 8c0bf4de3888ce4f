// Reading a scenario file into an emulated board (docs/emulator.md).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>

#include "emulator/EmulatedBoard.h"
#include "emulator/HexText.h"
#include "platform/OwnFiles.h"

namespace vlm::emulator {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Scenario files are small; a bigger one is a mistake, not a scenario.
constexpr std::uintmax_t kMaxScenarioSize = 16u * 1024u * 1024u;
// A board server's slow_access: a second per access is as slow as it gets.
constexpr std::uint64_t kMaxAccessLatencyUs = 1000000;

// One JSON object of the scenario with its place in the file, so every
// complaint can say where it is.
class Fields {
public:
    // Refusing anything but an object here lets the getters look up keys without checking the type
    // again. Every complaint leaves as a ScenarioError that starts with the file name.
    Fields(const Json& object, std::string where, const std::string& file)
        : object_(object), where_(std::move(where)), file_(file) {
        if (!object_.is_object()) Fail("must be an object");
    }

    [[noreturn]] void Fail(const std::string& problem) const {
        throw ScenarioError(file_ + ": " + (where_.empty() ? std::string() : where_ + ": ") + problem);
    }
    [[noreturn]] void FailKey(const std::string& key, const std::string& problem) const {
        throw ScenarioError(file_ + ": " + Path(key) + ": " + problem);
    }
    // Builds the dotted place used in complaints: key "kind" inside "controllers[0].faults[1]"
    // becomes "controllers[0].faults[1].kind". At the top level, where the place is empty, the key
    // stands alone.
    std::string Path(const std::string& key) const { return where_.empty() ? key : where_ + "." + key; }

    bool Has(const std::string& key) const { return object_.contains(key); }
    const Json& Required(const std::string& key) const {
        if (!Has(key)) Fail("missing key \"" + key + "\"");
        return object_.at(key);
    }

    std::uint64_t Integer(const std::string& key, std::uint64_t max) const {
        const Json& value = Required(key);
        // The JSON parser marks only whole literals without a minus sign as unsigned, so -1, 3.0
        // and "3" are all refused, and the comparison with the maximum cannot go wrong through a
        // sign.
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max)
            FailKey(key, "must be a whole number from 0 to " + std::to_string(max));
        return value.get<std::uint64_t>();
    }
    std::uint64_t Integer(const std::string& key, std::uint64_t max, std::uint64_t fallback) const {
        // The fallback is returned as given; only a value from the file is held against the
        // maximum.
        return Has(key) ? Integer(key, max) : fallback;
    }
    // A number from 0 to `max` (fractions allowed), or the fallback when absent.
    double Number(const std::string& key, double max, double fallback) const {
        if (!Has(key)) return fallback;
        const Json& value = object_.at(key);
        if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > max)
            FailKey(key, "must be a number from 0 to " + std::to_string(static_cast<long long>(max)));
        return value.get<double>();
    }

    // A hexadecimal text ("3182", "0x1E") or a plain number.
    std::uint64_t Hex(const std::string& key, std::uint64_t max) const {
        const Json& value = Required(key);
        std::optional<std::uint64_t> number;
        // Text is read as hexadecimal and a JSON number at its face value, so "10" gives 16 while
        // 10 gives 10. Any other type leaves the number unset and is refused below.
        if (value.is_string()) number = ParseHexNumberText(value.get<std::string>());
        if (value.is_number_unsigned()) number = value.get<std::uint64_t>();
        if (!number) FailKey(key, "bad hex text " + value.dump());
        if (*number > max) FailKey(key, "hex value " + value.dump() + " is above " + HexText(max));
        return *number;
    }
    template <typename T>
    std::optional<T> OptionalHex(const std::string& key, std::uint64_t max) const {
        if (!Has(key)) return std::nullopt;
        // The cast keeps the value only if `max` fits in T, so a caller must pass a maximum that
        // matches the type, such as 0xFF for a byte.
        return static_cast<T>(Hex(key, max));
    }

    std::vector<std::uint8_t> HexBytes(const std::string& key, std::size_t exactSize = 0) const {
        const Json& value = Required(key);
        std::optional<std::vector<std::uint8_t>> bytes;
        if (value.is_string()) bytes = ParseHexBytesText(value.get<std::string>());
        if (!bytes) FailKey(key, "bad hex byte text " + value.dump());
        // An exact size of 0 accepts any length. The parser refuses empty text, so the result
        // still holds at least one byte.
        if (exactSize != 0 && bytes->size() != exactSize)
            FailKey(key, "needs " + std::to_string(exactSize) + " bytes, " + value.dump() + " has " +
                             std::to_string(bytes->size()));
        return *bytes;
    }

    std::string Text(const std::string& key) const {
        const Json& value = Required(key);
        if (!value.is_string()) FailKey(key, "must be a text");
        return value.get<std::string>();
    }

    const Json& Array(const std::string& key) const {
        const Json& value = Required(key);
        if (!value.is_array()) FailKey(key, "must be an array");
        return value;
    }

    const Json& object() const { return object_; }
    const std::string& where() const { return where_; }
    const std::string& file() const { return file_; }

    static std::string HexText(std::uint64_t value) {
        std::ostringstream text;
        text << "0x" << std::uppercase << std::hex << value;
        return text.str();
    }

private:
    // The object and the file name are borrowed, not copied: the JSON document and the name string
    // must outlive each Fields made from them. The place is a copy, because callers build it on
    // the fly.
    const Json& object_;
    std::string where_;
    const std::string& file_;
};

std::string Indexed(const std::string& list, std::size_t index) { return list + "[" + std::to_string(index) + "]"; }

PciAddress ReadAddress(const Fields& fields) {
    // These are plain JSON numbers, unlike the hexadecimal address text that a board fault takes:
    // bus 16 here is the bus written "10" there. The limits are those of a PCI address, so the
    // casts lose nothing.
    return PciAddress{static_cast<std::uint8_t>(fields.Integer("bus", 255)),
                      static_cast<std::uint8_t>(fields.Integer("device", 31)),
                      static_cast<std::uint8_t>(fields.Integer("function", 7))};
}

std::uint8_t ReadTarget(const Fields& fields) {
    static const std::map<std::string, std::uint8_t> kNames = {{"xdata", command::kTargetXdata},
                                                               {"code", command::kTargetCode},
                                                               {"spi", command::kTargetSpi},
                                                               {"spi_id", command::kTargetSpiId}};
    const Json& value = fields.Required("target");
    if (value.is_string()) {
        auto named = kNames.find(value.get<std::string>());
        // A text that is no known name falls through to the hexadecimal reading, so "spi", "10",
        // "0x10" and the number 16 all select the same target, and a misspelt name is reported as
        // bad hex text.
        if (named != kNames.end()) return named->second;
    }
    return static_cast<std::uint8_t>(fields.Hex("target", 0xFF));
}

std::optional<std::uint32_t> ReadTimes(const Fields& fields) {
    // An absent key means once. An unset result stands for "always", so a caller must not take it
    // for a missing setting.
    if (!fields.Has("times")) return 1;
    const Json& value = fields.object().at("times");
    if (value.is_string() && value.get<std::string>() == "always") return std::nullopt;
    // Zero is refused, and the upper limit keeps the cast to 32 bits exact.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 1 || value.get<std::uint64_t>() > 0xFFFFFFFFu)
        fields.FailKey("times", "must be \"always\" or a whole number from 1");
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

// Reads the keys common to all faults first, then those that the kind calls for. A key that
// belongs to another kind is not looked at and raises no complaint.
EmulatedFault ReadFault(const Fields& fields) {
    std::string kindName = fields.Text("kind");
    auto kind = FaultKindFromName(kindName);
    if (!kind) fields.FailKey("kind", "unknown fault kind \"" + kindName + "\"");
    EmulatedFault fault;
    fault.kind = *kind;
    // Without the key the count is 0.
    fault.after = static_cast<std::uint32_t>(fields.Integer("after", 0xFFFFFFFFu, 0));
    fault.times = ReadTimes(fields);
    using Kind = EmulatedFault::Kind;
    switch (fault.kind) {
        case Kind::kCommandFails:
            // The command is required for this kind, while the two kinds below leave it unset when
            // the key is absent. The target is optional here too.
            fault.command = static_cast<std::uint8_t>(fields.Hex("command", 0xFF));
            if (fields.Has("target")) fault.target = ReadTarget(fields);
            break;
        case Kind::kStopsAnswering:
        case Kind::kDoorbellLost:
            fault.command = fields.OptionalHex<std::uint8_t>("command", 0xFF);
            break;
        case Kind::kReadCorrupt:
            // Without a target the fault applies to reads of the SPI flash. The address has no
            // default, while the length falls back to one byte and the mask to 0xFF.
            fault.target = fields.Has("target") ? ReadTarget(fields) : command::kTargetSpi;
            fault.address = static_cast<std::uint32_t>(fields.Hex("address", 0xFFFFFFFFu));
            fault.length = static_cast<std::uint32_t>(fields.Integer("length", 0xFFFFFFFFu, 1));
            fault.mask = fields.OptionalHex<std::uint8_t>("xor", 0xFF).value_or(0xFF);
            break;
        case Kind::kStuckBits:
            fault.address = static_cast<std::uint32_t>(fields.Hex("address", 0xFFFFFFFFu));
            fault.length = static_cast<std::uint32_t>(fields.Integer("length", 0xFFFFFFFFu, 1));
            fault.mask = fields.OptionalHex<std::uint8_t>("mask", 0xFF).value_or(0xFF);
            break;
        case Kind::kUnknownId:
            // Without this key the answer stays as EmulatedFault initialises it. The exact size of
            // 3 makes sure the copy fills the array and does not run past it.
            if (fields.Has("answer")) {
                auto answer = fields.HexBytes("answer", 3);
                std::copy(answer.begin(), answer.end(), fault.answer.begin());
            }
            break;
        case Kind::kVersionOverride: {
            auto version = fields.HexBytes("version", kVersionSize);
            std::copy(version.begin(), version.end(), fault.version.begin());
            break;
        }
    }
    // Integer accepts 0, so an explicit zero length has to be caught here. The test names the two
    // kinds that read a length, because the others leave the field at its initial value.
    if ((fault.kind == Kind::kReadCorrupt || fault.kind == Kind::kStuckBits) && fault.length == 0)
        fields.FailKey("length", "must be at least 1");
    return fault;
}

// The flash file beside the scenario; someone else may have put anything
// there, so a link, a FIFO or a device is refused and nothing blocks.
std::vector<std::uint8_t> ReadFlashFile(const Fields& fields, const fs::path& path, std::size_t partSize) {
    // Opened read-only and without O_CREAT, so reading a scenario that is later refused creates no
    // file. The bytes come back unpadded, and may be fewer than the part holds.
    std::string problem;
    const int fd = OpenRegularFile(path.string(), O_RDONLY, 0, problem);
    // errno must be tested before any other call can change it. A missing file is the one failure
    // that is accepted; the others are reported with the problem text from the open.
    if (fd < 0 && errno == ENOENT) return {};  // a blank flash, created at the first save
    if (fd < 0) fields.FailKey("file", problem);
    struct stat info {};
    const bool sized = ::fstat(fd, &info) == 0;
    std::optional<std::vector<std::uint8_t>> bytes = ReadUpTo(fd, partSize);
    // Saved before close(), which may overwrite errno, so that the complaint below gives the
    // reason for the failed read.
    const int error = errno;
    ::close(fd);
    if (!sized || !bytes) fields.FailKey("file", path.string() + " cannot be read (" + std::strerror(error) + ")");
    if (bytes->size() > partSize)
        fields.FailKey("file", path.string() + " holds " + std::to_string(info.st_size) +
                                   " bytes, more than the part's " + std::to_string(partSize));
    return std::move(*bytes);
}

// The path travels beside the configuration because the file is mapped only when the controller is
// added to the board. An empty path means the scenario names no flash file.
struct ControllerEntry {
    EmulatedControllerConfig config;
    fs::path flashFile;
};

// What the scenario's top level gives every controller.
struct ControllerDefaults {
    std::uint64_t busyPolls = 0;
    std::optional<EmulatedTimeModel> timeModel;
};

ControllerDefaults ReadControllerDefaults(const Fields& top) {
    ControllerDefaults defaults;
    defaults.busyPolls = top.Integer("busy_polls", 1000000, 0);
    // The presence of the object turns time modelling on, even when it is empty. Each key that is
    // left out keeps the struct's own value: {"erase_4k_ms": 45} changes that one time and leaves
    // page programming at 800 microseconds.
    if (top.Has("time_model")) {
        Fields model(top.Required("time_model"), top.Path("time_model"), top.file());
        EmulatedTimeModel m;
        m.configAccessUs = model.Number("config_access_us", 1e6, m.configAccessUs);
        m.pageProgramUs = model.Number("page_program_us", 1e6, m.pageProgramUs);
        m.eraseMs4K = model.Number("erase_4k_ms", 1e6, m.eraseMs4K);
        m.eraseMs32K = model.Number("erase_32k_ms", 1e6, m.eraseMs32K);
        m.eraseMs64K = model.Number("erase_64k_ms", 1e6, m.eraseMs64K);
        defaults.timeModel = m;
    }
    return defaults;
}

// An object of hex addresses, each with the bytes placed from it upward, all
// below `size`: data memory (`xdata`) or a function's configuration (`config`).
std::map<std::uint16_t, std::vector<std::uint8_t>> ReadPlacedBytes(const Fields& fields, const std::string& key,
                                                                   std::uint32_t size, const std::string& what) {
    std::map<std::uint16_t, std::vector<std::uint8_t>> placed;
    Fields object(fields.Required(key), fields.Path(key), fields.file());
    for (const auto& [name, value] : object.object().items()) {
        // The key itself is the address and is always read as hexadecimal, with or without "0x".
        auto address = ParseHexNumberText(name);
        if (!address || *address >= size) object.FailKey(name, "bad " + what + " \"" + name + "\"");
        auto bytes = object.HexBytes(name);
        // The end may equal `size` but not pass it. With a size of 0x10000, one byte at FFFF ends
        // at 0x10000 and fits, while two bytes there are refused with "bytes run past 0xFFFF". The
        // address was already found to be below `size`, so the sum cannot wrap.
        if (*address + bytes.size() > size) object.FailKey(name, "bytes run past " + Fields::HexText(size - 1));
        placed[static_cast<std::uint16_t>(*address)] = bytes;
    }
    return placed;
}

// Builds one controller's configuration without touching the board. The flash part has to be found
// before the flash file is read, since its size limits how much the file may hold.
ControllerEntry ReadController(const Fields& fields, const fs::path& folder, const ControllerDefaults& defaults) {
    ControllerEntry entry;
    EmulatedControllerConfig& config = entry.config;
    config.address = ReadAddress(fields);
    config.deviceId = fields.OptionalHex<std::uint16_t>("device_id", 0xFFFF).value_or(0x3182);
    config.revision = fields.OptionalHex<std::uint8_t>("revision", 0xFF).value_or(0);
    config.subsystemVendorId = fields.OptionalHex<std::uint16_t>("subsystem_vendor_id", 0xFFFF);
    config.subsystemId = fields.OptionalHex<std::uint16_t>("subsystem_id", 0xFFFF);
    // A controller's own value replaces the one from the top level. The time model below has no
    // such override and is the same for every controller of the scenario.
    config.busyPolls = static_cast<std::uint32_t>(fields.Integer("busy_polls", 1000000, defaults.busyPolls));
    config.timeModel = defaults.timeModel;

    Fields flash(fields.Required("flash"), fields.Path("flash"), fields.file());
    // These three bytes do two jobs: they select the part, and they are kept as the controller's
    // identification bytes, which a part row that matches any ID cannot supply itself.
    auto jedec = flash.HexBytes("jedec", 3);
    std::array<std::uint8_t, 3> id{jedec[0], jedec[1], jedec[2]};
    config.part = FindEmulatedFlashPart(id);
    if (config.part == nullptr) flash.FailKey("jedec", "unknown flash part \"" + flash.Text("jedec") + "\"");
    config.idBytes = id;
    config.flashStatus = flash.OptionalHex<std::uint8_t>("status", 0xFF).value_or(0);
    if (flash.Has("file")) {
        std::string name = flash.Text("file");
        if (name.empty()) flash.FailKey("file", "must not be empty");
        // A relative name is taken from the scenario's folder, not from the working directory, so
        // a scenario and its flash file can be moved together.
        entry.flashFile = fs::path(name).is_absolute() ? fs::path(name) : folder / name;
        config.flash = ReadFlashFile(flash, entry.flashFile, config.part->Size());
    }

    if (fields.Has("xdata")) config.xdata = ReadPlacedBytes(fields, "xdata", 0x10000, "data-memory address");

    if (fields.Has("faults")) {
        const Json& faults = fields.Array("faults");
        for (std::size_t i = 0; i < faults.size(); ++i) {
            // The temporary Fields lasts until ReadFault returns, and the fault holds copies of
            // the values, so nothing refers back to the JSON entry through it.
            config.faults.push_back(ReadFault(Fields(faults[i], fields.Path(Indexed("faults", i)), fields.file())));
        }
    }
    return entry;
}

// Vendor and device are required and everything else defaults to 0. A controller differs here: its
// missing subsystem IDs stay unset, so that other defaults can apply.
PciIdentity ReadFunctionIdentity(const Fields& fields) {
    PciIdentity identity;
    identity.vendorId = static_cast<std::uint16_t>(fields.Hex("vendor_id", 0xFFFF));
    identity.deviceId = static_cast<std::uint16_t>(fields.Hex("device_id", 0xFFFF));
    identity.classCode = fields.OptionalHex<std::uint32_t>("class", 0xFFFFFF).value_or(0);
    identity.revision = fields.OptionalHex<std::uint8_t>("revision", 0xFF).value_or(0);
    identity.subsystemVendorId = fields.OptionalHex<std::uint16_t>("subsystem_vendor_id", 0xFFFF).value_or(0);
    identity.subsystemId = fields.OptionalHex<std::uint16_t>("subsystem_id", 0xFFFF).value_or(0);
    return identity;
}

std::string ReadScenarioText(const fs::path& path) {
    const std::string name = path.string();
    std::error_code error;
    // The type is checked before the file is opened, because opening a FIFO for reading would wait
    // for a writer.
    if (!fs::exists(path, error)) throw ScenarioError(name + ": cannot be read (no such file)");
    if (!fs::is_regular_file(path, error)) throw ScenarioError(name + ": cannot be read (not a regular file)");
    // When the size cannot be determined, file_size returns the largest possible value, so that
    // case is refused here as well.
    if (fs::file_size(path, error) > kMaxScenarioSize)
        throw ScenarioError(name + ": is too big for a scenario file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(name + ": cannot be read (" + std::strerror(errno) + ")");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "03:00.0", as the command trace names a controller.
PciAddress ReadControllerAddress(const Fields& fields) {
    const std::string text = fields.Text("controller");
    unsigned bus = 0, device = 0, function = 0;
    char end = 0;
    // Exactly three conversions means that nothing follows the function digit, since the %c would
    // otherwise have made it four. The length of 7 demands the padded form: "3:0.0" converts but
    // is refused. Two hex digits cannot exceed bus 255, but they can exceed device 31: "03:1f.7"
    // is accepted and "03:20.0" is not.
    if (std::sscanf(text.c_str(), "%2x:%2x.%1x%c", &bus, &device, &function, &end) != 3 || device > 31 ||
        function > 7 || text.size() != 7)
        fields.FailKey("controller", "must be an address like \"03:00.0\"");
    return PciAddress{static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(device),
                      static_cast<std::uint8_t>(function)};
}

// The optional `controller` and `command` keys of a board fault that counts commands.
EmulatedBoard::PowerCutFilter ReadCommandFilter(const Fields& fields) {
    // A key that is absent leaves its part of the filter unset. Both may be given together.
    EmulatedBoard::PowerCutFilter filter;
    filter.command = fields.OptionalHex<std::uint8_t>("command", 0xFF);
    if (fields.Has("controller")) filter.controller = ReadControllerAddress(fields);
    return filter;
}

// Sets each fault on the board as soon as it is read, unlike a controller's faults, which are
// collected in its configuration first. An unknown kind ends the load.
void ReadBoardFault(const Fields& fields, EmulatedBoard& board) {
    std::string kind = fields.Text("kind");
    if (kind == "driver_not_loaded") {
        // Without a message an empty text is passed on.
        board.Bus().FailOpen(fields.Has("message") ? fields.Text("message") : std::string());
    } else if (kind == "power_cut" || kind == "server_exit") {
        // server_exit: the process that holds the board ends at that point.
        // Here it is the tool's own process, so it is a power cut; the board
        // server (tools/sysfs-board) ends itself instead of its caller.
        board.SetPowerCut(fields.Integer("after_commands", std::numeric_limits<std::uint64_t>::max()), {},
                          ReadCommandFilter(fields));
    } else if (kind == "slow_access") {
        // Only the board server slows its file accesses; checked here so a
        // scenario means the same to both compositions.
        fields.Integer("microseconds", kMaxAccessLatencyUs);
    } else if (kind == "config_io_error") {
        EmulatedBoard::ConfigIoErrorWindow window;
        window.afterCommands = fields.Integer("after_commands", std::numeric_limits<std::uint64_t>::max());
        window.accesses = fields.Integer("accesses", std::numeric_limits<std::uint64_t>::max());
        // The window needs at least one access; Integer alone would let 0 through.
        if (window.accesses == 0) fields.FailKey("accesses", "must be at least 1");
        window.filter = ReadCommandFilter(fields);
        board.SetConfigIoErrors(window);
    } else {
        fields.FailKey("kind", "unknown board fault kind \"" + kind + "\"");
    }
}

}  // namespace

// Works in two stages: first it reads and checks the whole document, collecting controllers and
// functions in lists, then it adds them to the board. Any complaint leaves as an exception, which
// destroys the half-built board, so a caller gets a complete board or none.
std::unique_ptr<EmulatedBoard> EmulatedBoard::Load(const fs::path& scenarioFile) {
    const std::string name = scenarioFile.string();
    std::string text = ReadScenarioText(scenarioFile);
    auto board = std::make_unique<EmulatedBoard>();
    board->scenarioFile_ = scenarioFile;
    try {
        // The document is stored in the board before any Fields is made, because they refer into
        // it while the rest is read.
        board->document_ = Json::parse(text);
    } catch (const Json::parse_error& error) {
        throw ScenarioError(name + ": not valid JSON (" + error.what() + ")");
    }
    // The empty place makes top-level complaints name just the key, as in "trace_commands".
    Fields top(board->document_, "", name);
    const fs::path folder = scenarioFile.parent_path();

    // Which list entry holds each address and flash file, to name both in a complaint.
    std::map<std::uint32_t, std::string> addressOwner;
    std::map<fs::path, std::string> fileOwner;
    // Controllers and other functions claim their addresses from the same map, so neither can take
    // one that the other holds. emplace leaves an existing entry alone, and so `found` names the
    // first owner in the complaint.
    auto claim = [&](PciAddress address, const std::string& where) {
        auto [found, added] = addressOwner.emplace(AddressKey(address), where);
        if (!added)
            throw ScenarioError(name + ": " + where + ": address " + FormatPciAddress(address) + " is already used by " +
                                found->second);
    };

    // Everything is read before the first controller is added: adding one
    // maps its flash file, and a scenario that is refused changes no file.
    std::vector<std::pair<std::string, ControllerEntry>> controllers;
    if (top.Has("controllers")) {
        // Read once, before the list, so every controller starts from the same values. A scenario
        // without controllers does not have these keys checked.
        const ControllerDefaults defaults = ReadControllerDefaults(top);
        const Json& list = top.Array("controllers");
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string where = Indexed("controllers", i);
            ControllerEntry entry = ReadController(Fields(list[i], where, name), folder, defaults);
            claim(entry.config.address, where);
            if (!entry.flashFile.empty()) {
                // Normalising makes "a/../flash.bin" and "flash.bin" the same key, so two
                // controllers cannot share a flash through different spellings. It works on the
                // text alone and therefore also on a file that does not exist yet.
                auto normal = entry.flashFile.lexically_normal();
                auto [found, added] = fileOwner.emplace(normal, where);
                if (!added)
                    throw ScenarioError(name + ": " + where + ".flash.file: " + entry.flashFile.string() +
                                        " is already the flash of " + found->second);
            }
            controllers.emplace_back(where, std::move(entry));
        }
    }
    struct FunctionEntry {
        PciAddress address;
        PciIdentity identity;
        std::map<std::uint16_t, std::vector<std::uint8_t>> header;
    };
    std::vector<FunctionEntry> functions;
    if (top.Has("functions")) {
        const Json& list = top.Array("functions");
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string where = Indexed("functions", i);
            Fields fields(list[i], where, name);
            PciAddress address = ReadAddress(fields);
            PciIdentity identity = ReadFunctionIdentity(fields);
            claim(address, where);
            functions.push_back({address, identity,
                                 fields.Has("config") ? ReadPlacedBytes(fields, "config", kConfigSpaceSize,
                                                                        "configuration offset")
                                                      : std::map<std::uint16_t, std::vector<std::uint8_t>>{}});
        }
    }
    if (top.Has("faults")) {
        const Json& list = top.Array("faults");
        // Board faults are in place before the first controller is added below.
        for (std::size_t i = 0; i < list.size(); ++i) ReadBoardFault(Fields(list[i], Indexed("faults", i), name), *board);
    }
    if (top.Has("trace_commands")) {
        const Json& trace = top.Required("trace_commands");
        // Only a JSON boolean is accepted; 0, 1 and "true" are refused.
        if (!trace.is_boolean()) top.FailKey("trace_commands", "must be true or false");
        board->TraceCommands(trace.get<bool>());
    }
    for (auto& [where, entry] : controllers) {
        try {
            // The configuration is moved out, so the entry's `config` must not be used afterwards;
            // the path stays valid because it is a separate member. A controller's constructor
            // reports a bad configuration as std::invalid_argument, which is turned into a
            // ScenarioError here to name the file and the list entry.
            board->AddController(std::move(entry.config), entry.flashFile);
        } catch (const std::invalid_argument& error) {
            throw ScenarioError(name + ": " + where + ": " + error.what());
        }
    }
    // Added last, in the order of the file. Their addresses were already claimed above, so none
    // can clash with a controller from this scenario.
    for (const FunctionEntry& function : functions) board->AddFunction(function.address, function.identity, function.header);
    return board;
}

}  // namespace vlm::emulator
