// vlm318-capture's command: its arguments, the machine or the emulated board
// (VLM318_EMULATE, as the tool), the controller lock, the capture and its
// folder, and the one-line summary.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace vlm::capture {

struct CaptureEnvironment {
    // VLM318_EMULATE: nullopt when unset (the machine).
    std::optional<std::string> emulatedScenario;
    bool root = false;  // effective user id 0
    // The clock of an emulated board; none: the board's own scaled clock.
    std::shared_ptr<Clock> clock;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

// The process's exit code: 0 captured, 1 nothing captured (no controller, a
// read that failed, the lock held by another process, a file that cannot be
// written), 2 refused before anything was read (arguments, not root, a
// folder that cannot take the capture).
int RunCaptureCommand(const std::vector<std::string>& arguments, const CaptureEnvironment& environment);

}  // namespace vlm::capture
