#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "emulator/EmulatedFlashParts.h"
#include "emulator/FlashFileMapping.h"

namespace vlm::emulator {

// An SPI NOR flash as the controller's 8051 sees it: identification, status
// register with write-enable latch and block protection, sector erase to
// 0xFF, programming that can only clear bits. Not thread-safe: the owning
// controller serialises.
class EmulatedSpiFlash {
public:
    static constexpr std::uint8_t kStatusWriteEnable = 0x02;
    // BP0..BP2: while any is set, erase and program change nothing (the model
    // protects the whole array; the tool only ever sets all or none).
    static constexpr std::uint8_t kStatusBlockProtect = 0x1C;

    static constexpr std::uint8_t kOpWriteEnable = 0x06;
    static constexpr std::uint8_t kOpWriteDisable = 0x04;
    static constexpr std::uint8_t kOpWriteStatus = 0x01;
    // Read status register: every part answers it with no extra bytes, the
    // register again and again for as long as it is clocked.
    static constexpr std::uint8_t kOpReadStatus = 0x05;

    // `contents` shorter than the part is padded with 0xFF (erased). With a
    // file mapping of the part's size the bytes live in the file (the
    // contents are copied there), otherwise in memory.
    EmulatedSpiFlash(const EmulatedFlashPart& part, std::vector<std::uint8_t> contents, std::uint8_t status = 0,
                     std::shared_ptr<FlashFileMapping> file = nullptr);

    // The bytes may live in this object: it stays where it was made.
    EmulatedSpiFlash(const EmulatedSpiFlash&) = delete;
    EmulatedSpiFlash& operator=(const EmulatedSpiFlash&) = delete;

    const EmulatedFlashPart& Part() const { return *part_; }
    std::size_t Size() const { return bytes_.size(); }
    std::span<const std::uint8_t> Contents() const { return bytes_; }
    // New contents, padded with 0xFF or cut to the part's size.
    void SetContents(std::vector<std::uint8_t> contents);
    std::uint8_t Status() const { return status_; }
    bool IsProtected() const { return (status_ & kStatusBlockProtect) != 0; }

    // The bytes clocked out after `opcode` and `extraBytes` dummy bytes: the
    // identification answer on the part's own path, 0xFF everywhere else.
    std::vector<std::uint8_t> Identify(std::uint8_t opcode, std::uint8_t extraBytes, std::size_t length) const;
    // Replaces the identification bytes (fault: an answer matching no part).
    void SetIdAnswer(const std::array<std::uint8_t, 3>& answer) { idAnswer_ = answer; }
    const std::array<std::uint8_t, 3>& IdAnswer() const { return idAnswer_; }

    void Opcode(std::uint8_t opcode);
    void OpcodeWithData(std::uint8_t opcode, std::uint8_t data);

    // Erases `count` sectors of `sectorSize` bytes from the sector holding
    // `address`; bytes past the end of the part are not there to erase.
    void Erase(std::uint32_t address, std::size_t sectorSize, std::uint32_t count);
    void Program(std::uint32_t address, std::span<const std::uint8_t> data);
    std::uint8_t Read(std::uint32_t address) const;

    // Bits set in `mask` never program (they stay 1) at [address, address + length).
    void AddStuckBits(std::uint32_t address, std::uint32_t length, std::uint8_t mask);

private:
    const EmulatedFlashPart* part_;
    std::shared_ptr<FlashFileMapping> file_;
    std::vector<std::uint8_t> memory_;  // the bytes when there is no file
    std::span<std::uint8_t> bytes_;     // the flash: memory_ or the file's mapping
    std::uint8_t status_;
    std::array<std::uint8_t, 3> idAnswer_;
    std::map<std::uint32_t, std::uint8_t> stuck_;
};

}  // namespace vlm::emulator
