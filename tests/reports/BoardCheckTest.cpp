#include "upgrade/BoardCheck.h"

#include "platform/RawSmbios.h"
#include "platform/emulated/SmbiosTableBuilder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vlm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One SMBIOS structure: type, formatted-area length, handle, padding to the
// length, then its strings, each ended by a zero, and the closing zero.
Bytes Structure(std::uint8_t type, std::vector<std::string> strings, std::uint8_t length = 8) {
    Bytes bytes(length, 0x01);
    bytes[0] = type;
    bytes[1] = length;
    bytes[2] = 0x10;
    bytes[3] = 0x00;
    for (const auto& text : strings) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    }
    if (strings.empty()) bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

Bytes Table(std::vector<Bytes> structures) {
    Bytes table{0, 3, 2, 0, 0, 0, 0, 0};
    for (const auto& s : structures) table.insert(table.end(), s.begin(), s.end());
    const auto length = static_cast<std::uint32_t>(table.size() - 8);
    for (int i = 0; i < 4; ++i) table[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    return table;
}

const Bytes kBios = Structure(0, {"Maker BIOS", "1.02"}, 0x18);
const Bytes kSystem = Structure(1, {"Maker", "Desk 5"}, 0x1B);
const Bytes kBaseboard = Structure(2, {"BoardMaker", "VB-318X PRO", "Rev 1.0"}, 0x0F);
const Bytes kChassis = Structure(3, {"Chassis Co", "Tower"}, 0x15);
const Bytes kEnd = Structure(127, {}, 4);

class FakeFirmwareTables final : public FirmwareTables {
public:
    explicit FakeFirmwareTables(Bytes table, bool fail = false) : table_(std::move(table)), fail_(fail) {}
    std::vector<std::uint8_t> ReadRawSmbiosTable() override {
        if (fail_) throw std::runtime_error("no table");
        return table_;
    }

private:
    Bytes table_;
    bool fail_;
};

TEST(BoardCheck, ProductStringsOfTheBaseboard) {
    const Bytes table = Table({kBios, kSystem, kBaseboard, kChassis, kEnd});
    struct Case {
        std::string product;
        ResultCode expected;
    };
    const Case cases[] = {
        {"VB-318X PRO", 0},                  // the product name
        {"VB-318", 0},                       // a prefix of it
        {"Rev 1.0", 0},                      // any string after the first
        {"BoardMaker", -4},                  // the manufacturer: the first string
        {"VB-318X PRO2", -4},                // longer than the name
        {"VB-319X PRO", -4},                 // one character changed
        {"vb-318x pro", -4},                 // letter case counts
        {"Tower", 0},                        // a string of a later structure
        {"Desk 5", -4},                      // a string of an earlier structure
        {"X PRO", -4},                       // inside a string, not its beginning
    };
    for (const auto& c : cases) {
        FakeFirmwareTables tables(table);
        EXPECT_EQ(CheckBoardProduct(tables, c.product), c.expected) << c.product;
    }
}

TEST(BoardCheck, ManufacturerPassesWhenItAlsoBeginsALaterString) {
    const Bytes table = Table({kBaseboard, Structure(3, {"x", "BoardMaker Inc"}), kEnd});
    EXPECT_EQ(CheckBoardProductInTable(table, "BoardMaker"), 0);
}

TEST(BoardCheck, TableFaults) {
    Bytes runsOff = Table({kBios, kBaseboard});
    runsOff.resize(8 + kBios.size() - 1);  // the BIOS strings lose their closing zero
    Bytes noPair = Table({Structure(0, {"Maker BIOS"}, 0x18)});
    noPair.back() = 'x';

    struct Case {
        const char* name;
        Bytes table;
        ResultCode expected;
    };
    const Case cases[] = {
        {"empty table", {}, -3},
        {"header only", Table({}), -4},
        {"no baseboard structure", Table({kBios, kSystem, kChassis, kEnd}), -4},
        {"string set runs off the end", runsOff, -8},
        {"string set without its zero pair", noPair, -8},
        {"baseboard is the last structure", Table({Structure(2, {"a", "VB"}, 8)}), 0},
        {"truncated header", Bytes{0, 3, 2}, -4},
        {"last byte is a structure type", Bytes{0, 3, 2, 0, 1, 0, 0, 0, 2}, -4},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckBoardProductInTable(c.table, "VB"), c.expected) << c.name;
}

TEST(BoardCheck, BaseboardLengthPastTheEndFindsNothing) {
    Bytes table = Table({Structure(2, {"a", "VB"}, 8)});
    table[9] = 0xFF;  // formatted area longer than the table
    EXPECT_EQ(CheckBoardProductInTable(table, "VB"), -4);
}

// The tables the emulated board serves, built like a real machine's.
TEST(BoardCheck, TableOfTheEmulatedBoard) {
    SmbiosTableBuilder builder;
    builder.AddSystem("Maker", "Desk 5", "1.0", "S123");
    builder.AddBaseboard("BoardMaker", "VB-318X PRO", "Rev 1.0", "B456", "", "");
    const Bytes table = AssembleRawSmbiosTable(3, 2, 0, builder.Finish());

    EXPECT_EQ(CheckBoardProductInTable(table, "VB-318X PRO"), 0);
    EXPECT_EQ(CheckBoardProductInTable(table, "BoardMaker"), -4);
    EXPECT_EQ(CheckBoardProductInTable(table, "Desk 5"), -4);
}

TEST(BoardCheck, UnreadableTableIsDataNotMatch) {
    FakeFirmwareTables failing({}, true);
    EXPECT_EQ(CheckBoardProduct(failing, "VB"), -3);
    FakeFirmwareTables empty({});
    EXPECT_EQ(CheckBoardProduct(empty, "VB"), -3);
}

}  // namespace
}  // namespace vlm
