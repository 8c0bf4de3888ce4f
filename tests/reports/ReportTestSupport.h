/*
 * Gives the report tests a message box double, a scoped change of the working directory and a way
 * to take write permission from a file.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/Files.h"
#include "ui/UserInterface.h"

namespace vlm::test {

// Keeps every box shown and answers OK.
class RecordingBoxes final : public MessageBoxes {
public:
    BoxAnswer ShowBox(const BoxRequest& box) override {
        shown.push_back(box);
        return BoxAnswer::Ok;
    }
    std::vector<BoxRequest> shown;
};

// Makes a folder the current directory and goes back on destruction.
class CurrentDirectoryScope {
public:
    // Saves the old directory before the body changes it; a folder that cannot be entered throws.
    explicit CurrentDirectoryScope(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~CurrentDirectoryScope() {
        // The overload with an error code does not throw on a failed change, since an exception
        // leaving a destructor would end the process.
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    CurrentDirectoryScope(const CurrentDirectoryScope&) = delete;
    CurrentDirectoryScope& operator=(const CurrentDirectoryScope&) = delete;

private:
    std::filesystem::path previous_;
};

// Replaces the whole mode with 0444, so the owner loses the write bit too; the path must exist.
inline void MakeReadOnly(const std::filesystem::path& path) {
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                     std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::replace);
}

}  // namespace vlm::test
