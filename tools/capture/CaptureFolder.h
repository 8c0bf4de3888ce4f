// Writing a capture: a folder made with an explicit mode (or an empty one of
// the running user's), each file written under a fresh name opened without
// following links and renamed into place, the scenario last, so the folder
// never names a flash file that is not whole.
#pragma once

#include <string>

#include "BoardCapture.h"

namespace vlm::capture {

inline constexpr const char* kScenarioFileName = "scenario.json";

// The folder a capture goes to, checked before anything is read: made with
// mode 0755 when missing; an existing one must be a real folder of the
// running user's that nobody else may write to, and empty unless `replace`.
class CaptureFolder {
public:
    CaptureFolder() = default;
    ~CaptureFolder();
    CaptureFolder(const CaptureFolder&) = delete;
    CaptureFolder& operator=(const CaptureFolder&) = delete;

    // Empty when the folder can take the capture, else one line.
    std::string Open(const std::string& path, bool replace);
    // The flash files, then the scenario; empty on success, else one line.
    std::string Write(const CapturedBoard& board);

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace vlm::capture
