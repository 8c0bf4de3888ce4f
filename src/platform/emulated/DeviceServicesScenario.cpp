/*
 * Turns a JSON scenario into the emulated machine's PCI functions with their USB trees, its raw
 * SMBIOS table and its list of running processes. ParseDeviceServicesScenario runs one section
 * reader after another, and all of them share a single Reader that remembers the first failure and
 * its place in the document. The section readers return false to stop the parse, while the
 * Reader's typed getters return a fallback and leave the failure to be found through ok(). A value
 * therefore counts only once ok() has been checked. After a failure the caller gets an empty
 * scenario and one error line.
 */
#include "platform/emulated/DeviceServicesScenario.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "platform/PciNaming.h"
#include "platform/RawSmbios.h"
#include "platform/emulated/SmbiosTableBuilder.h"

namespace vlm {

namespace {

using nlohmann::json;

constexpr std::uint16_t kDefaultVendorId = 0x7E4D;
constexpr std::uint16_t kDefaultDeviceId = 0x3180;
// Serves root hubs and nested hubs alike when they give no "ports".
constexpr std::uint8_t kDefaultHubPorts = 4;

// A whole number that is not negative (parsed texts give unsigned numbers,
// built documents signed ones).
std::optional<std::uint64_t> WholeNumber(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // A negative number fails this test, and a number written with a fraction, such as 3.0, is
    // neither unsigned nor integer, so both end as nullopt.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

// Reads typed values out of JSON objects; the first failure is kept with the
// place it was found.
class Reader {
public:
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Returns false so that a section reader can record a failure and leave in one statement.
    // Later failures are dropped, since they may only follow from the fallback that the first one
    // produced.
    bool Fail(const std::string& where, const std::string& what) {
        if (error_.empty()) error_ = where + ": " + what;
        return false;
    }

    // A missing key quietly gives the fallback. A wrong value gives it too but records a failure,
    // so the result alone doesn't tell the two apart. The fallback itself isn't checked against
    // maxValue.
    std::uint32_t Unsigned(const json& object, const std::string& key, std::uint32_t maxValue,
                           std::uint32_t fallback, const std::string& where) {
        if (!object.contains(key)) return fallback;
        auto number = WholeNumber(object.at(key));
        // Callers narrow the result to 8 bits, and this limit is what keeps that cast from cutting
        // digits off: with a maximum of 255, a value of 256 is refused instead of becoming 0.
        if (!number || *number > maxValue) {
            Fail(where, "\"" + key + "\" must be a number from 0 to " + std::to_string(maxValue));
            return fallback;
        }
        return static_cast<std::uint32_t>(*number);
    }

    bool Bool(const json& object, const std::string& key, bool fallback, const std::string& where) {
        if (!object.contains(key)) return fallback;
        const json& value = object.at(key);
        if (!value.is_boolean()) {
            Fail(where, "\"" + key + "\" must be true or false");
            return fallback;
        }
        return value.get<bool>();
    }

    // nullopt stands for a missing key as well as for a value that isn't a text; only the second
    // makes ok() false.
    std::optional<std::string> Text(const json& object, const std::string& key, const std::string& where) {
        if (!object.contains(key)) return std::nullopt;
        const json& value = object.at(key);
        if (!value.is_string()) {
            Fail(where, "\"" + key + "\" must be a text");
            return std::nullopt;
        }
        return value.get<std::string>();
    }

    // A 16-bit identifier as a number or a hex text ("7E4D" or "0x7E4D").
    std::uint16_t Identifier(const json& object, const std::string& key, std::uint16_t fallback,
                             const std::string& where) {
        if (!object.contains(key)) return fallback;
        const json& value = object.at(key);
        // JSON numbers are taken by value and texts are read as hex, so 32333 and "7E4D" are the
        // same identifier, while the number 3180 and the text "3180" (12672) are not.
        if (auto number = WholeNumber(value); number && *number <= 0xFFFF) return static_cast<std::uint16_t>(*number);
        if (value.is_string()) {
            std::string text = value.get<std::string>();
            if (text.starts_with("0x") || text.starts_with("0X")) text.erase(0, 2);
            // These checks keep std::stoul from throwing and its result within 16 bits. A bare
            // "0x" is empty by now and is refused.
            if (!text.empty() && text.size() <= 4 &&
                std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
                return static_cast<std::uint16_t>(std::stoul(text, nullptr, 16));
            }
        }
        Fail(where, "\"" + key + "\" must be a 16-bit identifier (number or hex text)");
        return fallback;
    }

    // The returned pointer refers into the caller's document and is valid only as long as that
    // document is. Null means missing or not a list, so callers return ok() on null: a missing
    // list is accepted, a wrong one is not.
    const json* Array(const json& object, const std::string& key, const std::string& where) {
        if (!object.contains(key)) return nullptr;
        const json& value = object.at(key);
        if (!value.is_array()) {
            Fail(where, "\"" + key + "\" must be a list");
            return nullptr;
        }
        return &value;
    }

    const json* Object(const json& object, const std::string& key, const std::string& where) {
        if (!object.contains(key)) return nullptr;
        const json& value = object.at(key);
        if (!value.is_object()) {
            Fail(where, "\"" + key + "\" must be an object");
            return nullptr;
        }
        return &value;
    }

private:
    std::string error_;
};

// Read in both directions, from name to status when parsing and from status to name in
// ConnectionStatusName. Names and statuses must each stay unique for a status to survive the round
// trip.
constexpr std::pair<const char*, UsbConnectionStatus> kConnectionStatusNames[] = {
    {"connected", UsbConnectionStatus::DeviceConnected},
    {"no_device", UsbConnectionStatus::NoDeviceConnected},
    {"failed_enumeration", UsbConnectionStatus::DeviceFailedEnumeration},
    {"general_failure", UsbConnectionStatus::DeviceGeneralFailure},
    {"overcurrent", UsbConnectionStatus::DeviceCausedOvercurrent},
    {"not_enough_power", UsbConnectionStatus::DeviceNotEnoughPower},
    {"not_enough_bandwidth", UsbConnectionStatus::DeviceNotEnoughBandwidth},
    {"nested_too_deeply", UsbConnectionStatus::DeviceHubNestedTooDeeply},
    {"in_legacy_hub", UsbConnectionStatus::DeviceInLegacyHub},
};

std::optional<UsbConnectionStatus> ConnectionStatusNamed(const std::string& name) {
    for (const auto& [text, status] : kConnectionStatusNames) {
        if (name == text) return status;
    }
    return std::nullopt;
}

// Declared ahead because a hub's entry contains a device list of its own, so ReadUsbDevice and
// ReadUsbDevices call each other.
bool ReadUsbDevices(Reader& reader, const json& hub, std::uint8_t portCount, int depth, const std::string& where,
                    std::vector<EmulatedUsbDevice>& devices);

// Fills one device from its JSON entry and, for a hub, everything below it. portCount belongs to
// the hub the device is plugged into, not to the device itself.
bool ReadUsbDevice(Reader& reader, const json& item, std::uint8_t portCount, int depth, const std::string& where,
                   EmulatedUsbDevice& device) {
    if (!item.is_object()) return reader.Fail(where, "a USB device must be an object");
    if (!item.contains("port")) return reader.Fail(where, "\"port\" is missing");
    device.port = static_cast<std::uint8_t>(reader.Unsigned(item, "port", 255, 0, where));
    // Ports count from 1, so a hub with 4 ports takes 1 to 4 and refuses 0 and 5. A hub with
    // "ports": 0 can have no devices.
    if (reader.ok() && (device.port == 0 || device.port > portCount)) {
        return reader.Fail(where, "\"port\" must be from 1 to the hub's " + std::to_string(portCount) + " ports");
    }
    device.name = reader.Text(item, "name", where).value_or(std::string());
    device.serial = reader.Text(item, "serial", where).value_or(std::string());
    // Without "status" the device keeps the status that its type starts with; an unknown name is
    // an error, not a fallback.
    if (auto status = reader.Text(item, "status", where)) {
        auto known = ConnectionStatusNamed(*status);
        if (!known) return reader.Fail(where, "unknown \"status\" \"" + *status + "\"");
        device.status = *known;
    }
    // A configuration value of 0 means not configured, so the flag maps to 1 or 0.
    device.configurationValue = reader.Bool(item, "configured", true, where) ? 1 : 0;
    device.isHub = reader.Bool(item, "hub", false, where);
    if (const json* mount = reader.Object(item, "mount", where)) {
        const std::string place = where + ".mount";
        auto blockDevice = reader.Text(*mount, "device", place);
        auto at = reader.Text(*mount, "at", place);
        if (!reader.ok()) return false;
        // Wrongly typed values have already returned above, so what is caught here is a missing
        // key: a mount needs both its block device and its mount point.
        if (!blockDevice || !at) return reader.Fail(place, "needs \"device\" and \"at\"");
        device.mount = MountedStorage{*blockDevice, *at};
    }
    if (!device.isHub) {
        // Refused instead of ignored, so a forgotten "hub": true doesn't silently drop the whole
        // subtree.
        if (item.contains("devices")) return reader.Fail(where, "only a hub (\"hub\": true) has \"devices\"");
        return reader.ok();
    }
    // Devices directly on a root hub have depth 1, and each hub passes depth + 1 to its children.
    // Refusing a hub at the limit bounds the recursion, even when that hub has no devices.
    if (depth >= kMaxEmulatedHubDepth) return reader.Fail(where, "hubs are nested too deeply");
    device.portCount = static_cast<std::uint8_t>(reader.Unsigned(item, "ports", 255, kDefaultHubPorts, where));
    return reader.ok() && ReadUsbDevices(reader, item, device.portCount, depth + 1, where, device.devices);
}

bool ReadUsbDevices(Reader& reader, const json& hub, std::uint8_t portCount, int depth, const std::string& where,
                    std::vector<EmulatedUsbDevice>& devices) {
    const json* list = reader.Array(hub, "devices", where);
    if (!list) return reader.ok();
    // Made anew for each hub, since port numbers need to be unique only within one hub: port 1 may
    // be used again on a hub below.
    std::set<std::uint8_t> usedPorts;
    for (std::size_t i = 0; i < list->size(); ++i) {
        std::string place = where + ".devices[" + std::to_string(i) + "]";
        EmulatedUsbDevice device;
        if (!ReadUsbDevice(reader, (*list)[i], portCount, depth, place, device)) return false;
        // Checked after the entry has been read in full, so an error inside the second device's
        // own subtree is reported before the clash of ports.
        if (!usedPorts.insert(device.port).second) return reader.Fail(place, "two devices on one port");
        devices.push_back(std::move(device));
    }
    return true;
}

bool ReadRootHubs(Reader& reader, const json& function, const std::string& where,
                  std::vector<EmulatedUsbRootHub>& rootHubs) {
    const json* list = reader.Array(function, "usb", where);
    if (!list) return reader.ok();
    for (std::size_t i = 0; i < list->size(); ++i) {
        std::string place = where + ".usb[" + std::to_string(i) + "]";
        const json& item = (*list)[i];
        if (!item.is_object()) return reader.Fail(place, "a root hub must be an object");
        EmulatedUsbRootHub hub;
        hub.portCount = static_cast<std::uint8_t>(reader.Unsigned(item, "ports", 255, kDefaultHubPorts, place));
        // Stops on a bad "ports" before descending, because the devices would otherwise be checked
        // against the fallback count.
        if (!reader.ok() || !ReadUsbDevices(reader, item, hub.portCount, 1, place, hub.devices)) return false;
        rootHubs.push_back(std::move(hub));
    }
    return true;
}

bool ReadPciFunction(Reader& reader, const json& item, bool isController, const std::string& where,
                     EmulatedPciFunction& function) {
    if (!item.is_object()) return reader.Fail(where, "must be an object");
    function.isController = isController;
    function.address.bus = static_cast<std::uint8_t>(reader.Unsigned(item, "bus", 255, 0, where));
    // PCI addresses have 5 bits for the device and 3 for the function, hence the limits 31 and 7.
    // Missing parts of the address become 0.
    function.address.device = static_cast<std::uint8_t>(reader.Unsigned(item, "device", 31, 0, where));
    function.address.function = static_cast<std::uint8_t>(reader.Unsigned(item, "function", 7, 0, where));
    std::uint16_t vendorId = reader.Identifier(item, "vendor_id", kDefaultVendorId, where);
    std::uint16_t deviceId = reader.Identifier(item, "device_id", kDefaultDeviceId, where);
    // An explicit "hardware_id" replaces the composed text, but "vendor_id" and "device_id" have
    // been read by then, so a bad one still fails the scenario. With none of the three given, the
    // result is "PCI\VEN_7E4D&DEV_3180".
    function.hardwareId =
        reader.Text(item, "hardware_id", where).value_or(FormatPciHardwareId(vendorId, deviceId));
    function.description = reader.Text(item, "description", where);
    function.locationText = reader.Text(item, "location", where)
                                .value_or(FormatPciLocationText(function.address.bus, function.address.device,
                                                                function.address.function));
    function.enabled = reader.Bool(item, "device_enabled", true, where);
    function.unbindRefused = reader.Bool(item, "unbind_refused", false, where);
    function.probeFails = reader.Bool(item, "probe_fails", false, where);
    function.bindFails = reader.Bool(item, "bind_fails", false, where);
    return reader.ok() && ReadRootHubs(reader, item, where, function.rootHubs);
}

// Appends to functions without clearing it, so two calls with different keys can fill one list;
// the key also serves as the place in error messages, as in "controllers[0]".
bool ReadPciFunctions(Reader& reader, const json& document, const std::string& key, bool isController,
                      std::vector<EmulatedPciFunction>& functions) {
    const json* list = reader.Array(document, key, key);
    if (!list) return reader.ok();
    for (std::size_t i = 0; i < list->size(); ++i) {
        EmulatedPciFunction function;
        if (!ReadPciFunction(reader, (*list)[i], isController, key + "[" + std::to_string(i) + "]", function)) {
            return false;
        }
        functions.push_back(std::move(function));
    }
    return true;
}

bool ReadHexBytes(Reader& reader, const std::string& text, const std::string& where,
                  std::vector<std::uint8_t>& bytes) {
    std::string digits;
    for (char c : text) {
        // Spaces are dropped before digits are paired, so they needn't fall between bytes: "0 1
        // A2" gives 01 A2. A carriage return is not among the skipped characters and is refused.
        if (c == ' ' || c == '\n' || c == '\t') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return reader.Fail(where, "not a hex text");
        digits.push_back(c);
    }
    // Past this check every substr below yields exactly two hex digits, so std::stoul can't throw
    // and each value fits a byte.
    if (digits.size() % 2 != 0) return reader.Fail(where, "a hex text needs two digits per byte");
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

std::string TextOr(Reader& reader, const json& object, const char* key, const std::string& where) {
    return reader.Text(object, key, where).value_or(std::string());
}

// Builds the raw table either from literal hex or from described structures. Without an "smbios"
// object, raw stays as the caller passed it.
bool ReadSmbios(Reader& reader, const json& document, std::vector<std::uint8_t>& raw) {
    const json* smbios = reader.Object(document, "smbios", "smbios");
    if (!smbios) return reader.ok();
    const std::string where = "smbios";
    auto major = static_cast<std::uint8_t>(reader.Unsigned(*smbios, "major", 255, 3, where));
    auto minor = static_cast<std::uint8_t>(reader.Unsigned(*smbios, "minor", 255, 0, where));
    auto revision = static_cast<std::uint8_t>(reader.Unsigned(*smbios, "revision", 255, 0, where));
    std::vector<std::uint8_t> table;
    // Literal bytes take precedence: when they are given, "system" and "baseboard" are neither
    // read nor checked.
    if (auto hex = reader.Text(*smbios, "structures_hex", where)) {
        // Taken as written, for boards whose table is odd or broken.
        if (!ReadHexBytes(reader, *hex, where + ".structures_hex", table)) return false;
    } else {
        // A structure is added only when its object is present, and missing texts inside it are
        // passed as empty strings. The system entry is added before the baseboard.
        SmbiosTableBuilder builder;
        if (const json* system = reader.Object(*smbios, "system", where)) {
            std::string place = where + ".system";
            builder.AddSystem(TextOr(reader, *system, "manufacturer", place),
                              TextOr(reader, *system, "product_name", place),
                              TextOr(reader, *system, "version", place),
                              TextOr(reader, *system, "serial_number", place));
        }
        if (const json* board = reader.Object(*smbios, "baseboard", where)) {
            std::string place = where + ".baseboard";
            builder.AddBaseboard(TextOr(reader, *board, "manufacturer", place), TextOr(reader, *board, "product", place),
                                 TextOr(reader, *board, "version", place),
                                 TextOr(reader, *board, "serial_number", place),
                                 TextOr(reader, *board, "asset_tag", place),
                                 TextOr(reader, *board, "location_in_chassis", place));
        }
        table = builder.Finish();
    }
    // Collects the failures that the getters above only recorded. A "structures_hex" that isn't a
    // text also ends here, after passing through the builder branch.
    if (!reader.ok()) return false;
    raw = AssembleRawSmbiosTable(major, minor, revision, table);
    return true;
}

// Reads the emulated process list and keeps its rules: at most one "self" entry, no process number
// used twice, and a number above 0 for every other entry.
bool ReadInstances(Reader& reader, const json& document, std::vector<EmulatedInstance>& instances) {
    const json* list = reader.Array(document, "instances", "instances");
    if (!list) return reader.ok();
    std::set<ProcessId> pids;
    bool selfListed = false;
    for (std::size_t i = 0; i < list->size(); ++i) {
        std::string where = "instances[" + std::to_string(i) + "]";
        const json& item = (*list)[i];
        if (!item.is_object()) return reader.Fail(where, "must be an object");
        EmulatedInstance instance;
        instance.self = reader.Bool(item, "self", false, where);
        // A missing "pid" reads as 0, which from here on means "not given".
        instance.pid = reader.Unsigned(item, "pid", UINT32_MAX, 0, where);
        instance.name = reader.Text(item, "name", where).value_or(kProgramExecutableName);
        instance.writing = reader.Bool(item, "writing", false, where);
        if (!reader.ok()) return false;
        if (instance.self && selfListed) return reader.Fail(where, "only one entry is \"self\"");
        if (instance.self && instance.writing) {
            return reader.Fail(where, "\"writing\" cannot be set for \"self\" (this process writes only while it programs a flash)");
        }
        if (!instance.self && instance.pid == 0) return reader.Fail(where, "\"pid\" must be a number above 0");
        // Only "self" can still have pid 0 here, and it is kept out of the set. In a list of self
        // without a pid, then 7, then 7 again, the failure is reported at instances[2].
        if (instance.pid != 0 && !pids.insert(instance.pid).second) return reader.Fail(where, "\"pid\" is listed twice");
        selfListed = selfListed || instance.self;
        instances.push_back(std::move(instance));
    }
    return true;
}

}  // namespace

// The reverse of ConnectionStatusNamed; a status that isn't in the table gives "connected".
std::string ConnectionStatusName(UsbConnectionStatus status) {
    for (const auto& [text, named] : kConnectionStatusNames) {
        if (named == status) return text;
    }
    return "connected";
}

bool ParseDeviceServicesScenario(const json& document, DeviceServicesScenario& scenario, std::string& error) {
    // Reset first, because the section readers append to the scenario's lists and would otherwise
    // add to the results of an earlier parse.
    scenario = DeviceServicesScenario{};
    if (!document.is_object()) {
        error = "the scenario must be an object";
        return false;
    }
    Reader reader;
    try {
        // Controllers are read first and so come before the other functions in the shared list.
        // The && chain stops at the first section that fails.
        bool read = ReadPciFunctions(reader, document, "controllers", true, scenario.functions) &&
                    ReadPciFunctions(reader, document, "functions", false, scenario.functions) &&
                    ReadSmbios(reader, document, scenario.rawSmbiosTable) &&
                    ReadInstances(reader, document, scenario.instances);
        if (read) {
            // Keeps an empty "instances" list apart from a missing one, as both leave
            // scenario.instances empty.
            scenario.instancesListed = document.contains("instances");
            scenario.restartPrivilege = reader.Bool(document, "restart_privilege", true, "restart_privilege");
            scenario.inhibitShutdown = reader.Bool(document, "inhibit_shutdown", false, "inhibit_shutdown");
        }
    } catch (const json::exception& fault) {
        // Exceptions of the JSON library become an ordinary failure, but one already recorded
        // keeps its place as the reported error.
        reader.Fail("scenario", fault.what());
    }
    // Asks the reader instead of read, since the two flags above are fetched after read was set
    // and a caught exception also shows only here.
    if (!reader.ok()) {
        error = reader.error();
        // Drops the sections that were filled before the failure, so the caller never sees half a
        // scenario.
        scenario = DeviceServicesScenario{};
        return false;
    }
    return true;
}

}  // namespace vlm
