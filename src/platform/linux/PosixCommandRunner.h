#pragma once

#include "platform/CommandRunner.h"

namespace vlm {

// Starts the command through the search path (posix_spawnp) and waits for it.
class PosixCommandRunner final : public CommandRunner {
public:
    int Run(const std::vector<std::string>& argv) override;
};

}  // namespace vlm
