#pragma once

#include <functional>
#include <string>

namespace vlm {

// What the Qt front end needs to know before any Qt object exists: whether Qt
// can open a display at all. Qt ends the process (abort) when it cannot, so the
// choice between the window and the console is made here, by opening the X or
// Wayland connection with the libraries Qt's own platform plugins use.
struct DisplayChoice {
    bool useWindow = false;
    // QT_QPA_PLATFORM to set before Qt starts; empty: leave Qt's own choice.
    std::string platform;
    // The line for stderr (without the tool's name) when a display was named
    // but cannot be opened; empty when there was nothing to open (no DISPLAY,
    // no WAYLAND_DISPLAY).
    std::string warning;
};

// The facts the choice rests on, gathered by ProbeDisplays.
struct DisplayFacts {
    std::string display;         // DISPLAY
    std::string waylandDisplay;  // WAYLAND_DISPLAY
    std::string qpaPlatform;     // QT_QPA_PLATFORM
    std::string sessionType;     // XDG_SESSION_TYPE
    bool xOpens = false;         // an X connection to DISPLAY succeeded
    bool waylandOpens = false;   // a Wayland connection to WAYLAND_DISPLAY succeeded
    bool waylandPlugin = false;  // Qt's Wayland platform plugin is installed
};

// The decision from the facts alone (no I/O).
DisplayChoice ChooseDisplay(const DisplayFacts& facts);

// Reads the environment and tries the connections; each connection is opened
// and closed again at once.
DisplayFacts ProbeDisplays();

}  // namespace vlm
