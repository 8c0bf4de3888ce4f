#include "ui/Agreement.h"

#include <fstream>
#include <iterator>

namespace vlm {

AgreementText LoadAgreementText(const std::string& path) {
    AgreementText agreement;
    std::ifstream file(path, std::ios::binary);
    if (!file) return agreement;
    agreement.opened = true;
    std::string bytes(kMaxRtfInputBytes, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    agreement.document = ParseRtf(bytes);
    return agreement;
}

BoxRequest AgreementOpenFailedBox(const std::string& path) {
    return BoxRequest{"Cannot open the file \"" + path + "\".", kApplicationTitle, BoxButtons::Ok, BoxIcon::Error,
                      BoxOwner::Application};
}

}  // namespace vlm
