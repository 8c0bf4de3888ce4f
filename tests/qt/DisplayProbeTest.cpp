/*
 * Feeds ChooseDisplay hand-written facts about the environment and checks the three parts of its
 * answer: whether to use the window, which platform to name, and what warning to give. No real
 * display is touched, so the result does not depend on the machine running the test.
 */
#include "ui/qt/DisplayProbe.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

TEST(DisplayChoiceTable, WindowOnlyWhereQtCanOpenItsDisplay) {
    const struct {
        const char* what;
        // Filled by position: DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM and the session type, then
        // whether X opens, whether Wayland opens and whether Qt has its Wayland plugin.
        DisplayFacts facts;
        bool useWindow;
        // Empty when there is nothing to override: with no window, with X in an X session, or when
        // QT_QPA_PLATFORM already names a working platform.
        const char* platform;
        // Stays empty when no display was named at all, as over SSH: the console is then the
        // normal choice, not a fallback.
        const char* warning;
    } cases[] = {
        {"X opens", {":0", "", "", "x11", true, false, false}, true, "", ""},
        {"X named, does not open", {":93", "", "", "", false, false, false}, false, "",
         "cannot open the display (DISPLAY=:93); using the console"},
        {"Wayland alone", {"", "wayland-1", "", "", false, true, true}, true, "wayland", ""},
        {"Wayland without Qt's plugin", {"", "wayland-1", "", "wayland", false, true, false}, false, "",
         "cannot open the display (WAYLAND_DISPLAY=wayland-1); using the console"},
        {"no compositor", {"", "gone", "", "wayland", false, false, false}, false, "",
         "cannot open the display (WAYLAND_DISPLAY=gone); using the console"},
        {"both named, neither opens", {":93", "gone", "", "", false, false, false}, false, "",
         "cannot open the display (DISPLAY=:93, WAYLAND_DISPLAY=gone); using the console"},
        {"both open, Wayland session", {":0", "wayland-0", "", "wayland", true, true, true}, true, "wayland", ""},
        {"both open, X session", {":0", "wayland-0", "", "x11", true, true, true}, true, "", ""},
        {"Wayland session, only XWayland opens", {":0", "gone", "", "wayland", true, false, false}, true, "xcb", ""},
        {"nothing named (SSH)", {"", "", "", "", false, false, false}, false, "", ""},
        {"offscreen asked", {"", "", "offscreen", "", false, false, false}, true, "", ""},
        {"xcb asked, X does not open", {":93", "", "xcb", "", false, false, false}, false, "",
         "cannot open the display of QT_QPA_PLATFORM=xcb; using the console"},
        {"list, the second works", {":0", "gone", "wayland;xcb", "", true, false, false}, true, "", ""},
        // Options after the platform's name still name that platform.
        {"xcb with options, X does not open", {":93", "", "xcb:dpi=96", "", false, false, false}, false, "",
         "cannot open the display of QT_QPA_PLATFORM=xcb:dpi=96; using the console"},
        {"xcb with options, X opens", {":0", "", "xcb:dpi=96", "", true, false, false}, true, "", ""},
        {"list with options, none opens", {":93", "gone", "wayland:x=1;xcb:dpi=96", "", false, false, true}, false,
         "", "cannot open the display of QT_QPA_PLATFORM=wayland:x=1;xcb:dpi=96; using the console"},
        {"offscreen with options", {"", "", "offscreen:fontconfig", "", false, false, false}, true, "", ""},
    };
    for (const auto& c : cases) {
        const DisplayChoice choice = ChooseDisplay(c.facts);
        // EXPECT lets the remaining rows run after a mismatch, and the streamed name tells which
        // row it was.
        EXPECT_EQ(choice.useWindow, c.useWindow) << c.what;
        EXPECT_EQ(choice.platform, c.platform) << c.what;
        EXPECT_EQ(choice.warning, c.warning) << c.what;
    }
}

}  // namespace
}  // namespace vlm
