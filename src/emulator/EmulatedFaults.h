#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vlm::emulator {

// One injected fault of an emulated controller. docs/emulator.md describes
// each kind and its scenario syntax.
struct EmulatedFault {
    enum class Kind {
        kCommandFails,     // a command ends with the error bit
        kReadCorrupt,      // read commands answer wrong bytes in an address range
        kStuckBits,        // flash bits that never program
        kUnknownId,        // the flash answers an identification no part has
        kStopsAnswering,   // the controller stays busy for ever
        kVersionOverride,  // the firmware reports another version than its flash holds
        kDoorbellLost,     // a doorbell write never reaches the controller
    };

    Kind kind = Kind::kCommandFails;
    std::optional<std::uint8_t> command;  // kCommandFails (required), kStopsAnswering and kDoorbellLost (optional)
    std::optional<std::uint8_t> target;   // kCommandFails filter; kReadCorrupt target (default SPI)
    std::uint32_t address = 0;            // kReadCorrupt, kStuckBits
    std::uint32_t length = 1;             // kReadCorrupt, kStuckBits
    std::uint8_t mask = 0xFF;             // kReadCorrupt: XOR; kStuckBits: bits that stay 1
    std::uint32_t after = 0;              // matching events let through before the fault acts
    std::optional<std::uint32_t> times = 1;  // how often it acts; nullopt: always
    std::array<std::uint8_t, 3> answer{0x5A, 0x5A, 0x5A};  // kUnknownId
    std::array<std::uint8_t, 6> version{};                 // kVersionOverride

    // Runtime counters.
    std::uint32_t seen = 0;
    std::uint32_t fired = 0;

    // Counts one matching event; true when the fault acts on it.
    bool Fires() {
        if (seen++ < after) return false;
        if (times && fired >= *times) return false;
        ++fired;
        return true;
    }
};

std::string FaultKindName(EmulatedFault::Kind kind);
std::optional<EmulatedFault::Kind> FaultKindFromName(const std::string& name);

}  // namespace vlm::emulator
