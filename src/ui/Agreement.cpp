#include "ui/Agreement.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "platform/OwnFiles.h"

namespace vlm {

namespace {

// The file lies in the tool folder, where someone else may have put a FIFO, a
// device or a link under its name: it is opened without waiting and without
// following a link, and read only when it is a regular file.
std::optional<std::vector<std::uint8_t>> ReadAgreementFile(const std::string& path) {
    std::string problem;
    const int fd = OpenRegularFile(path, O_RDONLY, 0, problem);
    if (fd < 0) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> bytes = ReadUpTo(fd, kMaxRtfInputBytes);
    ::close(fd);
    if (bytes && bytes->size() > kMaxRtfInputBytes) bytes->resize(kMaxRtfInputBytes);
    return bytes;
}

}  // namespace

AgreementText LoadAgreementText(const std::string& path) {
    AgreementText agreement;
    const std::optional<std::vector<std::uint8_t>> bytes = ReadAgreementFile(path);
    if (!bytes) return agreement;
    agreement.opened = true;
    agreement.document = ParseRtf(std::string(bytes->begin(), bytes->end()));
    return agreement;
}

BoxRequest AgreementOpenFailedBox(const std::string& path) {
    return BoxRequest{"Cannot open the file \"" + path + "\".", kApplicationTitle, BoxButtons::Ok, BoxIcon::Error,
                      BoxOwner::Application};
}

}  // namespace vlm
