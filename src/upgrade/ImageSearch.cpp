#include "upgrade/ImageSearch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "upgrade/FileAccess.h"

namespace vlm {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The text from the last '.' to the end; a text without '.' counts whole.
std::string_view ExtensionOf(std::string_view text) {
    auto dot = text.rfind('.');
    return dot == std::string_view::npos ? text : text.substr(dot);
}

struct SplitPattern {
    std::string folder;
    std::string namePattern;
};

SplitPattern SplitAtLastSlash(const std::string& pattern) {
    auto slash = pattern.rfind('/');
    if (slash == std::string::npos) return {".", pattern};
    return {slash == 0 ? std::string("/") : pattern.substr(0, slash), pattern.substr(slash + 1)};
}

std::vector<std::string> MatchingNamesInByteOrder(const std::string& folder, const std::string& namePattern) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (MatchesWildcard(name, namePattern)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Opens for reading as a file: a folder or anything else that is not a regular
// file does not open, as a binary-mode file open refuses folders elsewhere.
bool OpensForReading(const std::string& path) {
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen()) return false;
    struct stat status{};
    return ::fstat(file.Get(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

bool MatchesWildcard(std::string_view name, std::string_view pattern) {
    // Greedy match with backtracking to the last '*'.
    std::size_t n = 0, p = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || LowerAscii(pattern[p]) == LowerAscii(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool IsConfigImageName(std::string_view name) { return MatchesWildcard(name, "Config_*.bin"); }

std::string FindImageFile(const std::string& pattern) {
    const SplitPattern split = SplitAtLastSlash(pattern);
    const std::string_view wantedExtension = ExtensionOf(pattern);
    for (const std::string& name : MatchingNamesInByteOrder(split.folder, split.namePattern)) {
        if (ExtensionOf(name) != wantedExtension) continue;
        // The tool's own configuration file (left by a run that was killed)
        // holds another board's settings: it is never the image to program.
        if (IsConfigImageName(name)) continue;
        return OpensForReading(JoinPath(split.folder, name)) ? name : std::string();
    }
    return {};
}

}  // namespace vlm
