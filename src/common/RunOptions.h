#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vlm {

// The switches of the command line. Written once by the parser, read-only after.
struct RunOptions {
    std::uint8_t bSilent = 0;                // /S
    std::uint8_t bLogFile = 0;               // /T
    std::uint8_t bReScan = 0;                // /C
    std::uint8_t bAllowUsbDevice = 0;        // /U
    std::uint8_t bMPVersion = 0;             // /M
    std::uint8_t bNoRebootMessage = 0;       // /R
    std::uint8_t bLatestVersionWarning = 0;  // /L
    std::uint8_t bVerify = 0;                // /V
    std::uint8_t bOutputVersionText = 0;     // /O
    std::uint8_t bAssignPciAddress = 0;      // /P
    std::uint8_t ucBus = 0;
    std::uint8_t ucDevice = 0;
    std::uint8_t ucFunction = 0;
    std::uint8_t bRootPortSearch = 0;        // /N
    std::uint8_t bLimitSsidSvid = 0;         // /I
    std::string strSsidSvid;
    std::array<char, 260> szProductString{};  // at most 259 characters, NUL-terminated
    std::string strCmdLine;
    std::string strLogFileName;
    // /J path: where the run's result record goes (empty: none). Not one of
    // the usage text's switches.
    std::uint8_t bResultFile = 0;
    std::string strResultFileName;

    std::string ProductString() const { return std::string(szProductString.data()); }
};

}  // namespace vlm
