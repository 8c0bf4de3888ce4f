/*
 * Reads, writes and parses small kernel attribute files and the names found in sysfs. ReadBytes
 * and WriteText each hold their descriptor in a FileDescriptor, which closes it on every return
 * path, and ReadText is ReadBytes plus trimming. The number parsers share ParseDigits, which
 * accepts digits only, so text from a file has to be trimmed first, as ReadText does. Failure
 * comes back as nullopt or false, except from ResolvedPath, which falls back to its input.
 */
#include "platform/linux/SysfsFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/OwnFiles.h"

namespace vlm::sysfs {

namespace {

// Owns one file descriptor.
class FileDescriptor {
public:
    // Takes the result of open as it is; a negative one means the open failed and is not closed.
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same number twice, and by then it may belong to another file.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Takes 1 to 16 digits of the base, with no sign, blank or prefix. The limit is checked after
// every digit, so value is at most maxValue before the next multiplication and 64 bits cannot
// overflow. With base 16 and maxValue 0x1F, "1f" gives 1, then 1 * 16 + 15 = 31; "20" reaches 32
// and is refused.
std::optional<std::uint32_t> ParseDigits(std::string_view text, std::uint32_t base, std::uint32_t maxValue) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        std::uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        if (value > maxValue) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadBytes(const std::filesystem::path& file, std::size_t maxBytes) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    for (;;) {
        ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        auto count = static_cast<std::size_t>(got);
        // Exactly maxBytes is accepted; one byte more drops the whole result, so a caller does not
        // mistake a cut-off file for a complete one.
        if (bytes.size() + count > maxBytes) return std::nullopt;
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
    return bytes;
}

std::optional<std::string> ReadText(const std::filesystem::path& file, std::size_t maxBytes) {
    auto bytes = ReadBytes(file, maxBytes);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    return std::string(Trim(text));
}

bool WriteText(const std::filesystem::path& file, std::string_view text) {
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return false;
    return WriteAllBytes(fd.get(), text);
}

std::optional<std::uint32_t> ParseHex(std::string_view text, std::uint32_t maxValue) {
    // One prefix is removed at most, and "0x" alone leaves an empty text, which ParseDigits
    // refuses.
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    return ParseDigits(text, 16, maxValue);
}

std::optional<std::uint32_t> ParseDecimal(std::string_view text, std::uint32_t maxValue) {
    return ParseDigits(text, 10, maxValue);
}

std::optional<std::vector<std::string>> ListNames(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) return std::nullopt;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<PciFunctionName> ParsePciFunctionName(std::string_view name) {
    // dddd:bb:dd.f
    if (name.size() != 12 || name[4] != ':' || name[7] != ':' || name[10] != '.') return std::nullopt;
    // ParseDigits rather than ParseHex, so that a domain written "0x01" is refused. The limits are
    // the field widths, 5 bits for the device and 3 for the function: "0000:03:1f.7" gives bus 3,
    // device 31, function 7.
    auto domain = ParseDigits(name.substr(0, 4), 16, 0xFFFF);
    auto bus = ParseDigits(name.substr(5, 2), 16, 0xFF);
    auto device = ParseDigits(name.substr(8, 2), 16, 0x1F);
    auto function = ParseDigits(name.substr(11, 1), 16, 7);
    if (!domain || !bus || !device || !function) return std::nullopt;
    return PciFunctionName{static_cast<std::uint16_t>(*domain), static_cast<std::uint8_t>(*bus),
                           static_cast<std::uint8_t>(*device), static_cast<std::uint8_t>(*function)};
}

std::optional<std::string> LinkTargetName(const std::filesystem::path& link) {
    std::error_code error;
    // Reads the link's own text without following it, so the target need not exist:
    // "../../bus/pci/drivers/xhci_hcd" gives "xhci_hcd".
    auto target = std::filesystem::read_symlink(link, error);
    if (error) return std::nullopt;
    return target.filename().string();
}

std::string ResolvedPath(const std::filesystem::path& path) {
    std::error_code error;
    // canonical fails when the path does not exist; the caller then gets the unresolved path and
    // no sign of the failure.
    auto resolved = std::filesystem::canonical(path, error);
    return error ? path.string() : resolved.string();
}

}  // namespace vlm::sysfs
