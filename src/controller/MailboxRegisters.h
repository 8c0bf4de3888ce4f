#pragma once

#include <cstdint>

// Configuration-space register map of the VLM318x command mailbox, shared by
// the host side (VlmIoLibrary) and the emulated controller. docs/mailbox.md is
// the full contract.
namespace vlm::mailbox {

inline constexpr std::uint16_t kCommand = 0xC0;     // dword: code | target << 8 | length << 16
inline constexpr std::uint16_t kAddress = 0xC4;     // dword
inline constexpr std::uint16_t kDataLow = 0xC8;     // dword: data bytes 0..3
inline constexpr std::uint16_t kDataHigh = 0xCC;    // dword: data bytes 4..7
inline constexpr std::uint16_t kDoorbell = 0xD0;    // byte: a nonzero tag submits
inline constexpr std::uint16_t kStatus = 0xD4;      // byte, read only
inline constexpr std::uint16_t kTag = 0xD5;         // byte, read only: tag of the last command taken
inline constexpr std::uint16_t kAnswerLow = 0xD8;   // dword, read only
inline constexpr std::uint16_t kAnswerHigh = 0xDC;  // dword, read only
inline constexpr std::uint16_t kAck = 0xE0;         // byte
inline constexpr std::uint16_t kData = 0xF0;        // 16 bytes: short-read answer at kData + i
inline constexpr std::uint16_t kDataSize = 16;

// Any nonzero doorbell value submits and becomes the command's tag; drivers
// that do not check tags ring with this one.
inline constexpr std::uint8_t kDoorbellSubmit = 0x01;
inline constexpr std::uint8_t kAckTaken = 0x01;

inline constexpr std::uint8_t kStatusBusy = 0x01;
inline constexpr std::uint8_t kStatusWriteDone = 0x02;
inline constexpr std::uint8_t kStatusReadReady = 0x04;
inline constexpr std::uint8_t kStatusError = 0x80;
// Bits 3..6 are always zero, so a status of 0xFF can only come from a
// function that does not answer (absent, or configuration space unreadable).
inline constexpr std::uint8_t kStatusNoController = 0xFF;

inline constexpr std::uint32_t kMaxCode = 0xFF;
inline constexpr std::uint32_t kMaxTarget = 0xFF;
inline constexpr std::uint32_t kMaxLength = 0xFFFF;

// The tag after `tag`: 1 to 255, never 0 (0 is "no command yet").
constexpr std::uint8_t NextTag(std::uint8_t tag) { return static_cast<std::uint8_t>(tag == 0xFF ? 1 : tag + 1); }
// A dword read at kStatus: the status in its low byte, the tag in the next.
constexpr std::uint8_t StatusOf(std::uint32_t statusWord) { return static_cast<std::uint8_t>(statusWord & 0xFFu); }
constexpr std::uint8_t TagOf(std::uint32_t statusWord) { return static_cast<std::uint8_t>((statusWord >> 8) & 0xFFu); }

constexpr std::uint32_t PackCommand(std::uint32_t code, std::uint32_t target, std::uint32_t length) {
    return (code & 0xFFu) | ((target & 0xFFu) << 8) | ((length & 0xFFFFu) << 16);
}
constexpr std::uint8_t CommandCode(std::uint32_t command) { return static_cast<std::uint8_t>(command & 0xFFu); }
constexpr std::uint8_t CommandTarget(std::uint32_t command) { return static_cast<std::uint8_t>((command >> 8) & 0xFFu); }
constexpr std::uint16_t CommandLength(std::uint32_t command) { return static_cast<std::uint16_t>(command >> 16); }

}  // namespace vlm::mailbox
