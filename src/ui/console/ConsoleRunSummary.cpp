/*
 * Cleans each line and ends it with a line break; no lines give an empty text, without the leading
 * break.
 */
#include "ui/console/ConsoleRunSummary.h"

#include "ui/console/ConsoleRender.h"

namespace vlm {

std::string FormatConsoleRunSummary(const std::vector<std::string>& lines) {
    if (lines.empty()) return {};
    std::string text = "\n";
    for (const std::string& line : lines) text += SanitizeForTerminal(line) + "\n";
    return text;
}

}  // namespace vlm
