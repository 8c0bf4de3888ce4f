#include "upgrade/FileChecks.h"

#include <unistd.h>

#include "upgrade/FileAccess.h"

namespace vlm {

namespace {

bool ExistsForAccess(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool MayReadAndWrite(const std::string& path) {
    return ::access(path.c_str(), R_OK | W_OK) == 0 && !IsReadOnlyByMode(path);
}

void ShowNotExistBox(const std::string& path, MessageBoxes& boxes) {
    boxes.ShowBox(ApplicationBox(path + " " + kFilePathNotExistText));
}

}  // namespace

bool CheckFileExists(bool showMessage, const std::string& path, MessageBoxes& boxes) {
    bool answer = false;
    try {
        answer = ExistsForAccess(path) && MayReadAndWrite(path);
    } catch (...) {
        showMessage = true;  // an unexpected fault is always shown
    }
    if (!answer && showMessage) {
        try {
            ShowNotExistBox(path, boxes);
        } catch (...) {
            // The check never fails; a box that cannot be shown changes nothing.
        }
    }
    return answer;
}

}  // namespace vlm
