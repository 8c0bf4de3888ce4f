#pragma once

#include "platform/CommandRunner.h"

namespace vlm {

// Starts the program at the path argv[0] (never looked for along PATH, which
// a caller's environment could point elsewhere) and waits for it. The child
// starts with every signal at its default disposition and none blocked: what
// this process ignores or blocks (SIGPIPE, the instance end signal) is its
// own business, not the command's.
class PosixCommandRunner final : public CommandRunner {
public:
    int Run(const std::vector<std::string>& argv) override;
};

}  // namespace vlm
