/*
 * Checks the flash part table against a second, hand-written list, so a slip in either one shows
 * up as a difference. ParseId turns the list's readable IDs into the three bytes the table stores,
 * and the first test compares row by row. The other two tests look at the raw bytes of a
 * FlashPart, since its layout, its packed descriptors and its all-ones unknown value must hold
 * exactly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "controller/FlashPartTable.h"

namespace vlm {
namespace {

// The parts as the product documents them, written out independently of the
// table in the code.
struct ExpectedRow {
    // Index into FlashPartTable. Order is part of what is tested, so a row moved in the table
    // fails here even when its contents are right.
    int number;
    const char* vendor;
    const char* part;
    const char* id;  // three hexadecimal bytes, "any" for a wildcard third byte
    // Sizes are in units of 4096 bytes: sectorUnits 16 means 64 KiB sectors, and capacityUnits 128
    // means 512 KiB.
    int idOpcode, idExtraBytes, chipErase, sectorUnits, capacityUnits, sectorErase, waitFactor;
};

// Numbers must run from 0 without gaps or repeats. The size check counts entries only, so a
// repeated number would leave some table row uncompared.
constexpr ExpectedRow kExpected[] = {
    {0, "MXIC", "MX25L(V)512(C)", "C2 20 10", 0x9F, 0, 0x60, 1, 16, 0x20, 22},
    {1, "MXIC", "MX25L100(2)5C/1006E", "C2 20 11", 0x9F, 0, 0x60, 1, 32, 0x20, 22},
    {2, "MXIC", "MX25L5121E", "C2 22 10", 0x9F, 0, 0x60, 1, 16, 0x20, 22},
    {3, "MXIC", "MX25L1021E", "C2 22 11", 0x9F, 0, 0x60, 1, 32, 0x20, 22},
    {4, "MXIC", "MX25L2006E", "C2 20 12", 0x9F, 0, 0x60, 1, 64, 0x20, 22},
    {5, "MXIC", "MX25x4006E", "C2 20 13", 0x9F, 0, 0x60, 1, 128, 0x20, 22},
    {6, "MXIC", "MX25U4035", "C2 25 33", 0x9F, 0, 0x60, 1, 128, 0x20, 22},
    {7, "MXIC", "MX25U8035", "C2 25 34", 0x9F, 0, 0x60, 1, 255, 0x20, 22},
    {8, "WinBond", "W25Q20BW", "EF 50 12", 0x9F, 0, 0x60, 1, 64, 0x20, 22},
    {9, "WinBond", "W25Q40BW", "EF 50 13", 0x9F, 0, 0x60, 1, 128, 0x20, 22},
    {10, "WinBond", "W25X05CL", "EF 30 10", 0x9F, 0, 0x60, 1, 16, 0x20, 22},
    {11, "WinBond", "W25X10B(C)L(V)", "EF 30 11", 0x9F, 0, 0x60, 1, 32, 0x20, 22},
    {12, "WinBond", "W25X20B(C)L(V)", "EF 30 12", 0x9F, 0, 0x60, 1, 64, 0x20, 22},
    {13, "WinBond", "W25X40BL(V)", "EF 30 13", 0x9F, 0, 0x60, 1, 128, 0x20, 22},
    {14, "WinBond", "W25Q40BL(V)", "EF 40 13", 0x9F, 0, 0x60, 1, 128, 0x20, 22},
    {15, "Sanyo", "LE25FU206A", "62 06 12", 0x9F, 0, 0xC7, 1, 64, 0xD8, 22},
    {16, "Sanyo", "LE25FU406B", "62 1E 62", 0x9F, 0, 0xC7, 1, 128, 0xD8, 22},
    {17, "ESMT", "F25L05PA", "8C 30 10", 0x9F, 0, 0x60, 1, 128, 0x20, 22},
    {18, "ESMT", "F25L01PA", "8C 30 11", 0x9F, 0, 0x60, 1, 16, 0x20, 22},
    {19, "Giga Device", "GD25Q40/1BT", "C8 40 13", 0x9F, 0, 0x60, 1, 128, 0x20, 150},
    {20, "Giga Device", "GD25Q20/1", "C8 40 12", 0x9F, 0, 0x60, 1, 64, 0x20, 250},
    {21, "Giga Device", "GD25Q10/D10B", "C8 40 11", 0x9F, 0, 0x60, 1, 32, 0x20, 150},
    {22, "Giga Device", "GD25Q512/D05B", "C8 40 10", 0x9F, 0, 0x60, 1, 16, 0x20, 150},
    {23, "NUMONYX", "M25P05A", "20 20 10", 0x9F, 0, 0xC7, 8, 16, 0xD8, 22},
    {24, "NUMONYX", "M25P10A", "20 20 11", 0x9F, 0, 0xC7, 8, 32, 0xD8, 22},
    {25, "NUMONYX", "M25PE10", "20 80 11", 0x9F, 0, 0xC7, 16, 32, 0xD8, 22},
    {26, "NUMONYX", "M25PE20", "20 80 12", 0x9F, 0, 0xC7, 16, 64, 0xD8, 22},
    {27, "NUMONYX", "M45PE10", "20 40 11", 0x9F, 0, 0xD8, 16, 32, 0xD8, 22},
    {28, "EON", "EN25xF05", "1C 31 10", 0x9F, 0, 0xC7, 1, 16, 0x20, 22},
    {29, "EON", "EN25(L)F10", "1C 31 11", 0x9F, 0, 0xC7, 1, 32, 0x20, 22},
    {30, "EON", "EN25S10", "1C 38 11", 0x9F, 0, 0xC7, 1, 32, 0x20, 22},
    {31, "EON", "EN25F20", "1C 31 12", 0x9F, 0, 0xC7, 1, 64, 0x20, 22},
    {32, "EON", "EN25F40", "1C 31 13", 0x9F, 0, 0xC7, 1, 128, 0x20, 22},
    {33, "ATMEL", "AT25F512A(B)", "1F 65 any", 0x15, 0, 0x62, 8, 16, 0x52, 22},
    {34, "ATMEL", "AT25FS010", "1F 66 any", 0x15, 0, 0x60, 1, 32, 0x20, 22},
    {35, "PFLASH", "PM25LV512A", "9D 7B 7F", 0xAB, 3, 0xC7, 1, 16, 0xD7, 22},
    {36, "PFLASH", "PM25LV010A", "9D 7C 7F", 0xAB, 3, 0xC7, 1, 32, 0xD7, 22},
    {37, "PFLASH", "PM25LD512C", "9D 05 7F", 0x90, 3, 0x60, 1, 16, 0xD7, 22},
    {38, "PFLASH", "PM25LD010x", "9D 10 7F", 0x90, 3, 0x60, 1, 32, 0xD7, 22},
    {39, "PFLASH", "PM25L(W)D020C", "9D 11 7F", 0x90, 3, 0x60, 1, 64, 0xD7, 22},
    {40, "PFLASH", "Pm25WD040", "9D 12 7F", 0x90, 3, 0x60, 1, 128, 0xD7, 22},
    {41, "PFLASH", "Pm25LD040", "9D 7E 7F", 0x90, 3, 0x60, 1, 128, 0xD7, 22},
    {42, "PFLASH", "Pm25LQ010A", "9D 40 11", 0x9F, 3, 0x60, 1, 32, 0xD7, 22},
    {43, "AMIC", "A25L512", "37 30 10", 0x9F, 0, 0xC7, 1, 16, 0x20, 22},
    {44, "AMIC", "A25L010", "37 30 11", 0x9F, 0, 0xC7, 1, 32, 0x20, 22},
    {45, "AMIC", "A25L020", "37 30 12", 0x9F, 0, 0xC7, 1, 64, 0x20, 22},
    {46, "AMIC", "A25L040", "37 30 13", 0x9F, 0, 0xC7, 1, 128, 0x20, 22},
    {47, "SST", "SST25VF512X", "BF 48 BF", 0x90, 3, 0x60, 1, 16, 0x20, 22},
    {48, "SST", "SST25VF010A", "BF 49 BF", 0x90, 3, 0x60, 1, 32, 0x20, 22},
    {49, "Micron", "M25P80", "20 20 14", 0x9F, 0, 0xC7, 4, 16, 0xD8, 20},
};

// Expects three words separated by spaces: "C2 20 13" gives 0xC2, 0x20, 0x13. With fewer words
// std::stoul gets an empty string and throws, which fails the test.
std::array<std::uint8_t, 3> ParseId(const std::string& text) {
    std::istringstream in(text);
    std::array<std::uint8_t, 3> id{};
    for (auto& byte : id) {
        std::string word;
        in >> word;
        // The table marks a third byte that may be anything with 0xFF, so "1F 65 any" becomes 1F
        // 65 FF.
        byte = word == "any" ? 0xFF : static_cast<std::uint8_t>(std::stoul(word, nullptr, 16));
    }
    return id;
}

TEST(FlashPartTable, EveryRowHoldsItsPart) {
    // A part added to just one of the two lists stops the build here, before any row is compared.
    static_assert(std::size(kExpected) == kFlashPartCount);
    for (const auto& expected : kExpected) {
        // Adds the row number to each failure message, as the loop would otherwise not show which
        // part differs.
        SCOPED_TRACE(expected.number);
        const FlashPart& row = FlashPartTable[static_cast<std::size_t>(expected.number)];
        EXPECT_STREQ(row.vendor.data(), expected.vendor);
        EXPECT_STREQ(row.partName.data(), expected.part);
        EXPECT_EQ(row.jedecId, ParseId(expected.id));
        EXPECT_EQ(row.idOpcode, expected.idOpcode);
        EXPECT_EQ(row.idExtraBytes, expected.idExtraBytes);
        EXPECT_EQ(row.chipEraseOpcode, expected.chipErase);
        EXPECT_EQ(row.sectorUnits, expected.sectorUnits);
        EXPECT_EQ(row.CapacityUnits(), expected.capacityUnits);
        EXPECT_EQ(row.sectorEraseOpcode, expected.sectorErase);
        EXPECT_EQ(row.waitFactor, expected.waitFactor);
        // Names are NUL-terminated and the rest of their fields is zero.
        EXPECT_EQ(row.vendor.back(), '\0');
        EXPECT_EQ(row.partName.back(), '\0');
        // No real row may look like the all-ones value that stands for an unknown part.
        EXPECT_TRUE(row.IsIdentified());
    }
}

// Pins the byte order of the structure: reordering, widening or padding a field breaks this test
// even if the named fields still read correctly.
TEST(FlashPart, ByteLayoutAndDescriptor) {
    const FlashPart& row = FlashPartTable[19];  // GD25Q40: C8 40 13, 0x9F, 0, 0x60, 1, 128, 0x20, 150
    unsigned char bytes[sizeof(FlashPart)];
    // Copying into a byte array is the well-defined way to look at an object's representation, and
    // sizeof takes in any padding too.
    std::memcpy(bytes, &row, sizeof bytes);
    // Opcodes and sizes come first, then the three ID bytes at offsets 8 to 10. The capacity 128
    // is followed by a zero byte at offset 5.
    const unsigned char head[11] = {0x9F, 0, 0x60, 1, 128, 0, 0x20, 150, 0xC8, 0x40, 0x13};
    EXPECT_EQ(std::memcmp(bytes, head, sizeof head), 0);
    // The vendor text starts right after the ID, and the part name at 266, which is 255 bytes
    // further on.
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 11), "Giga Device");
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 266), "GD25Q40/1BT");
    // The first four bytes read low byte first: 9F, 00, 60, 01.
    EXPECT_EQ(row.DescriptorLow(), 0x0160009Fu);
    // From the low end: 0x80 is the capacity 128, 0x20 the sector erase opcode, 0x96 the wait
    // factor 150 and 0xC8 the first ID byte. The zero at offset 5 is left out.
    EXPECT_EQ(row.DescriptorHigh(), 0xC8962080u);
    EXPECT_EQ(row.SectorSize(), 4096u);
    EXPECT_EQ(row.FlashSize(), 128u * 4096u);
}

// Every byte counts here, including the name fields, so an unknown part has no terminated vendor
// or part name to print as a string.
TEST(FlashPart, UnknownIsAllOnes) {
    const FlashPart unknown = FlashPart::Unknown();
    unsigned char bytes[sizeof(FlashPart)];
    std::memcpy(bytes, &unknown, sizeof bytes);
    // ASSERT stops at the first wrong byte instead of reporting hundreds of them.
    for (unsigned char byte : bytes) ASSERT_EQ(byte, 0xFF);
    EXPECT_FALSE(unknown.IsIdentified());
}

}  // namespace
}  // namespace vlm
