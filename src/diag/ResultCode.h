#pragma once

#include <cstdint>
#include <string>

namespace vlm {

// Outcome of an operation: 0 for success, negative for failure. Values of the
// controller I/O library travel up unchanged.
using ResultCode = std::int32_t;

namespace result {
inline constexpr ResultCode kSuccess = 0;
inline constexpr ResultCode kIoError = -1;
inline constexpr ResultCode kFwUnmatch = -2;
inline constexpr ResultCode kDataNotMatch = -3;
inline constexpr ResultCode kEntityNotFound = -4;
inline constexpr ResultCode kFileNotFound = -5;
inline constexpr ResultCode kVerifyError = -6;
inline constexpr ResultCode kInsufficientMemory = -8;
inline constexpr ResultCode kTimedOut = -9;
inline constexpr ResultCode kInvalidParameter = -10;
inline constexpr ResultCode kVlmIoError = -30;
}  // namespace result

// The fixed English text of a code; "Unknown error" for anything not in the table.
std::string GetResultText(ResultCode code);

// Linux process exit codes are 8 bits: -1 -> 255, -10 -> 246, -30 -> 226.
constexpr int ToProcessExitCode(std::int32_t code) { return static_cast<int>(static_cast<std::uint32_t>(code) & 0xFFu); }

}  // namespace vlm
