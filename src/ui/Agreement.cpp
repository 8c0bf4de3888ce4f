#include "ui/Agreement.h"

#include <algorithm>
#include <fstream>

namespace vlm {

AgreementText LoadAgreementText(const std::string& path) {
    AgreementText agreement;
    std::ifstream file(path, std::ios::binary);
    if (!file) return agreement;
    agreement.opened = true;
    std::string bytes;
    char chunk[65536];
    while (bytes.size() < kMaxRtfInputBytes && file.read(chunk, sizeof chunk).gcount() > 0) {
        bytes.append(chunk, std::min(static_cast<std::size_t>(file.gcount()), kMaxRtfInputBytes - bytes.size()));
    }
    agreement.document = ParseRtf(bytes);
    return agreement;
}

BoxRequest AgreementOpenFailedBox(const std::string& path) {
    return BoxRequest{"Cannot open the file \"" + path + "\".", kApplicationTitle, BoxButtons::Ok, BoxIcon::Error,
                      BoxOwner::Application};
}

}  // namespace vlm
