#include "app/CommandLine.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace vlm {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr std::string_view kArgumentDelimiters = "_\t\n";
// A PCI address part is copied into an 8-byte text buffer, a product string
// into 260 bytes; both keep room for the terminator.
constexpr std::size_t kPciPartMaxChars = 7;

bool Contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

// Removes every non-overlapping occurrence, scanning left to right.
void RemoveAll(std::string& text, std::string_view needle) {
    if (needle.empty()) return;
    std::size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) text.erase(at, needle.size());
}

std::string TrimRight(std::string text) {
    text.erase(text.find_last_not_of(kWhiteSpace) + 1);
    return text;
}

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos) return {};
    return TrimRight(text.substr(first));
}

std::string SwitchText(char letter) { return std::string{'/', letter}; }

bool HasSwitch(const std::string& cmdLine, char upper) {
    const char lower = static_cast<char>(upper - 'A' + 'a');
    return Contains(cmdLine, SwitchText(lower)) || Contains(cmdLine, SwitchText(upper));
}

void RemoveSwitch(std::string& cmdLine, char upper) {
    RemoveAll(cmdLine, SwitchText(static_cast<char>(upper - 'A' + 'a')));
    RemoveAll(cmdLine, SwitchText(upper));
}

// The trimmed text after the switch, the lower-case form looked for first.
std::string ArgumentAfter(const std::string& cmdLine, char upper) {
    std::size_t at = cmdLine.find(SwitchText(static_cast<char>(upper - 'A' + 'a')));
    if (at == std::string::npos) at = cmdLine.find(SwitchText(upper));
    return Trim(cmdLine.substr(at + 2));
}

// A "/" after the first character ends the argument at its first "/", so a
// leading "/" followed by another one leaves the empty text.
std::string CutAtNextSwitch(std::string argument) {
    if (argument.find('/', 1) != std::string::npos) argument = TrimRight(argument.substr(0, argument.find('/')));
    return argument;
}

// strtol-like decimal of at most the first 7 characters, stored as its low 8 bits.
std::uint8_t ParsePciPart(const std::string& part) {
    const std::string buffer = part.substr(0, kPciPartMaxChars);
    const long value = std::strtol(buffer.c_str(), nullptr, 10);
    return static_cast<std::uint8_t>(static_cast<unsigned long>(value) & 0xFFu);
}

void ParsePciAddress(RunOptions& options, const std::string& address) {
    const std::size_t firstColon = address.find(':');
    const std::size_t lastColon = address.rfind(':');
    std::string bus;
    std::string device;
    std::string function = address;
    if (firstColon != std::string::npos) {
        bus = address.substr(0, firstColon);
        function = address.substr(lastColon + 1);
        const std::size_t secondColon = address.find(':', firstColon + 1);
        if (secondColon != std::string::npos) device = address.substr(firstColon + 1, secondColon - firstColon - 1);
    }
    options.ucBus = ParsePciPart(bus);
    options.ucDevice = ParsePciPart(device);
    options.ucFunction = ParsePciPart(function);
}

void SetFlagSwitch(RunOptions& options, char upper, std::uint8_t& flag) {
    if (!HasSwitch(options.strCmdLine, upper)) return;
    flag = 1;
    RemoveSwitch(options.strCmdLine, upper);
}

std::optional<ParseOutcome> ParseProductString(RunOptions& options) {
    if (!HasSwitch(options.strCmdLine, 'N')) return std::nullopt;
    options.bRootPortSearch = 1;
    std::string product = ArgumentAfter(options.strCmdLine, 'N');
    if (product.empty()) return ParseOutcome::Stop(WindowBox("Please Input product string!!! ", "Error"), result::kInvalidParameter);
    product = CutAtNextSwitch(product);
    RemoveAll(options.strCmdLine, product);
    options.szProductString.fill('\0');
    const std::size_t kept = std::min(product.size(), options.szProductString.size() - 1);
    std::copy_n(product.begin(), kept, options.szProductString.begin());
    RemoveSwitch(options.strCmdLine, 'N');
    return std::nullopt;
}

// Removes the switch and gives the whole rest of the working text, trimmed,
// later switches included (the working text keeps it too).
std::string TakeRestOfCommandLine(RunOptions& options, char letter) {
    RemoveSwitch(options.strCmdLine, letter);
    options.strCmdLine = Trim(options.strCmdLine);
    return options.strCmdLine;
}

std::optional<ParseOutcome> ParseLogFileName(RunOptions& options) {
    if (!HasSwitch(options.strCmdLine, 'T')) return std::nullopt;
    options.bLogFile = 1;
    options.strLogFileName = TakeRestOfCommandLine(options, 'T');
    if (options.strLogFileName.empty())
        return ParseOutcome::Stop(ApplicationBox("Please Input Log file name!!\r\n"), result::kInvalidParameter);
    return std::nullopt;
}

std::optional<ParseOutcome> ParseSsidSvid(RunOptions& options) {
    if (!HasSwitch(options.strCmdLine, 'I')) return std::nullopt;
    options.bLimitSsidSvid = 1;
    options.strSsidSvid = TakeRestOfCommandLine(options, 'I');
    // A missing value ends the process with -1, unlike the other switches.
    if (options.strSsidSvid.empty())
        return ParseOutcome::Stop(ApplicationBox("Please Input SSID/SVID!!\r\n"), result::kIoError);
    return std::nullopt;
}

std::optional<ParseOutcome> ParsePciSwitch(RunOptions& options) {
    if (!HasSwitch(options.strCmdLine, 'P')) return std::nullopt;
    options.bAssignPciAddress = 1;
    std::string address = ArgumentAfter(options.strCmdLine, 'P');
    if (address.empty())
        return ParseOutcome::Stop(WindowBox("Please Input PCI Address Parameter Bus:Device:Function!!! ", "Error"),
                                  result::kInvalidParameter);
    address = CutAtNextSwitch(address);
    RemoveAll(options.strCmdLine, address);
    ParsePciAddress(options, address);
    RemoveSwitch(options.strCmdLine, 'P');
    return std::nullopt;
}

}  // namespace

std::string JoinArgv(int argc, const char* const* argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) text += ' ';
        text += argv[i];
    }
    return text;
}

void JoinArguments(RunOptions& options, const std::string& rawText) {
    std::size_t at = 0;
    while ((at = rawText.find_first_not_of(kArgumentDelimiters, at)) != std::string::npos) {
        const std::size_t end = rawText.find_first_of(kArgumentDelimiters, at);
        options.strCmdLine += rawText.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end;
    }
}

ParseOutcome ParseCommandLine(RunOptions& options) {
    std::string& cmdLine = options.strCmdLine;
    if (Contains(cmdLine, "/?")) {
        RemoveAll(cmdLine, "/?");
        return ParseOutcome::Stop(ApplicationBox(BuildUsageText()), result::kInvalidParameter);
    }
    // Fixed order: each switch sees only what the earlier ones left behind.
    if (auto stop = ParseProductString(options)) return *stop;
    SetFlagSwitch(options, 'O', options.bOutputVersionText);
    SetFlagSwitch(options, 'U', options.bAllowUsbDevice);
    SetFlagSwitch(options, 'M', options.bMPVersion);
    SetFlagSwitch(options, 'R', options.bNoRebootMessage);
    SetFlagSwitch(options, 'C', options.bReScan);
    SetFlagSwitch(options, 'S', options.bSilent);
    if (auto stop = ParseLogFileName(options)) return *stop;
    SetFlagSwitch(options, 'L', options.bLatestVersionWarning);
    SetFlagSwitch(options, 'V', options.bVerify);
    if (auto stop = ParseSsidSvid(options)) return *stop;
    if (auto stop = ParsePciSwitch(options)) return *stop;
    return ParseOutcome::GoOn();
}

std::string BuildUsageText() {
    static constexpr const char* kLines[] = {
        "VLM318FWUpdate.exe Ver 0.1.0.0\r\n",
        "Usage: VLM318FWUpdate  [/? | /T | /S | /C | /M | /R | /L | /V | /O | /P] \r\n",
        "OPTIONS\r\n",
        " /?\tDisplay this help message.\r\n",
        " /S\tSilent Install \r\n",
        " /C\tReScan 318x Controller for combination Windows driver and firmware updating \r\n",
        " /T [File Name]\t Log file output \r\n",
        " /U\t Allow USB Deivce on Port 1/2 \r\n",
        " /M\t For MP Version \r\n",
        " /R\t Do not show System Reboot Message \r\n",
        " /L\t Show Lastest Version Warnning , This prority is higher than /M(MP Version) \r\n",
        " /V\t Verify Firmware \r\n",
        " /O\tOutput version text file \r\n",
        " /I [ SSID/SVID ]\t\tlimit SSID/SVID to update\r\n",
        " /P [Bus:Device:Function ]\tAssign PCI Address \r\n",
        " /N[product string]\t Use PCI root Port to Search XHCI \r\n",
    };
    std::string text;
    for (const char* line : kLines) text += line;
    return text;
}

}  // namespace vlm
