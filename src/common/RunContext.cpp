/*
 * Sets up and resets the state a run shares, and derives the program's folder and the firmware
 * version text. The constructor goes through SetModulePath, which stores path and folder together,
 * then empties the host table.
 */
#include "common/RunContext.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace vlm {

std::string FormatVersionText(const std::array<std::uint8_t, 6>& b) {
    char text[32];
    // Bytes 01 02 03 04 05 06 give 010203_04_05_06: 15 characters, well within the buffer.
    std::snprintf(text, sizeof text, "%02X%02X%02X_%02X_%02X_%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

std::string ReadOwnExecutablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

std::string FolderOf(const std::string& path) {
    auto slash = path.rfind('/');
    // A file directly under the root, such as /tool, also gives an empty folder.
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

CUtility::CUtility(const std::string& modulePath) {
    SetModulePath(modulePath);
    ResetHostTable();
    bCancelRequested = 0;
}

void CUtility::SetModulePath(const std::string& modulePath) {
    szModuleFileName = modulePath;
    szExeFolder = FolderOf(modulePath);
}

void CUtility::ResetHostTable() {
    ucHostCount = 0;
    for (auto& host : Hosts) {
        host.strInterfacePath.clear();
        host.strDeviceDesc.clear();
        host.strVersion.clear();
        host.strSsid.clear();
        host.strSvid.clear();
        host.chipType = kChipTypeUnknown;
        host.ucBus = 0;
        host.ucDevice = 0;
        host.ucFunction = 0;
    }
    bUpgradeSucceeded = 0;
}

}  // namespace vlm
