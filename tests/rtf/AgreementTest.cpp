#include "ui/Agreement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/ExampleFiles.h"
#include "support/TempDir.h"

namespace vlm {
namespace {

using test::ExampleAgreementPath;

TEST(AgreementTest, ExampleFileReadsWithItsFormats) {
    const AgreementText agreement = LoadAgreementText(ExampleAgreementPath());
    ASSERT_TRUE(agreement.opened);
    const std::string text = agreement.document.PlainText();
    EXPECT_EQ(text.rfind("VLM318FWUpdate \xE2\x80\x93 End-User Licence Agreement\n", 0), 0u) << text;
    EXPECT_NE(text.find("\xE2\x80\x9C" "as is\xE2\x80\x9D"), std::string::npos);
    EXPECT_NE(text.find("Copyright \xC2\xA9"), std::string::npos);

    bool boldAccept = false;
    bool redWarning = false;
    for (const auto& paragraph : agreement.document.paragraphs) {
        for (const auto& run : paragraph.runs) {
            EXPECT_EQ(run.format.fontName.empty(), false);
            boldAccept |= run.text == "Accept" && run.format.bold;
            redWarning |= run.text.find("Do not interrupt") != std::string::npos &&
                          run.format.color == RtfColor{200, 0, 0} && run.format.bold;
        }
    }
    EXPECT_TRUE(boldAccept);
    EXPECT_TRUE(redWarning);
}

TEST(AgreementTest, MissingFileIsNotOpenedAndHasNoText) {
    test::TempDir dir;
    const AgreementText agreement = LoadAgreementText((dir / "License_Agreement.rtf").string());
    EXPECT_FALSE(agreement.opened);
    EXPECT_TRUE(agreement.document.paragraphs.empty());
    const BoxRequest box = AgreementOpenFailedBox("License_Agreement.rtf");
    EXPECT_EQ(box.text, "Cannot open the file \"License_Agreement.rtf\".");
    EXPECT_EQ(box.icon, BoxIcon::Error);
    EXPECT_EQ(box.caption, "VLM318FWUpdate");
}

TEST(AgreementTest, EmptyFileOpensWithEmptyText) {
    test::TempDir dir;
    std::ofstream(dir / "License_Agreement.rtf").close();
    const AgreementText agreement = LoadAgreementText((dir / "License_Agreement.rtf").string());
    EXPECT_TRUE(agreement.opened);
    EXPECT_EQ(agreement.document.PlainText(), "");
}

}  // namespace
}  // namespace vlm
