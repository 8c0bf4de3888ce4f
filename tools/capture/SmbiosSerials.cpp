#include "SmbiosSerials.h"

#include <algorithm>
#include <string>

namespace vlm::capture {

namespace {

constexpr std::uint8_t kEndOfTable = 127;
constexpr std::size_t kStructureHeader = 4;

// The string fields that hold a serial number: (structure type, offset of
// the string number in its formatted area).
struct SerialField {
    std::uint8_t type;
    std::uint8_t offset;
};
constexpr SerialField kSerialFields[] = {
    {1, 0x07},   // system serial number
    {2, 0x07},   // baseboard serial number
    {3, 0x07},   // chassis serial number
    {4, 0x20},   // processor serial number
    {17, 0x18},  // memory device serial number
};
// The system UUID: 16 bytes of the type 1 structure.
constexpr std::uint8_t kSystemType = 1;
constexpr std::size_t kUuidOffset = 0x08;
constexpr std::size_t kUuidLength = 16;

// One structure: its formatted area and its strings, numbered from 1.
struct Structure {
    std::vector<std::uint8_t> formatted;
    std::vector<std::string> strings;
};

// Reads the structure at `offset`; advances it past the string set's two
// zero bytes. nullopt when anything runs past the end.
std::optional<Structure> ReadStructure(std::span<const std::uint8_t> table, std::size_t& offset) {
    if (table.size() - offset < kStructureHeader) return std::nullopt;
    const std::size_t length = table[offset + 1];
    if (length < kStructureHeader || table.size() - offset < length) return std::nullopt;
    Structure structure;
    structure.formatted.assign(table.begin() + static_cast<std::ptrdiff_t>(offset),
                               table.begin() + static_cast<std::ptrdiff_t>(offset + length));
    std::size_t at = offset + length;
    // A string set without strings is two zero bytes.
    if (table.size() - at >= 2 && table[at] == 0 && table[at + 1] == 0) {
        offset = at + 2;
        return structure;
    }
    for (;;) {
        const auto end = std::find(table.begin() + static_cast<std::ptrdiff_t>(at), table.end(), std::uint8_t{0});
        if (end == table.end()) return std::nullopt;
        const auto stop = static_cast<std::size_t>(end - table.begin());
        structure.strings.emplace_back(table.begin() + static_cast<std::ptrdiff_t>(at), end);
        at = stop + 1;
        if (at >= table.size()) return std::nullopt;
        if (table[at] == 0) {
            offset = at + 1;
            return structure;
        }
    }
}

void Append(std::vector<std::uint8_t>& table, const Structure& structure) {
    table.insert(table.end(), structure.formatted.begin(), structure.formatted.end());
    for (const std::string& text : structure.strings) {
        table.insert(table.end(), text.begin(), text.end());
        table.push_back(0);
    }
    if (structure.strings.empty()) table.push_back(0);
    table.push_back(0);
}

void ReplaceSerials(Structure& structure, SmbiosScrubbed& result) {
    const std::uint8_t type = structure.formatted[0];
    for (const SerialField& field : kSerialFields) {
        if (field.type != type || structure.formatted.size() <= field.offset) continue;
        const std::size_t number = structure.formatted[field.offset];
        if (number == 0 || number > structure.strings.size()) continue;
        std::string& text = structure.strings[number - 1];
        if (text == kSerialPlaceholder) continue;
        text = std::string(kSerialPlaceholder);
        ++result.replacedStrings;
    }
    if (type == kSystemType && structure.formatted.size() >= kUuidOffset + kUuidLength) {
        auto uuid = structure.formatted.begin() + kUuidOffset;
        result.uuidCleared =
            result.uuidCleared || std::any_of(uuid, uuid + kUuidLength, [](std::uint8_t b) { return b != 0; });
        std::fill(uuid, uuid + kUuidLength, std::uint8_t{0});
    }
}

}  // namespace

std::optional<SmbiosScrubbed> ReplaceSmbiosSerials(std::span<const std::uint8_t> structures) {
    SmbiosScrubbed result;
    std::size_t offset = 0;
    while (offset < structures.size()) {
        auto structure = ReadStructure(structures, offset);
        if (!structure) return std::nullopt;
        ReplaceSerials(*structure, result);
        Append(result.table, *structure);
        if (structure->formatted[0] == kEndOfTable) break;
    }
    return result;
}

}  // namespace vlm::capture
