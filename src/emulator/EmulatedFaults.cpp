/*
 * Converts fault kinds to names and back, with both directions searching one table so that they
 * agree.
 */
#include "emulator/EmulatedFaults.h"

#include <utility>

namespace vlm::emulator {

namespace {
// A new kind needs a row here; without one it is reported as "unknown" and no name leads to it.
constexpr std::pair<EmulatedFault::Kind, const char*> kNames[] = {
    {EmulatedFault::Kind::kCommandFails, "command_fails"},
    {EmulatedFault::Kind::kReadCorrupt, "read_corrupt"},
    {EmulatedFault::Kind::kStuckBits, "stuck_bits"},
    {EmulatedFault::Kind::kUnknownId, "unknown_id"},
    {EmulatedFault::Kind::kStopsAnswering, "stops_answering"},
    {EmulatedFault::Kind::kVersionOverride, "version_override"},
    {EmulatedFault::Kind::kDoorbellLost, "doorbell_lost"},
};
}  // namespace

std::string FaultKindName(EmulatedFault::Kind kind) {
    for (const auto& [k, name] : kNames) {
        if (k == kind) return name;
    }
    return "unknown";
}

std::optional<EmulatedFault::Kind> FaultKindFromName(const std::string& name) {
    // The match is exact and case-sensitive, so "Stuck_Bits" yields nullopt.
    for (const auto& [k, text] : kNames) {
        if (name == text) return k;
    }
    return std::nullopt;
}

}  // namespace vlm::emulator
