#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vlm {

// One SPI flash part: a row of FlashPartTable and the result of identifying a
// controller's flash. The byte layout is fixed (522 bytes, no padding) because
// its first nine bytes travel to the controller as the part descriptor of every
// erase command.
struct FlashPart {
    std::uint8_t idOpcode;                      // SPI opcode that reads the identification
    std::uint8_t idExtraBytes;                  // address or dummy bytes sent after that opcode
    std::uint8_t chipEraseOpcode;
    std::uint8_t sectorUnits;                   // erase sector size in 4096-byte units
    std::array<std::uint8_t, 2> capacityUnits;  // flash size in 4096-byte units, little-endian
    std::uint8_t sectorEraseOpcode;
    std::uint8_t waitFactor;                    // erase wait factor
    std::array<std::uint8_t, 3> jedecId;        // identification bytes; third byte 0xFF matches any
    std::array<char, 255> vendor;               // NUL-terminated
    std::array<char, 256> partName;             // NUL-terminated

    friend bool operator==(const FlashPart&, const FlashPart&) = default;

    // The record of "no part identified": every byte 0xFF.
    static constexpr FlashPart Unknown() {
        FlashPart part{};
        part.idOpcode = part.idExtraBytes = part.chipEraseOpcode = part.sectorUnits = 0xFF;
        part.capacityUnits = {0xFF, 0xFF};
        part.sectorEraseOpcode = part.waitFactor = 0xFF;
        part.jedecId = {0xFF, 0xFF, 0xFF};
        part.vendor.fill(static_cast<char>(0xFF));
        part.partName.fill(static_cast<char>(0xFF));
        return part;
    }

    // A record whose first byte is 0xFF names no part.
    constexpr bool IsIdentified() const { return idOpcode != 0xFF; }

    constexpr std::uint16_t CapacityUnits() const {
        return static_cast<std::uint16_t>(capacityUnits[0] | (capacityUnits[1] << 8));
    }
    constexpr std::uint32_t SectorSize() const { return std::uint32_t{sectorUnits} * kFlashUnitBytes; }
    constexpr std::uint32_t FlashSize() const { return std::uint32_t{CapacityUnits()} * kFlashUnitBytes; }

    // Part descriptor sent with every erase command: data low holds bytes 0..3
    // (byte 0 lowest); data high holds byte 4 (the capacity's low byte), byte 6,
    // byte 7 and byte 8, from low to high.
    constexpr std::uint32_t DescriptorLow() const {
        return std::uint32_t{idOpcode} | (std::uint32_t{idExtraBytes} << 8) |
               (std::uint32_t{chipEraseOpcode} << 16) | (std::uint32_t{sectorUnits} << 24);
    }
    constexpr std::uint32_t DescriptorHigh() const {
        return std::uint32_t{capacityUnits[0]} | (std::uint32_t{sectorEraseOpcode} << 8) |
               (std::uint32_t{waitFactor} << 16) | (std::uint32_t{jedecId[0]} << 24);
    }

    static constexpr std::uint32_t kFlashUnitBytes = 4096;
};

static_assert(sizeof(FlashPart) == 522, "FlashPart is a fixed 522-byte record");
static_assert(offsetof(FlashPart, capacityUnits) == 4);
static_assert(offsetof(FlashPart, sectorEraseOpcode) == 6);
static_assert(offsetof(FlashPart, jedecId) == 8);
static_assert(offsetof(FlashPart, vendor) == 11);
static_assert(offsetof(FlashPart, partName) == 266);

}  // namespace vlm
