/*
 * Maps a result code to a fixed English text through one switch, so the same code reads the same
 * wherever it is shown.
 */
#include "diag/ResultCode.h"

namespace vlm {

std::string GetResultText(ResultCode code) {
    switch (code) {
        case result::kSuccess: return "SUCCESS";
        case result::kIoError: return "IO error";
        case result::kFwUnmatch: return "FW Unmatch";
        case result::kDataNotMatch: return "Data not match";
        case result::kEntityNotFound: return "Entity not found";
        case result::kFileNotFound: return "File not found";
        case result::kVerifyError: return "Verify error";
        case result::kInsufficientMemory: return "Insufficient memory";
        case result::kTimedOut: return "Operation timed out";
        case result::kInvalidParameter: return "Invalid parameter";
        case result::kVlmIoError: return "VLMIO error";
        // ResultCode is a plain integer, so values without a constant, such as -7, compile and end
        // up here.
        default: return "Unknown error";
    }
}

}  // namespace vlm
