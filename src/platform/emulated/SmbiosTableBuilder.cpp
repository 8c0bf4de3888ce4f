/*
 * Builds a raw SMBIOS table in memory, one structure after another. AddSystem and AddBaseboard
 * start a structure with BeginStructure, fill its fixed offsets, collect its texts through
 * AddString and hand both to AddStructure, which appends them to table_. Finish closes the table
 * with the end structure and gives it away, so it comes last.
 */
#include "platform/emulated/SmbiosTableBuilder.h"

namespace vlm {

namespace {

constexpr std::uint8_t kSystemType = 1;
constexpr std::uint8_t kSystemLength = 0x1B;
constexpr std::uint8_t kBaseboardType = 2;
constexpr std::uint8_t kBaseboardLength = 0x0F;
constexpr std::uint8_t kEndOfTableType = 127;
constexpr std::uint8_t kEndOfTableLength = 4;
constexpr std::uint8_t kBoardTypeMotherboard = 0x0A;
constexpr std::uint8_t kWakeUpPowerSwitch = 0x06;
constexpr std::uint8_t kFeatureHostingBoard = 0x01;

}  // namespace

// Returns the text's number within its structure, counted from 1, or 0 for no string. With an
// empty version, AddSystem numbers manufacturer 1, product 2, version 0 and serial 3.
std::uint8_t SmbiosTableBuilder::AddString(std::vector<std::string>& strings, const std::string& text) {
    // A structure has at most 255 strings, and a string is never empty or
    // holds a zero byte: such a text is left out.
    if (text.empty() || text.find('\0') != std::string::npos || strings.size() >= 255) return 0;
    strings.push_back(text);
    return static_cast<std::uint8_t>(strings.size());
}

// length must be at least 4, as the header fills four bytes; the rest stays zero until the caller
// sets it. The handle is stored low byte first: 0x0102 becomes 02 01.
std::vector<std::uint8_t> SmbiosTableBuilder::BeginStructure(std::uint8_t type, std::uint8_t length) {
    std::vector<std::uint8_t> formatted(length, 0);
    formatted[0] = type;
    formatted[1] = length;
    formatted[2] = static_cast<std::uint8_t>(nextHandle_);
    formatted[3] = static_cast<std::uint8_t>(nextHandle_ >> 8);
    ++nextHandle_;
    return formatted;
}

void SmbiosTableBuilder::AddStructure(std::vector<std::uint8_t> formatted, const std::vector<std::string>& strings) {
    table_.insert(table_.end(), formatted.begin(), formatted.end());
    // "ab" and "c" become 61 62 00 63 00 00. The order must be that of the AddString calls,
    // because readers find a string by counting.
    for (const std::string& text : strings) {
        table_.insert(table_.end(), text.begin(), text.end());
        table_.push_back(0);
    }
    // The set ends with a second zero; a set without strings is two zeros.
    if (strings.empty()) table_.push_back(0);
    table_.push_back(0);
}

void SmbiosTableBuilder::AddSystem(const std::string& manufacturer, const std::string& productName,
                                   const std::string& version, const std::string& serialNumber) {
    std::vector<std::string> strings;
    auto formatted = BeginStructure(kSystemType, kSystemLength);
    formatted[4] = AddString(strings, manufacturer);
    formatted[5] = AddString(strings, productName);
    formatted[6] = AddString(strings, version);
    formatted[7] = AddString(strings, serialNumber);
    formatted[0x18] = kWakeUpPowerSwitch;
    AddStructure(std::move(formatted), strings);
}

void SmbiosTableBuilder::AddBaseboard(const std::string& manufacturer, const std::string& product,
                                      const std::string& version, const std::string& serialNumber,
                                      const std::string& assetTag, const std::string& locationInChassis) {
    std::vector<std::string> strings;
    auto formatted = BeginStructure(kBaseboardType, kBaseboardLength);
    formatted[4] = AddString(strings, manufacturer);
    formatted[5] = AddString(strings, product);
    formatted[6] = AddString(strings, version);
    formatted[7] = AddString(strings, serialNumber);
    formatted[8] = AddString(strings, assetTag);
    formatted[9] = kFeatureHostingBoard;
    formatted[0x0A] = AddString(strings, locationInChassis);
    formatted[0x0D] = kBoardTypeMotherboard;
    AddStructure(std::move(formatted), strings);
}

std::vector<std::uint8_t> SmbiosTableBuilder::Finish() {
    AddStructure(BeginStructure(kEndOfTableType, kEndOfTableLength), {});
    // Moves the bytes out and leaves the builder with an empty table, while the handle count runs
    // on.
    return std::move(table_);
}

}  // namespace vlm
