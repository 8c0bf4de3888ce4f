#pragma once

#include <string>

#include "ui/UserInterface.h"

namespace vlm {

// The text of the box for a path that is missing or read-only.
inline constexpr const char* kFilePathNotExistText = "File/Path is not exist";

// true when the path exists and may be both read and written. A read-only file
// (no write permission bit for anyone) gives false even when the process runs
// as root, which the permission check alone would let through. When the answer
// is false and showMessage is set, the application box "<path> File/Path is not
// exist" has been shown; an unexpected fault gives false and shows the box
// whatever showMessage is. Never throws.
bool CheckFileExists(bool showMessage, const std::string& path, MessageBoxes& boxes);

}  // namespace vlm
