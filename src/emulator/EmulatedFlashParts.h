#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vlm::emulator {

inline constexpr std::size_t kFlashUnit = 4096;
inline constexpr std::uint8_t kAnyThirdIdByte = 0xFF;

// What the emulated flash needs of a part of the tool's part table: how it
// identifies itself, how big it is and how it erases. The flash erases by its
// own geometry, whatever the tool believes it to be. The tool's own table is the controller
// layer's; this copy lets a scenario name a part by its identification bytes.
struct EmulatedFlashPart {
    std::array<std::uint8_t, 3> jedec;  // third byte kAnyThirdIdByte: any value
    std::uint8_t idOpcode;
    std::uint8_t idExtraBytes;
    std::uint8_t sectorUnits;
    std::uint16_t capacityUnits;
    std::string_view name;
    std::uint8_t sectorEraseOpcode;  // erases one sector of sectorUnits x 4096 bytes

    std::size_t SectorSize() const { return std::size_t{sectorUnits} * kFlashUnit; }

    std::size_t Size() const { return std::size_t{capacityUnits} * kFlashUnit; }
};

std::span<const EmulatedFlashPart> EmulatedFlashParts();

// The part answering `id`: the row with exactly these bytes, else a row whose
// third byte is "any" and whose first two bytes match. nullptr when none.
const EmulatedFlashPart* FindEmulatedFlashPart(const std::array<std::uint8_t, 3>& id);

}  // namespace vlm::emulator
