// Arbitrary arguments (NUL-separated) through taking the separate values,
// joining and switch parsing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/CommandLine.h"

namespace {

std::vector<std::string> SplitAtNul(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            arguments.emplace_back();
        else
            arguments.back() += static_cast<char>(data[i]);
    }
    return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> arguments = SplitAtNul(data, size);
    vlm::RunOptions options;
    const vlm::SplitArguments split = vlm::TakeSeparateValues(arguments);
    vlm::JoinArguments(options, split.rawText);
    if (options.strCmdLine.find_first_of("_\t\n") != std::string::npos) __builtin_trap();
    const vlm::ParseOutcome outcome = vlm::ParseCommandLine(options, split.values);
    if (options.szProductString.back() != '\0') __builtin_trap();
    if (outcome.stop && outcome.exitCode != -10 && outcome.exitCode != -1) __builtin_trap();
    if (!outcome.stop && outcome.exitCode != 0) __builtin_trap();
    // An accepted address is one a PCI bus can hold.
    if (!outcome.stop && options.bAssignPciAddress && (options.ucDevice > 31 || options.ucFunction > 7))
        __builtin_trap();
    // A value given as its own argument is taken whole.
    const std::optional<std::string> logName = split.values.For('T');
    if (!outcome.stop && logName && options.strLogFileName != *logName) __builtin_trap();
    return 0;
}
