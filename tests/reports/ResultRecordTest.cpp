// The writer of the result record: texts from the outside (file names,
// product and reason texts) come out as valid JSON that reads back as the
// same text; the file replaces the path whole.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/RunContext.h"
#include "image/Sha256.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "upgrade/ResultRecord.h"

namespace vlm {
namespace {

using nlohmann::json;

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One odd text goes into the record as reason, image file name, host version and skip detail, and
// is compared after a parse, so escaping is judged by what a JSON reader gets and not by its
// spelling.
TEST(ResultRecordWriter, OddTextsReadBackAsWritten) {
    struct Case {
        const char* name;
        std::string text;
        std::string readBack;
    };
    // Explicit lengths keep what a plain literal would lose: without the 3, "a\0b" would stop at
    // the NUL. The longer literal is split after \x01 because the b would otherwise count as a hex
    // digit. Invalid input turns into one U+FFFD per bad byte in these cases, so C0 AF gives two.
    const Case cases[] = {
        {"quotes", R"(say "yes")", R"(say "yes")"},
        {"backslashes", R"(C:\tool\fw.bin \\ \")", R"(C:\tool\fw.bin \\ \")"},
        {"control characters", std::string("a\x01" "b\n\tc\x1F\x7F", 8), std::string("a\x01" "b\n\tc\x1F\x7F", 8)},
        {"NUL inside", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"non-ASCII", "Carte mère — 日本", "Carte mère — 日本"},
        {"invalid UTF-8: a lone lead byte", "caf\xC3", std::string("caf") + kReplacement},
        {"invalid UTF-8: bytes that never occur", "\xFF\xFEok", std::string(kReplacement) + kReplacement + "ok"},
        {"invalid UTF-8: an overlong slash", "a\xC0\xAF", std::string("a") + kReplacement + kReplacement},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CUtility context("/opt/tool/VLM318FWUpdate");
        // The count goes with the entry: Hosts[0] is filled by hand, so the count has to be set by
        // hand too.
        context.ucHostCount = 1;
        context.Hosts[0].ucBus = 3;
        context.Hosts[0].strVersion = c.text;
        RunOutcome outcome;
        outcome.RunFailed(c.text);
        outcome.ImageLoaded(ImageFacts{c.text, "00"});
        outcome.BeginHosts(context);
        outcome.HostSkipped(0, c.text, skip::kSsidFilter);

        const auto built = BuildResultRecord(outcome, context, RunEnd{});
        const std::string text = ResultRecordText(built);
        // With false as the last argument a syntax error gives a discarded value instead of an
        // exception, so the check below can print the bad text.
        const json record = json::parse(text, nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << text;
        EXPECT_EQ(record["reason"], c.readBack);
        EXPECT_EQ(record["image"]["file"], c.readBack);
        EXPECT_EQ(record["controllers"][0]["version_before"], c.readBack);
        // Looks for the text in parentheses, whatever else the detail says around it.
        EXPECT_NE(record["controllers"][0]["detail"].get<std::string>().find("(" + c.readBack + ")"), std::string::npos);
        // The journal gets the same texts.
        const std::vector<EventRecord> journal = ResultJournalRecords(built);
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].messageId, kResultMessageId);
        // Starts as false so that a journal record without the VLM_REASON field fails as well.
        bool reasonFound = false;
        for (const auto& [name, value] : journal[0].fields)
            if (name == "VLM_REASON") reasonFound = value == c.readBack;
        EXPECT_TRUE(reasonFound);
    }
}

TEST(ResultRecordWriter, ReplacesThePathNotWhatALinkThereNames) {
    test::TempDir dir;
    const std::filesystem::path victim = dir / "victim";
    test::WriteWholeFile(victim, "kept");
    std::filesystem::create_symlink(victim, dir / "result.json");
    EXPECT_EQ(WriteResultRecordFile((dir / "result.json").string(), "{}\n"), "");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "result.json"));
    EXPECT_EQ(test::ReadWholeFile(dir / "result.json"), "{}\n");
    // Writing through the link would have put the record here and left the link in place.
    EXPECT_EQ(test::ReadWholeFile(victim), "kept");
}

TEST(Sha256, KnownDigests) {
    // Padding takes at least nine bytes, a marker and an eight-byte length: 55 + 9 = 64 just fills
    // one block, 56 needs a second, and 119 + 9 = 128 just fills two.
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // lengths around the block and its length field
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    };
    for (const auto& [text, digest] : cases)
        EXPECT_EQ(Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())), digest)
            << text.size();
}

}  // namespace
}  // namespace vlm
