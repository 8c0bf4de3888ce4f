#include "upgrade/ImageSearch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/OwnFiles.h"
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

// Opens for reading as a file, without ever waiting: a FIFO, a device or a
// folder among the names is no image and does not open, as a binary-mode file
// open refuses folders elsewhere. A link to the image is followed (an
// installation may point the tool folder at a shared image), but what it
// names is checked before the open, so a link to a device is never opened,
// and the open itself never waits; the open descriptor is checked again.
bool OpensForReading(const std::string& path) {
    struct stat named{};
    if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
    const FileHandle file(KeepIfRegularFile(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
    return file.IsOpen();
}

// A name the search could take as the image in either of its passes.
bool IsImageCandidateName(const std::string& name) {
    const std::string_view extension = ExtensionOf(name);
    return (extension == ".bin" || extension == ".BIN") && !IsConfigImageName(name);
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

std::vector<std::string> MatchingNamesInByteOrder(const std::string& folder, std::string_view namePattern) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (MatchesWildcard(name, namePattern)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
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

std::vector<std::string> OtherImageFiles(const std::string& folder, const std::string& takenName) {
    std::vector<std::string> others;
    for (std::string& name : MatchingNamesInByteOrder(folder, "*.bin"))
        if (name != takenName && IsImageCandidateName(name)) others.push_back(std::move(name));
    return others;
}

std::string SeveralImagesText(const std::string& takenName, const std::vector<std::string>& otherNames) {
    std::string left;
    for (const std::string& name : otherNames) left += (left.empty() ? "" : ", ") + name;
    return "Several firmware files in the tool folder: using " + takenName + ", leaving " + left;
}

}  // namespace vlm
