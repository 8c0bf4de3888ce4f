#pragma once

#include <string>

#include "ui/WindowModuleEntry.h"

namespace vlm {

// The window part found beside the executable, or why there is none.
struct LoadedWindowModule {
    const WindowModuleEntry* entry = nullptr;
    // When entry is null: one phrase for the line "no window: ...".
    std::string problem;
};

// Loads libvlm318-window.so from `folder` (the folder of the executable). The
// tool runs as root, so the file is taken only as it is found: never through
// a link, only a regular file, owned by root, the running user or the owner
// of `executable`, and writable by nobody else. A loaded part stays loaded.
LoadedWindowModule LoadWindowModule(const std::string& folder, const std::string& executable,
                                    const std::string& expectedStamp);

}  // namespace vlm
