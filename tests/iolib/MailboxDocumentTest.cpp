// docs/mailbox.md is the contract between the host library and the
// controller's firmware: its register map and status bits must be the ones
// both sides are built with.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "controller/MailboxRegisters.h"

namespace vlm {
namespace {

// Returns the document's whole text, or an empty string when it can't be opened. VLM_FIXTURES_DIR
// must not end in a slash: parent_path() would then strip only the slash, and the path built here
// would start one folder too deep.
std::string ReadDocument() {
    // The tests' fixture folder is tests/fixtures; the document is docs/mailbox.md.
    const std::filesystem::path tests = std::filesystem::path(VLM_FIXTURES_DIR).parent_path();
    std::ifstream in(tests.parent_path() / "docs" / "mailbox.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Table rows "| 0xC0 | dword | `MBX_COMMAND` | ..." and "| 0x01 | `STATUS_BUSY` | ...".
std::map<std::string, unsigned> Rows(const std::string& document, const std::regex& row) {
    std::map<std::string, unsigned> found;
    // The pattern must capture the hexadecimal number as group 1 and the name as group 2. A name
    // found twice keeps the value of its last row.
    for (auto it = std::sregex_iterator(document.begin(), document.end(), row); it != std::sregex_iterator(); ++it)
        found[(*it)[2].str()] = static_cast<unsigned>(std::stoul((*it)[1].str(), nullptr, 16));
    return found;
}

TEST(MailboxDocumentTest, RegisterMapIsTheOneTheDocumentGives) {
    const std::string document = ReadDocument();
    ASSERT_FALSE(document.empty()) << "docs/mailbox.md not found";
    // The leading \n ties a match to the start of a line. For a row that gives a range, only the
    // first offset is captured. Hexadecimal digits must be upper case: a row written with
    // lower-case digits isn't matched and shows up as a missing register.
    const std::map<std::string, unsigned> registers =
        Rows(document, std::regex(R"(\n\| 0x([0-9A-F]{2})(?:–0x[0-9A-F]{2})? \| \w+ \| `(MBX_\w+)` \|)"));
    const std::map<std::string, unsigned> expected{
        {"MBX_COMMAND", mailbox::kCommand},       {"MBX_ADDRESS", mailbox::kAddress},
        {"MBX_DATA_LOW", mailbox::kDataLow},      {"MBX_DATA_HIGH", mailbox::kDataHigh},
        {"MBX_DOORBELL", mailbox::kDoorbell},     {"MBX_STATUS", mailbox::kStatus},
        {"MBX_TAG", mailbox::kTag},               {"MBX_ANSWER_LOW", mailbox::kAnswerLow},
        {"MBX_ANSWER_HIGH", mailbox::kAnswerHigh}, {"MBX_ACK", mailbox::kAck},
        {"MBX_DATA", mailbox::kData},
    };
    // Comparing whole maps catches both directions: a constant without a row, and an MBX_ row
    // without a constant here.
    EXPECT_EQ(registers, expected);
}

TEST(MailboxDocumentTest, StatusBitsAreTheOnesTheDocumentGives) {
    // There is no separate check for a missing document, since an empty text gives an empty map
    // and fails the comparison below.
    const std::map<std::string, unsigned> bits =
        Rows(ReadDocument(), std::regex(R"(\n\| 0x([0-9A-F]{2}) \| `(STATUS_\w+)` \|)"));
    const std::map<std::string, unsigned> expected{
        {"STATUS_BUSY", mailbox::kStatusBusy},
        {"STATUS_WRITE_DONE", mailbox::kStatusWriteDone},
        {"STATUS_READ_READY", mailbox::kStatusReadReady},
        {"STATUS_ERROR", mailbox::kStatusError},
    };
    EXPECT_EQ(bits, expected);
}

// Zero is a valid input but not a result: both 0 and 255 lead to 1, where plain 8-bit addition
// would turn 255 into 0.
TEST(MailboxDocumentTest, TagsRunFromOneTo255AndSkipZero) {
    EXPECT_EQ(mailbox::NextTag(0), 1);
    EXPECT_EQ(mailbox::NextTag(1), 2);
    EXPECT_EQ(mailbox::NextTag(254), 255);
    EXPECT_EQ(mailbox::NextTag(255), 1);
}

}  // namespace
}  // namespace vlm
