#include "upgrade/VersionReports.h"

#include <algorithm>
#include <cstdio>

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

void WriteDeviceReportText(const std::string& path, const std::string& text) {
    FileHandle file = OpenForRewrite(path);
    WriteAll(file, text);
    SyncFile(file);
    file.Close();
}

}  // namespace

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

ResultCode WriteVersionTextFile(CUtility& context) {
    if (context.ucHostCount == 0) return result::kEntityNotFound;

    (void)DeleteFile(kVersionTextFileName);
    EnsureFileExists(kVersionTextFileName);
    FileHandle file = OpenForRewrite(kVersionTextFileName);
    for (int row = 0; row < HostRowCount(context); ++row) {
        HostInfo& host = context.Hosts[static_cast<std::size_t>(row)];
        host.strVersion = TrimWhiteSpace(host.strVersion);
        WriteAll(file, FormatVersionLine(row, host.strVersion));
        SyncFile(file);
    }
    file.Close();
    return result::kSuccess;
}

bool WriteDeviceReport(CUtility& context, const std::string& name, MessageBoxes& boxes) {
    bool deleted = false;
    try {
        const std::string path = JoinPath(context.szExeFolder, name);
        EnsureFileExists(path);
        if (CheckFileExists(true, path, boxes)) deleted = DeleteFile(path);
        EnsureFileExists(path);
        WriteDeviceReportText(path, BuildDeviceReport(context));
    } catch (...) {
        // The report is a courtesy: its failure never changes the run's ending.
        return false;
    }
    return deleted;
}

}  // namespace vlm
