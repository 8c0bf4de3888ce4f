#pragma once

#include <filesystem>
#include <string>

namespace vlm::test {

// The licence agreement the project ships in examples/. For test programs
// (they are built with VLM_FIXTURES_DIR, which is <source>/tests/fixtures).
inline std::string ExampleAgreementPath() {
    return (std::filesystem::path(VLM_FIXTURES_DIR).parent_path().parent_path() / "examples" /
            "License_Agreement.rtf")
        .string();
}

}  // namespace vlm::test
