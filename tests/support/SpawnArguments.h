#pragma once

#include <string>
#include <vector>

namespace vlm::test {

// The argument and environment arrays posix_spawn takes: the program path and
// its arguments, and the extra variables ahead of this process's environment
// (so they win). The arrays point into the object: it is neither copied nor
// moved.
class SpawnArguments {
public:
    SpawnArguments(const std::string& path, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& extraEnvironment);
    SpawnArguments(const SpawnArguments&) = delete;
    SpawnArguments& operator=(const SpawnArguments&) = delete;

    char* const* Argv() const { return argv_.data(); }
    char* const* Envp() const { return envp_.data(); }

private:
    std::vector<std::string> arguments_;
    std::vector<std::string> environment_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

}  // namespace vlm::test
