#pragma once

// The window is a part of its own, libvlm318-window.so beside the
// executable, so that machines without a desktop need no Qt library: the
// tool loads it at start when a display is named. This is what the part
// gives the tool. Both sides are built from the same sources and version;
// the stamp keeps a part of another build from being used.

#include "ui/UserInterface.h"

namespace vlm {

inline constexpr const char* kWindowModuleFile = "libvlm318-window.so";
inline constexpr const char* kWindowModuleEntryName = "vlm318_window_module";

struct WindowModuleEntry {
    // VLM_WINDOW_MODULE_STAMP of the build that made the part.
    const char* stamp;
    // Whether a window can be shown here; prints one line to stderr when a
    // display is named but cannot be opened. Call before makeUserInterface.
    bool (*displayAvailable)();
    // The window front end; the caller owns it (deleted through its virtual
    // destructor). The arguments are copied.
    UserInterface* (*makeUserInterface)(int& argc, char** argv);
};

}  // namespace vlm

extern "C" {
using VlmWindowModuleFunction = const vlm::WindowModuleEntry* (*)();
}
