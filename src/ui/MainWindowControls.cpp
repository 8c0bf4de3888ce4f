/*
 * Names a bar colour by exact match, else by its components.
 */
#include "ui/MainWindowControls.h"

#include <cstdio>

namespace vlm {

std::string DescribeBarColor(BarColor color) {
    if (color == kBarGreen) return "green";
    if (color == kBarRed) return "red";
    if (color == kBarBlue) return "blue";
    // The longest result, "RGB(255,255,255)", needs 17 bytes with its terminator.
    char text[32];
    std::snprintf(text, sizeof text, "RGB(%d,%d,%d)", color.red, color.green, color.blue);
    return text;
}

}  // namespace vlm
