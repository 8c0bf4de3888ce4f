#pragma once

#include <string>
#include <vector>

namespace vlm::test {

struct ProgramResult {
    int exitCode = -1;  // the process's exit status, or -1 when it did not exit normally
    std::string out;    // everything written to standard output
    std::string err;    // everything written to standard error
};

// Starts the program with the arguments (no shell) and waits for it.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments);
// The same with "NAME=value" entries added before the inherited environment
// (so they win).
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& extraEnvironment);

}  // namespace vlm::test
