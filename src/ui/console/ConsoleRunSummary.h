#pragma once

#include <string>
#include <vector>

namespace vlm {

// The run's summary as the console prints it below the window: a blank line,
// then one line per controller, control characters dropped.
std::string FormatConsoleRunSummary(const std::vector<std::string>& lines);

}  // namespace vlm
