// A capture of a machine's VLM318x controllers as a scenario of the emulated
// board (docs/emulator.md): per controller its configuration header, flash
// part, status register and whole flash, the registers the tool reads at
// discovery, its USB tree and the PCI bridges up to its root port; the
// machine's SMBIOS table once. Everything is read through a ReadOnlyMachine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ReadOnlyMachine.h"

namespace vlm::capture {

struct CaptureOptions {
    // Only the controller at this address (domain 0000); all of them without.
    std::optional<PciAddress> address;
    // Serial numbers of SMBIOS and USB devices as read, instead of the placeholder.
    bool keepSerials = false;
};

struct CapturedFlash {
    std::string fileName;  // beside the scenario, as the scenario names it
    std::vector<std::uint8_t> bytes;
};

struct CapturedBoard {
    nlohmann::json scenario;
    std::vector<CapturedFlash> flashes;
    // One line each: what the capture left out or could not read in full.
    std::vector<std::string> notes;
};

struct CaptureResult {
    std::optional<CapturedBoard> board;
    std::string problem;  // one line when there is no board
};

CaptureResult CaptureBoard(ReadOnlyMachine& machine, const CaptureOptions& options);

// "flash-03-00-0.bin": the flash file of the controller at an address.
std::string FlashFileName(PciAddress address);

}  // namespace vlm::capture
