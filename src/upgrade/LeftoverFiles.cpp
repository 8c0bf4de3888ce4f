#include "upgrade/LeftoverFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diag/EventLog.h"
#include "upgrade/FileAccess.h"
#include "upgrade/ImageSearch.h"

namespace vlm {

namespace {

constexpr const char* kLeftoverOperation = "CVLM318FWUpdateDlg::RemoveLeftoverConfigFiles";
constexpr std::string_view kPrefix = "Config_";
constexpr std::string_view kSuffix = ".bin";
// The version text: "HHHHHH_HH_HH_HH", upper-case hexadecimal digits.
constexpr std::string_view kVersionShape = "XXXXXX_XX_XX_XX";

bool MatchesVersionShape(std::string_view text) {
    if (text.size() != kVersionShape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hexDigit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (kVersionShape[i] == 'X' ? !hexDigit : c != kVersionShape[i]) return false;
    }
    return true;
}

// The entry itself, not what a link names: a link, a folder or a FIFO of that
// name is someone else's and stays.
bool IsRegularFileEntry(const std::string& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

bool IsOwnConfigFileName(std::string_view name) {
    if (name.size() != kPrefix.size() + kVersionShape.size() + kSuffix.size()) return false;
    return name.substr(0, kPrefix.size()) == kPrefix && name.substr(name.size() - kSuffix.size()) == kSuffix &&
           MatchesVersionShape(name.substr(kPrefix.size(), kVersionShape.size()));
}

std::vector<std::string> RemoveLeftoverConfigFiles(const std::string& folder, EventLogChannel* log) {
    std::vector<std::string> removed;
    for (const std::string& name : MatchingNamesInByteOrder(folder, "Config_*.bin")) {
        const std::string path = JoinPath(folder, name);
        if (!IsOwnConfigFileName(name) || !IsRegularFileEntry(path)) continue;
        // unlink never follows a link, so a link put in its place meanwhile
        // is what goes, not the file it names.
        if (DeleteFile(path)) {
            VLM_LOG_ERROR(log, kLeftoverOperation, "   configuration file left by an earlier run removed: %s",
                          path.c_str());
            removed.push_back(name);
        } else {
            VLM_LOG_ERROR(log, kLeftoverOperation, "   configuration file left by an earlier run not removed: %s (%s)",
                          path.c_str(), std::strerror(errno));
        }
    }
    return removed;
}

}  // namespace vlm
