// Arbitrary argument text through joining and switch parsing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/CommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    vlm::RunOptions options;
    vlm::JoinArguments(options, raw);
    if (options.strCmdLine.find_first_of("_\t\n") != std::string::npos) __builtin_trap();
    const vlm::ParseOutcome outcome = vlm::ParseCommandLine(options);
    if (options.szProductString.back() != '\0') __builtin_trap();
    if (outcome.stop && outcome.exitCode != -10 && outcome.exitCode != -1) __builtin_trap();
    if (!outcome.stop && outcome.exitCode != 0) __builtin_trap();
    return 0;
}
