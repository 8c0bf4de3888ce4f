/*
 * Builds, as compile-time constants, the records by which a controller's flash chip is recognised
 * and erased. Row turns the columns of one line into a FlashPart and uses CopyName for the two
 * text fields. Identify_SPIRom walks the table from the front and takes the first match, so the
 * order of rows matters; the chosen row then supplies the sizes and the erase descriptor. The
 * header's extern declaration gives the constexpr table external linkage. kFlashPartCount must
 * follow the number of rows: too many fail to compile, too few leave zero-filled records at the
 * end.
 */
#include "controller/FlashPartTable.h"

#include <cstdint>

namespace vlm {

namespace {

// Groups the three identification bytes into one braced argument, which keeps them apart from the
// single-byte numbers that follow in a row.
struct JedecId {
    std::uint8_t manufacturer, type, capacity;
};

// The size is a template parameter because the two text fields differ in length, 255 and 256
// bytes. The text must end in a NUL.
template <std::size_t N>
constexpr void CopyName(std::array<char, N>& target, const char* text) {
    std::size_t i = 0;
    // Stopping one short of N keeps room for the terminator; a longer text is cut, in the vendor
    // field after 254 characters.
    for (; text[i] != '\0' && i + 1 < N; ++i) target[i] = text[i];
    // Writes the terminator and clears the rest. FlashPart's comparison covers the whole arrays,
    // so equal names need equal padding.
    for (; i < N; ++i) target[i] = '\0';
}

// The parameters follow the table's columns, not the member order of FlashPart. Most are plain
// bytes, so two swapped numbers would still compile and would reach the controller in the erase
// descriptor. For row 4, one sector unit and 64 capacity units mean 4096-byte sectors and 262144
// bytes of flash.
constexpr FlashPart Row(const char* vendor, const char* partName, JedecId id, std::uint8_t idOpcode,
                        std::uint8_t idExtraBytes, std::uint8_t chipEraseOpcode, std::uint8_t sectorUnits,
                        std::uint16_t capacityUnits, std::uint8_t sectorEraseOpcode, std::uint8_t waitFactor) {
    FlashPart part{};
    part.idOpcode = idOpcode;
    part.idExtraBytes = idExtraBytes;
    part.chipEraseOpcode = chipEraseOpcode;
    part.sectorUnits = sectorUnits;
    // Low byte first, as CapacityUnits joins them again: 128 is stored as 0x80, 0x00. The 255
    // units of row 7 make FlashSize 1044480 bytes, and Update_Firmware refuses a longer image for
    // that part.
    part.capacityUnits = {static_cast<std::uint8_t>(capacityUnits & 0xFF),
                          static_cast<std::uint8_t>(capacityUnits >> 8)};
    part.sectorEraseOpcode = sectorEraseOpcode;
    part.waitFactor = waitFactor;
    // A third byte of 0xFF is stored unchanged; MatchesRow treats it as a wildcard, as in rows 33
    // and 34.
    part.jedecId = {id.manufacturer, id.type, id.capacity};
    CopyName(part.vendor, vendor);
    CopyName(part.partName, partName);
    return part;
}

}  // namespace

// Columns: vendor, part, identification bytes (a third byte 0xFF matches any),
// ID opcode, ID extra bytes, chip-erase opcode, sector units, capacity units,
// sector-erase opcode, wait factor. Row 7, a 1 MB part, holds 255 capacity
// units because only the capacity's low byte reaches the controller.
constexpr std::array<FlashPart, kFlashPartCount> FlashPartTable = {
    Row("MXIC", "MX25L(V)512(C)", {0xC2, 0x20, 0x10}, 0x9F, 0, 0x60, 1, 16, 0x20, 22),  // 0
    Row("MXIC", "MX25L100(2)5C/1006E", {0xC2, 0x20, 0x11}, 0x9F, 0, 0x60, 1, 32, 0x20, 22),  // 1
    Row("MXIC", "MX25L5121E", {0xC2, 0x22, 0x10}, 0x9F, 0, 0x60, 1, 16, 0x20, 22),  // 2
    Row("MXIC", "MX25L1021E", {0xC2, 0x22, 0x11}, 0x9F, 0, 0x60, 1, 32, 0x20, 22),  // 3
    Row("MXIC", "MX25L2006E", {0xC2, 0x20, 0x12}, 0x9F, 0, 0x60, 1, 64, 0x20, 22),  // 4
    Row("MXIC", "MX25x4006E", {0xC2, 0x20, 0x13}, 0x9F, 0, 0x60, 1, 128, 0x20, 22),  // 5
    Row("MXIC", "MX25U4035", {0xC2, 0x25, 0x33}, 0x9F, 0, 0x60, 1, 128, 0x20, 22),  // 6
    Row("MXIC", "MX25U8035", {0xC2, 0x25, 0x34}, 0x9F, 0, 0x60, 1, 255, 0x20, 22),  // 7
    Row("WinBond", "W25Q20BW", {0xEF, 0x50, 0x12}, 0x9F, 0, 0x60, 1, 64, 0x20, 22),  // 8
    Row("WinBond", "W25Q40BW", {0xEF, 0x50, 0x13}, 0x9F, 0, 0x60, 1, 128, 0x20, 22),  // 9
    Row("WinBond", "W25X05CL", {0xEF, 0x30, 0x10}, 0x9F, 0, 0x60, 1, 16, 0x20, 22),  // 10
    Row("WinBond", "W25X10B(C)L(V)", {0xEF, 0x30, 0x11}, 0x9F, 0, 0x60, 1, 32, 0x20, 22),  // 11
    Row("WinBond", "W25X20B(C)L(V)", {0xEF, 0x30, 0x12}, 0x9F, 0, 0x60, 1, 64, 0x20, 22),  // 12
    Row("WinBond", "W25X40BL(V)", {0xEF, 0x30, 0x13}, 0x9F, 0, 0x60, 1, 128, 0x20, 22),  // 13
    Row("WinBond", "W25Q40BL(V)", {0xEF, 0x40, 0x13}, 0x9F, 0, 0x60, 1, 128, 0x20, 22),  // 14
    Row("Sanyo", "LE25FU206A", {0x62, 0x06, 0x12}, 0x9F, 0, 0xC7, 1, 64, 0xD8, 22),  // 15
    Row("Sanyo", "LE25FU406B", {0x62, 0x1E, 0x62}, 0x9F, 0, 0xC7, 1, 128, 0xD8, 22),  // 16
    Row("ESMT", "F25L05PA", {0x8C, 0x30, 0x10}, 0x9F, 0, 0x60, 1, 128, 0x20, 22),  // 17
    Row("ESMT", "F25L01PA", {0x8C, 0x30, 0x11}, 0x9F, 0, 0x60, 1, 16, 0x20, 22),  // 18
    Row("Giga Device", "GD25Q40/1BT", {0xC8, 0x40, 0x13}, 0x9F, 0, 0x60, 1, 128, 0x20, 150),  // 19
    Row("Giga Device", "GD25Q20/1", {0xC8, 0x40, 0x12}, 0x9F, 0, 0x60, 1, 64, 0x20, 250),  // 20
    Row("Giga Device", "GD25Q10/D10B", {0xC8, 0x40, 0x11}, 0x9F, 0, 0x60, 1, 32, 0x20, 150),  // 21
    Row("Giga Device", "GD25Q512/D05B", {0xC8, 0x40, 0x10}, 0x9F, 0, 0x60, 1, 16, 0x20, 150),  // 22
    Row("NUMONYX", "M25P05A", {0x20, 0x20, 0x10}, 0x9F, 0, 0xC7, 8, 16, 0xD8, 22),  // 23
    Row("NUMONYX", "M25P10A", {0x20, 0x20, 0x11}, 0x9F, 0, 0xC7, 8, 32, 0xD8, 22),  // 24
    Row("NUMONYX", "M25PE10", {0x20, 0x80, 0x11}, 0x9F, 0, 0xC7, 16, 32, 0xD8, 22),  // 25
    Row("NUMONYX", "M25PE20", {0x20, 0x80, 0x12}, 0x9F, 0, 0xC7, 16, 64, 0xD8, 22),  // 26
    Row("NUMONYX", "M45PE10", {0x20, 0x40, 0x11}, 0x9F, 0, 0xD8, 16, 32, 0xD8, 22),  // 27
    Row("EON", "EN25xF05", {0x1C, 0x31, 0x10}, 0x9F, 0, 0xC7, 1, 16, 0x20, 22),  // 28
    Row("EON", "EN25(L)F10", {0x1C, 0x31, 0x11}, 0x9F, 0, 0xC7, 1, 32, 0x20, 22),  // 29
    Row("EON", "EN25S10", {0x1C, 0x38, 0x11}, 0x9F, 0, 0xC7, 1, 32, 0x20, 22),  // 30
    Row("EON", "EN25F20", {0x1C, 0x31, 0x12}, 0x9F, 0, 0xC7, 1, 64, 0x20, 22),  // 31
    Row("EON", "EN25F40", {0x1C, 0x31, 0x13}, 0x9F, 0, 0xC7, 1, 128, 0x20, 22),  // 32
    Row("ATMEL", "AT25F512A(B)", {0x1F, 0x65, 0xFF}, 0x15, 0, 0x62, 8, 16, 0x52, 22),  // 33
    Row("ATMEL", "AT25FS010", {0x1F, 0x66, 0xFF}, 0x15, 0, 0x60, 1, 32, 0x20, 22),  // 34
    Row("PFLASH", "PM25LV512A", {0x9D, 0x7B, 0x7F}, 0xAB, 3, 0xC7, 1, 16, 0xD7, 22),  // 35
    Row("PFLASH", "PM25LV010A", {0x9D, 0x7C, 0x7F}, 0xAB, 3, 0xC7, 1, 32, 0xD7, 22),  // 36
    Row("PFLASH", "PM25LD512C", {0x9D, 0x05, 0x7F}, 0x90, 3, 0x60, 1, 16, 0xD7, 22),  // 37
    Row("PFLASH", "PM25LD010x", {0x9D, 0x10, 0x7F}, 0x90, 3, 0x60, 1, 32, 0xD7, 22),  // 38
    Row("PFLASH", "PM25L(W)D020C", {0x9D, 0x11, 0x7F}, 0x90, 3, 0x60, 1, 64, 0xD7, 22),  // 39
    Row("PFLASH", "Pm25WD040", {0x9D, 0x12, 0x7F}, 0x90, 3, 0x60, 1, 128, 0xD7, 22),  // 40
    Row("PFLASH", "Pm25LD040", {0x9D, 0x7E, 0x7F}, 0x90, 3, 0x60, 1, 128, 0xD7, 22),  // 41
    Row("PFLASH", "Pm25LQ010A", {0x9D, 0x40, 0x11}, 0x9F, 3, 0x60, 1, 32, 0xD7, 22),  // 42
    Row("AMIC", "A25L512", {0x37, 0x30, 0x10}, 0x9F, 0, 0xC7, 1, 16, 0x20, 22),  // 43
    Row("AMIC", "A25L010", {0x37, 0x30, 0x11}, 0x9F, 0, 0xC7, 1, 32, 0x20, 22),  // 44
    Row("AMIC", "A25L020", {0x37, 0x30, 0x12}, 0x9F, 0, 0xC7, 1, 64, 0x20, 22),  // 45
    Row("AMIC", "A25L040", {0x37, 0x30, 0x13}, 0x9F, 0, 0xC7, 1, 128, 0x20, 22),  // 46
    Row("SST", "SST25VF512X", {0xBF, 0x48, 0xBF}, 0x90, 3, 0x60, 1, 16, 0x20, 22),  // 47
    Row("SST", "SST25VF010A", {0xBF, 0x49, 0xBF}, 0x90, 3, 0x60, 1, 32, 0x20, 22),  // 48
    Row("Micron", "M25P80", {0x20, 0x20, 0x14}, 0x9F, 0, 0xC7, 4, 16, 0xD8, 20),  // 49
};

}  // namespace vlm
