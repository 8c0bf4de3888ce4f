#pragma once

#include <string>
#include <vector>

namespace vlm {

// Runs an outside command and waits for it, so tests can stand in for it.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // The command's exit status; -1 when it could not be started or did not
    // end normally.
    virtual int Run(const std::vector<std::string>& argv) = 0;
};

}  // namespace vlm
