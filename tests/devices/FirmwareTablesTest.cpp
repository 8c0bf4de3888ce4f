/*
 * Checks both ends of the raw SMBIOS path: reading a table from a sysfs tree built in a temporary
 * folder, and building one for an emulated board. The reader's result is an eight-byte header (a
 * zero, three version bytes, a four-byte length) followed by the table, and Raw builds the
 * expected value in that shape. The builder's output is taken apart again by StringsOfType, which
 * walks the structures independently of the builder. Bytes spells out binary content, embedded
 * zeros included.
 */
#include <gtest/gtest.h>

#include "SysfsFixture.h"
#include "platform/RawSmbios.h"
#include "platform/emulated/SmbiosTableBuilder.h"
#include "platform/linux/SysfsFirmwareTables.h"
#include "support/TempDir.h"

namespace vlm {
namespace {

std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes.push_back(static_cast<char>(value));
    return bytes;
}

std::vector<std::uint8_t> Raw(std::initializer_list<int> header, const std::string& table) {
    std::vector<std::uint8_t> raw;
    for (int value : header) raw.push_back(static_cast<std::uint8_t>(value));
    raw.insert(raw.end(), table.begin(), table.end());
    return raw;
}

class SysfsSmbios : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so dir must stay ahead of the three members
    // that take its path.
    test::TempDir dir;
    test::SysfsFixture files{dir.path()};
    SysfsFirmwareTables tables{dir.path()};
    std::filesystem::path folder = dir.path() / "sys/firmware/dmi/tables";
    // One type-2 structure with two strings, and the end of the table.
    std::string table = Bytes({2, 8, 1, 0, 1, 2, 0, 0}) + std::string("Velmont") + Bytes({0}) +
                        std::string("VB-318") + Bytes({0, 0}) + Bytes({127, 4, 2, 0, 0, 0});
};

TEST_F(SysfsSmbios, HeaderComesFromTheEntryPoint) {
    struct Case {
        const char* name;
        std::string entryPoint;
        std::initializer_list<int> version;
    };
    // The version sits at offsets 7 to 9 here, after the five-character anchor, a checksum and the
    // length 0x18, which is the 24 bytes built.
    const std::string sm3 = "_SM3_" + Bytes({0x5A, 0x18, 3, 4, 1, 1, 0}) + std::string(12, '\0');
    // With the four-character anchor the version moves to offsets 6 and 7. This form gives no
    // third number, so 0 is expected for it.
    const std::string sm2 = "_SM_" + Bytes({0x11, 0x1F, 2, 8, 0, 1, 0}) + std::string(20, '\0');
    const Case cases[] = {
        {"SMBIOS 3", sm3, {3, 4, 1}},
        {"SMBIOS 2", sm2, {2, 8, 0}},
        {"short entry point", "_SM3_" + Bytes({0, 0x18}), {0, 0, 0}},
        {"unknown anchor", "_DMI_" + std::string(10, '\0'), {0, 0, 0}},
    };
    // The table is 30 bytes long, so its length fits the first of the four length bytes and the
    // other three are written as 0. A table of 256 bytes or more would need them filled in.
    const auto length = static_cast<int>(table.size());
    // One reader serves all cases, so it has to read both files afresh on each call. The short
    // entry point ends after 7 bytes, just before its version would begin, and must give zeros.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        files.WriteFile(folder / "smbios_entry_point", c.entryPoint);
        files.WriteFile(folder / "DMI", table);
        auto version = std::vector<int>(c.version);
        EXPECT_EQ(tables.ReadRawSmbiosTable(), Raw({0, version[0], version[1], version[2], length, 0, 0, 0}, table));
    }
}

TEST_F(SysfsSmbios, TableWithoutEntryPointKeepsAZeroVersion) {
    files.WriteFile(folder / "DMI", table);
    auto raw = tables.ReadRawSmbiosTable();
    ASSERT_EQ(raw.size(), 8 + table.size());
    EXPECT_EQ(raw[1], 0);
    EXPECT_EQ(raw[4], table.size());
}

// An entry point alone is not enough: without table bytes the result is wholly empty, not a bare
// header.
TEST_F(SysfsSmbios, NoTableFileOrAnEmptyOneMeansNoTable) {
    EXPECT_TRUE(tables.ReadRawSmbiosTable().empty());
    files.WriteFile(folder / "smbios_entry_point", "_SM3_" + std::string(19, '\0'));
    EXPECT_TRUE(tables.ReadRawSmbiosTable().empty());
    files.WriteFile(folder / "DMI", "");
    EXPECT_TRUE(tables.ReadRawSmbiosTable().empty());
}

TEST(RawSmbios, LengthIsLittleEndian) {
    // 0x10203 puts a different value in each of the low three length bytes, so a wrong byte order
    // cannot pass: 03 02 01 00 is expected.
    std::vector<std::uint8_t> table(0x10203, 0xAB);
    auto raw = AssembleRawSmbiosTable(3, 2, 0, table);
    ASSERT_EQ(raw.size(), table.size() + 8);
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.begin() + 8),
              (std::vector<std::uint8_t>{0, 3, 2, 0, 0x03, 0x02, 0x01, 0x00}));
}

// The strings of the first structure of a type, walking the table as a reader
// of SMBIOS does.
std::vector<std::string> StringsOfType(const std::vector<std::uint8_t>& table, std::uint8_t type,
                                       std::vector<std::uint8_t>* formatted = nullptr) {
    std::size_t offset = 0;
    // A structure starts with four bytes: type, length and a two-byte handle. Fewer than that left
    // over ends the walk.
    while (offset + 4 <= table.size()) {
        // The length covers the formatted part only; the strings follow it and end at two zero
        // bytes in a row.
        std::size_t length = table[offset + 1];
        std::size_t cursor = offset + length;
        std::vector<std::string> strings;
        std::string current;
        while (cursor + 1 < table.size() && !(table[cursor] == 0 && table[cursor + 1] == 0)) {
            if (table[cursor] == 0) {
                strings.push_back(current);
                current.clear();
            } else {
                current.push_back(static_cast<char>(table[cursor]));
            }
            ++cursor;
        }
        // The last string's own terminator is the first zero of the closing pair, where the loop
        // stops, so that string is added here. For Velmont, 0, VB-318, 0, 0 the loop adds Velmont
        // and this line adds VB-318.
        if (!current.empty()) strings.push_back(current);
        if (table[offset] == type) {
            if (formatted) formatted->assign(table.begin() + static_cast<long>(offset),
                                             table.begin() + static_cast<long>(offset + length));
            return strings;
        }
        // Steps over the closing pair. A structure without strings stops at once, so one of length
        // 4 takes 6 bytes in all.
        offset = cursor + 2;
    }
    ADD_FAILURE() << "no structure of type " << int{type};
    return {};
}

TEST(SmbiosTableBuilder, BuildsSystemBaseboardAndEndOfTable) {
    SmbiosTableBuilder builder;
    builder.AddSystem("Velmont", "Test Rig", "", "S-1");
    builder.AddBaseboard("Velmont Boards", "VB-318 Pro", "1.0", "", "", "Slot A");
    auto table = builder.Finish();

    std::vector<std::uint8_t> board;
    EXPECT_EQ(StringsOfType(table, 2, &board),
              (std::vector<std::string>{"Velmont Boards", "VB-318 Pro", "1.0", "Slot A"}));
    // Must be fatal, since the checks below index into the formatted part.
    ASSERT_EQ(board.size(), 0x0Fu);
    EXPECT_EQ(board[4], 1);  // manufacturer
    EXPECT_EQ(board[5], 2);  // product
    EXPECT_EQ(board[7], 0);  // no serial number
    // String numbers count from 1 and skip empty strings: the serial number and the one after it
    // take none, so Slot A is 4, not 6.
    EXPECT_EQ(board[0x0A], 4);
    EXPECT_EQ(StringsOfType(table, 1), (std::vector<std::string>{"Velmont", "Test Rig", "S-1"}));
    // The end-of-table structure has no strings: two zero bytes close it.
    EXPECT_EQ(std::vector<std::uint8_t>(table.end() - 6, table.end()),
              (std::vector<std::uint8_t>{127, 4, 2, 0, 0, 0}));
}

}  // namespace
}  // namespace vlm
