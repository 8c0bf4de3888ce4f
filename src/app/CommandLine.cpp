#include "app/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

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

struct PciAddress {
    std::uint8_t bus = 0;
    std::uint8_t device = 0;
    std::uint8_t function = 0;
};

constexpr unsigned kMaxPciDevice = 31;
constexpr unsigned kMaxPciFunction = 7;

std::vector<std::string_view> SplitAtColons(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) return parts;
        start = colon + 1;
    }
}

// The number written with exactly `digits` digits (any count when 0, then at
// most maxDigits) of the base; nothing else.
std::optional<unsigned> ReadNumber(std::string_view text, int base, std::size_t digits, std::size_t maxDigits) {
    if (text.empty() || (digits != 0 && text.size() != digits) || text.size() > maxDigits) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        const auto ch = static_cast<unsigned char>(c);
        if (base == 10 ? !std::isdigit(ch) : !std::isxdigit(ch)) return std::nullopt;
        value = value * static_cast<unsigned>(base) +
                static_cast<unsigned>(std::isdigit(ch) ? ch - '0' : std::tolower(ch) - 'a' + 10);
    }
    return value;
}

std::optional<PciAddress> CheckedAddress(unsigned bus, unsigned device, unsigned function) {
    if (device > kMaxPciDevice || function > kMaxPciFunction) return std::nullopt;
    // The bus is kept as its low 8 bits, so 300 reads bus 44.
    return PciAddress{static_cast<std::uint8_t>(bus & 0xFFu), static_cast<std::uint8_t>(device),
                      static_cast<std::uint8_t>(function)};
}

// "[DDDD:]BB:DD.F" in hexadecimal, as lspci and the tool's own messages write
// an address; only domain 0000 holds controllers the tool drives.
std::optional<PciAddress> ReadLinuxPciAddress(std::string_view text) {
    const std::size_t dot = text.find('.');
    std::vector<std::string_view> parts = SplitAtColons(text.substr(0, dot));
    if (parts.size() == 3) {
        if (ReadNumber(parts[0], 16, 4, 4) != 0u) return std::nullopt;
        parts.erase(parts.begin());
    }
    if (parts.size() != 2) return std::nullopt;
    const auto bus = ReadNumber(parts[0], 16, 2, 2);
    const auto device = ReadNumber(parts[1], 16, 2, 2);
    const auto function = ReadNumber(text.substr(dot + 1), 16, 1, 1);
    if (!bus || !device || !function) return std::nullopt;
    return CheckedAddress(*bus, *device, *function);
}

// "bus:device:function" in decimal; "b:f" reads device 0 and a single number
// is the function. A part holds at most 7 digits.
std::optional<PciAddress> ReadDecimalPciAddress(std::string_view text) {
    const std::vector<std::string_view> parts = SplitAtColons(text);
    if (parts.size() > 3) return std::nullopt;
    std::vector<unsigned> numbers;
    for (std::string_view part : parts) {
        const auto number = ReadNumber(part, 10, 0, kPciPartMaxChars);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    const unsigned function = numbers.back();
    const unsigned bus = numbers.size() > 1 ? numbers.front() : 0;
    const unsigned device = numbers.size() == 3 ? numbers[1] : 0;
    return CheckedAddress(bus, device, function);
}

// A dot before the function marks the Linux form; anything that matches
// neither form exactly is no address (never read as 0).
std::optional<PciAddress> ReadPciAddress(std::string_view text) {
    return text.find('.') != std::string_view::npos ? ReadLinuxPciAddress(text) : ReadDecimalPciAddress(text);
}

void SetFlagSwitch(RunOptions& options, char upper, std::uint8_t& flag) {
    if (!HasSwitch(options.strCmdLine, upper)) return;
    flag = 1;
    RemoveSwitch(options.strCmdLine, upper);
}

ParseOutcome StopForProductString() {
    return ParseOutcome::Stop(WindowBox("Please Input product string!!! ", "Error"), result::kInvalidParameter);
}

ParseOutcome StopForPciAddress() {
    return ParseOutcome::Stop(WindowBox("Please Input PCI Address Parameter Bus:Device:Function!!! ", "Error"),
                              result::kInvalidParameter);
}

bool IsBlank(const std::string& text) { return text.find_first_not_of(kWhiteSpace) == std::string::npos; }

// The product string of a glued or blank-separated /N: the text after the
// switch up to the next switch, taken out of the working text. An empty text
// stops; one that the cut leaves empty does not.
std::optional<std::string> TakeGluedProductString(RunOptions& options) {
    std::string product = ArgumentAfter(options.strCmdLine, 'N');
    if (product.empty()) return std::nullopt;
    product = CutAtNextSwitch(product);
    RemoveAll(options.strCmdLine, product);
    return product;
}

std::optional<ParseOutcome> ParseProductString(RunOptions& options, const SeparateValues& values) {
    const std::optional<std::string> separate = values.For('N');
    if (!separate && !HasSwitch(options.strCmdLine, 'N')) return std::nullopt;
    options.bRootPortSearch = 1;
    std::optional<std::string> product = separate ? separate : TakeGluedProductString(options);
    if (!product || (separate && IsBlank(*separate))) return StopForProductString();
    options.szProductString.fill('\0');
    const std::size_t kept = std::min(product->size(), options.szProductString.size() - 1);
    std::copy_n(product->begin(), kept, options.szProductString.begin());
    RemoveSwitch(options.strCmdLine, 'N');
    return std::nullopt;
}

// The value of /T or /I: given as its own argument, that argument; otherwise
// the whole rest of the working text, trimmed, later switches included (the
// working text keeps it too). The switch is removed either way.
std::string TakeValueOrRest(RunOptions& options, const SeparateValues& values, char letter) {
    RemoveSwitch(options.strCmdLine, letter);
    if (std::optional<std::string> separate = values.For(letter)) return *separate;
    options.strCmdLine = Trim(options.strCmdLine);
    return options.strCmdLine;
}

bool HasSwitchOrValue(const RunOptions& options, const SeparateValues& values, char letter) {
    return values.For(letter).has_value() || HasSwitch(options.strCmdLine, letter);
}

std::optional<ParseOutcome> ParseLogFileName(RunOptions& options, const SeparateValues& values) {
    if (!HasSwitchOrValue(options, values, 'T')) return std::nullopt;
    options.bLogFile = 1;
    options.strLogFileName = TakeValueOrRest(options, values, 'T');
    if (IsBlank(options.strLogFileName))
        return ParseOutcome::Stop(ApplicationBox("Please Input Log file name!!\r\n"), result::kInvalidParameter);
    return std::nullopt;
}

std::optional<ParseOutcome> ParseSsidSvid(RunOptions& options, const SeparateValues& values) {
    if (!HasSwitchOrValue(options, values, 'I')) return std::nullopt;
    options.bLimitSsidSvid = 1;
    options.strSsidSvid = TakeValueOrRest(options, values, 'I');
    // A missing value ends the process with -1, unlike the other switches.
    if (IsBlank(options.strSsidSvid))
        return ParseOutcome::Stop(ApplicationBox("Please Input SSID/SVID!!\r\n"), result::kIoError);
    return std::nullopt;
}

// The address text of a glued or blank-separated /P, taken out of the
// working text.
std::string TakeGluedPciAddress(RunOptions& options) {
    std::string address = ArgumentAfter(options.strCmdLine, 'P');
    if (address.empty()) return address;
    address = CutAtNextSwitch(address);
    RemoveAll(options.strCmdLine, address);
    return address;
}

std::optional<ParseOutcome> ParsePciSwitch(RunOptions& options, const SeparateValues& values) {
    const std::optional<std::string> separate = values.For('P');
    if (!separate && !HasSwitch(options.strCmdLine, 'P')) return std::nullopt;
    options.bAssignPciAddress = 1;
    const std::string address = separate ? Trim(*separate) : TakeGluedPciAddress(options);
    RemoveSwitch(options.strCmdLine, 'P');
    // A text that is no address is refused rather than read as another device.
    const std::optional<PciAddress> read = ReadPciAddress(address);
    if (!read) return StopForPciAddress();
    options.ucBus = read->bus;
    options.ucDevice = read->device;
    options.ucFunction = read->function;
    return std::nullopt;
}

char UpperLetter(char letter) { return static_cast<char>(std::toupper(static_cast<unsigned char>(letter))); }

bool IsValueSwitch(const std::string& argument) {
    if (argument.size() != 2 || argument[0] != '/') return false;
    const char upper = UpperLetter(argument[1]);
    return upper == 'T' || upper == 'N' || upper == 'P' || upper == 'I' || upper == 'J';
}

// /J never joins the working text: its value is a path, whose slashes would
// read as switches. "/J path" and "/Jpath" both name the path whole.
bool IsResultFileSwitch(const std::string& argument) {
    return argument.size() >= 2 && argument[0] == '/' && UpperLetter(argument[1]) == 'J';
}

constexpr const char* kResultFileMissingText = "Please Input result file name!!\r\n";

std::optional<ParseOutcome> ParseResultFile(RunOptions& options, const SeparateValues& values) {
    const std::optional<std::string> path = values.For('J');
    if (!path) return std::nullopt;
    options.bResultFile = 1;
    options.strResultFileName = *path;
    if (path->empty()) return ParseOutcome::Stop(ApplicationBox(kResultFileMissingText), result::kInvalidParameter);
    return std::nullopt;
}

// Every switch after /?, in the fixed order: each sees only what the
// earlier ones left behind.
ParseOutcome ParseSwitches(RunOptions& options, const SeparateValues& values) {
    if (auto stop = ParseResultFile(options, values)) return *stop;
    if (auto stop = ParseProductString(options, values)) return *stop;
    SetFlagSwitch(options, 'O', options.bOutputVersionText);
    SetFlagSwitch(options, 'U', options.bAllowUsbDevice);
    SetFlagSwitch(options, 'M', options.bMPVersion);
    SetFlagSwitch(options, 'R', options.bNoRebootMessage);
    SetFlagSwitch(options, 'C', options.bReScan);
    SetFlagSwitch(options, 'S', options.bSilent);
    if (auto stop = ParseLogFileName(options, values)) return *stop;
    SetFlagSwitch(options, 'L', options.bLatestVersionWarning);
    SetFlagSwitch(options, 'V', options.bVerify);
    if (auto stop = ParseSsidSvid(options, values)) return *stop;
    if (auto stop = ParsePciSwitch(options, values)) return *stop;
    return ParseOutcome::GoOn();
}

std::string JoinWithBlanks(const std::vector<std::string>& arguments) {
    std::string text;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) text += ' ';
        text += arguments[i];
    }
    return text;
}

}  // namespace

std::string JoinArgv(int argc, const char* const* argv) {
    return JoinWithBlanks(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
}

std::optional<std::string> SeparateValues::For(char upper) const {
    const auto found = byLetter_.find(upper);
    if (found == byLetter_.end()) return std::nullopt;
    return found->second.value;
}

void SeparateValues::Set(char switchLetter, std::string value) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(switchLetter)));
    const bool lowerCase = switchLetter != upper;
    // As for a glued switch, the lower-case form counts first, then the first given.
    const auto found = byLetter_.find(upper);
    if (found != byLetter_.end() && (found->second.lowerCase || !lowerCase)) return;
    byLetter_[upper] = Given{std::move(value), lowerCase};
}

SplitArguments TakeSeparateValues(const std::vector<std::string>& arguments) {
    SplitArguments split;
    std::vector<std::string> others;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (IsResultFileSwitch(arguments[i])) {
            const bool alone = arguments[i].size() == 2;
            // A /J with nothing after it has an empty value, which stops.
            split.values.Set(arguments[i][1], alone ? (i + 1 < arguments.size() ? arguments[i + 1] : "")
                                                    : arguments[i].substr(2));
            if (alone) ++i;
        } else if (IsValueSwitch(arguments[i]) && i + 1 < arguments.size()) {
            split.values.Set(arguments[i][1], arguments[i + 1]);
            ++i;
        } else {
            others.push_back(arguments[i]);
        }
    }
    split.rawText = JoinWithBlanks(others);
    return split;
}

ParseOutcome ReadCommandLine(RunOptions& options, const std::vector<std::string>& arguments) {
    const SplitArguments split = TakeSeparateValues(arguments);
    JoinArguments(options, split.rawText);
    return ParseCommandLine(options, split.values);
}

void JoinArguments(RunOptions& options, const std::string& rawText) {
    std::size_t at = 0;
    while ((at = rawText.find_first_not_of(kArgumentDelimiters, at)) != std::string::npos) {
        const std::size_t end = rawText.find_first_of(kArgumentDelimiters, at);
        options.strCmdLine += rawText.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end;
    }
}

ParseOutcome ParseCommandLine(RunOptions& options, const SeparateValues& values) {
    std::string& cmdLine = options.strCmdLine;
    if (Contains(cmdLine, "/?")) {
        RemoveAll(cmdLine, "/?");
        return ParseOutcome::Stop(ApplicationBox(BuildUsageText()), result::kInvalidParameter);
    }
    ParseOutcome outcome = ParseSwitches(options, values);
    // A stop before /S was read still tells by the same rule whether the run
    // was to be silent, so its box is also said on standard error.
    if (outcome.stop) SetFlagSwitch(options, 'S', options.bSilent);
    return outcome;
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
