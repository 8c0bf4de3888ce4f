#include "upgrade/VersionReports.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <span>
#include <system_error>

#include "upgrade/FileAccess.h"
#include "upgrade/FileChecks.h"

namespace vlm {

namespace {

constexpr std::size_t kVersionFieldWidth = 12;
constexpr std::size_t kIdentifierFieldWidth = 4;
constexpr const char* kWhiteSpace = " \t\r\n\v\f";

int HostRowCount(const CUtility& context) {
    return static_cast<int>(std::min<std::size_t>(context.ucHostCount, kMaxHosts));
}

std::string FormatDeviceHeaderLine(int row) {
    char text[64];
    std::snprintf(text, sizeof text, "=====Device[%02d]============\r\n", row);
    return text;
}

std::string FormatAddressLine(const HostInfo& host) {
    char text[64];
    std::snprintf(text, sizeof text, "Bus:%02d Device:%02d Function:%02d\r\n", host.ucBus, host.ucDevice,
                  host.ucFunction);
    return text;
}

std::string BuildDeviceReport(const CUtility& context) {
    std::string report;
    for (int row = 0; row < HostRowCount(context); ++row)
        report += FormatDeviceBlock(row, context.Hosts[static_cast<std::size_t>(row)]);
    return report;
}

// Reports are read by whoever collects them, not only by the tool.
constexpr unsigned kReportFileMode = 0644;

void ReplaceFileWith(const std::string& path, const std::string& text) {
    ReplacementFile file(path, kReportFileMode);
    file.Commit(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void ShowCannotWriteBox(const std::string& path, MessageBoxes& boxes) noexcept {
    try {
        boxes.ShowBox(ApplicationBox(path + " " + kFilePathNotExistText));
    } catch (...) {
        // A box that cannot be shown changes nothing about the file.
    }
}

std::string LastPathPart(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWithBinIgnoringCase(const std::string& name) {
    if (name.size() < 4) return false;
    std::string suffix = name.substr(name.size() - 4);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return suffix == ".bin";
}

bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ea;
    std::error_code eb;
    const auto left = std::filesystem::weakly_canonical(a, ea);
    const auto right = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && left == right;
}

bool HoldsControlCharacters(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) {
        const auto ch = static_cast<unsigned char>(c);
        return ch < 0x20 || ch == 0x7F;
    });
}

// Whether a relative name climbs out of the folder it is relative to.
bool LeavesFolder(const std::string& name) {
    int depth = 0;
    for (const auto& part : std::filesystem::path(name)) {
        if (part == "..") --depth;
        else if (part != "." && !part.empty()) ++depth;
        if (depth < 0) return true;
    }
    return false;
}

// Why a /T name cannot be used whatever the folder holds; empty when it can.
std::string UnusableReportName(const std::string& name) {
    if (HoldsControlCharacters(name)) return "it holds control characters";
    if (!name.empty() && name.front() != '/' && LeavesFolder(name)) return "a relative name stays inside the tool folder";
    return {};
}

}  // namespace

std::string DeviceReportPath(const CUtility& context, const std::string& name) {
    return !name.empty() && name.front() == '/' ? name : JoinPath(context.szExeFolder, name);
}

std::string PadLeftWithZeros(const std::string& text, std::size_t width) {
    if (text.size() >= width) return text;
    return std::string(width - text.size(), '0') + text;
}

std::string TrimWhiteSpace(const std::string& text) {
    auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

std::string FormatVersionLine(int row, const std::string& version) {
    return std::to_string(row) + ":" + PadLeftWithZeros(version, kVersionFieldWidth) + "\r\n";
}

std::string FormatDeviceBlock(int row, const HostInfo& host) {
    // "=====Device[%02d]============\r\n%s%s%s": the header line, then lines 2 to 4.
    std::string block = FormatDeviceHeaderLine(row);
    block += FormatAddressLine(host);
    block += "SSID:" + PadLeftWithZeros(host.strSsid, kIdentifierFieldWidth) +
             " SVID:" + PadLeftWithZeros(host.strSvid, kIdentifierFieldWidth) + "\r\n";
    block += "Version:" + host.strVersion + "\r\n";
    return block;
}

ResultCode WriteVersionTextFile(CUtility& context, MessageBoxes& boxes) {
    if (context.ucHostCount == 0) return result::kEntityNotFound;

    std::string text;
    for (int row = 0; row < HostRowCount(context); ++row) {
        HostInfo& host = context.Hosts[static_cast<std::size_t>(row)];
        host.strVersion = TrimWhiteSpace(host.strVersion);
        text += FormatVersionLine(row, host.strVersion);
    }
    // A read-only file stays as it is, also for root, who may write anything.
    const bool writable = !IsReadOnlyByMode(kVersionTextFileName);
    try {
        if (writable) ReplaceFileWith(kVersionTextFileName, text);
    } catch (const std::system_error&) {
        ShowCannotWriteBox(kVersionTextFileName, boxes);
        return result::kIoError;
    }
    if (!writable) {
        ShowCannotWriteBox(kVersionTextFileName, boxes);
        return result::kIoError;
    }
    return result::kSuccess;
}

bool WriteDeviceReport(CUtility& context, const std::string& name, MessageBoxes& boxes, MessageBoxes& notices) {
    std::string path;
    try {
        path = DeviceReportPath(context, name);
        // A missing report is simply written; one that exists must be writable.
        if (PathExists(path) && !CheckFileExists(true, path, boxes)) return false;
        ReplaceFileWith(path, BuildDeviceReport(context));
    } catch (...) {
        // The earlier report, if any, is still whole; the run goes on.
        ShowCannotWriteBox(path, notices);
        return false;
    }
    return true;
}

std::optional<BoxRequest> RefuseDeviceReportName(const CUtility& context, const std::string& name,
                                                 const std::string& licenceFileName) {
    if (std::string why = UnusableReportName(name); !why.empty())
        return ApplicationBox(name + " may not be the report file: " + why);
    const std::string path = DeviceReportPath(context, name);
    const bool namesImage = EndsWithBinIgnoringCase(LastPathPart(name));
    const bool namesProgram = !context.szModuleFileName.empty() && SameFile(path, context.szModuleFileName);
    const bool namesLicence = SameFile(path, JoinPath(context.szExeFolder, licenceFileName));
    if (!namesImage && !namesProgram && !namesLicence) return std::nullopt;
    return ApplicationBox(name + " " + kReportNameRefusedText);
}

}  // namespace vlm
