#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "common/FirmwareImage.h"
#include "common/HostInfo.h"

namespace vlm {

// The run context: what more than one thread or subsystem shares during a run.
// Flags are whole atomic bytes, polled without a lock.
class CUtility {
public:
    // The executable's path; the folder is the text before its last '/'.
    explicit CUtility(const std::string& modulePath = {});
    virtual ~CUtility() = default;
    CUtility(const CUtility&) = delete;
    CUtility& operator=(const CUtility&) = delete;

    void ResetHostTable();
    void SetModulePath(const std::string& modulePath);

    std::atomic<std::uint8_t> bCancelRequested{0};
    std::string szExeFolder;
    std::string szModuleFileName;
    std::uint8_t ucHostCount = 0;
    std::array<HostInfo, kMaxHosts> Hosts{};
    std::atomic<std::uint8_t> bUpgradeSucceeded{0};
    FirmwareImage firmwareImage;
    std::atomic<std::uint8_t> UsbDevicePresent{0};
};

// The path of the running executable, from /proc/self/exe (empty if unreadable).
std::string ReadOwnExecutablePath();
// Text before the last '/', or empty when there is none.
std::string FolderOf(const std::string& path);

}  // namespace vlm
