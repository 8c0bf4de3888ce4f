// Writing a capture: a folder made with an explicit mode (or an empty one of
// the running user's), each file written under a fresh name opened without
// following links and renamed into place, the scenario last, so the folder
// never names a flash file that is not whole.
#pragma once

#include <string>

#include "BoardCapture.h"

namespace vlm::capture {

inline constexpr const char* kScenarioFileName = "scenario.json";

// Empty on success, else one line. A folder that holds anything is refused
// unless `replace` is set; then the files of the capture are replaced in it.
std::string WriteCaptureFolder(const std::string& folder, const CapturedBoard& board, bool replace);

}  // namespace vlm::capture
