/*
 * Covers the removal of configuration files that an earlier run left in the tool folder.
 * IsOwnConfigFileName decides by the name alone; RemoveLeftoverConfigFiles then deletes entries
 * that pass and are regular files, returns their names and logs an event for each. Links, folders
 * and FIFOs under a fitting name stay, so the name is not enough for a deletion.
 */
#include "upgrade/LeftoverFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "ReportTestSupport.h"
#include "diag/EventLog.h"
#include "support/TempDir.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

TEST(LeftoverFiles, OnlyTheToolsOwnNameCounts) {
    // A fitting name is Config_ with groups of 6, 2, 2 and 2 characters joined by underscores,
    // then .bin, in exactly this case: 0a for 0A fails, and so does FFF for FF.
    const struct {
        const char* name;
        bool own;
    } cases[] = {
        {"Config_120605_00_0A_FF.bin", true},   {"Config_000000_00_00_00.bin", true},
        {"Config_120605_00_0a_FF.bin", false},  {"config_120605_00_0A_FF.bin", false},
        {"Config_120605_00_0A_FF.BIN", false},  {"Config_120605_00_0A.bin", false},
        {"Config_120605_00_0A_FF.bin.bak", false}, {"Config_120605_00_0A_FFF.bin", false},
        {"Config_120605-00_0A_FF.bin", false},  {"Config_12060G_00_0A_FF.bin", false},
        {"Config_mine.bin", false},             {"fw.bin", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsOwnConfigFileName(c.name), c.own) << c.name;
}

TEST(LeftoverFiles, RemovesRegularFilesOfItsOwnNameAndNothingElse) {
    test::TempDir folder;
    test::TempDir elsewhere;
    // Lies in a second folder, so the link below leads out of the cleaned one and its target can
    // be read back afterwards.
    const fs::path target = elsewhere / "precious.bin";
    test::WriteWholeFile(target, "keep me");
    test::WriteWholeFile(folder / "Config_120605_00_0A_FF.bin", "left by a killed run");
    test::WriteWholeFile(folder / "Config_120605_00_0B_00.bin", "left by another");
    fs::create_symlink(target, folder / "Config_120605_00_0C_00.bin");
    fs::create_directory(folder / "Config_120605_00_0D_00.bin");
    ASSERT_EQ(::mkfifo((folder / "Config_120605_00_0E_00.bin").c_str(), 0600), 0);
    test::WriteWholeFile(folder / "Config_mine.bin", "someone's own");
    test::WriteWholeFile(folder / "fw.bin", "image");

    auto sink = std::make_unique<InMemoryEventSink>();
    // Taken before the move: the log owns the sink from then on, and this pointer is the way back
    // to the recorded events.
    InMemoryEventSink* events = sink.get();
    EventLogChannel log(std::move(sink));
    log.OpenEventSource();
    const std::vector<std::string> removed = RemoveLeftoverConfigFiles(folder.path().string(), &log);

    EXPECT_EQ(removed, (std::vector<std::string>{"Config_120605_00_0A_FF.bin", "Config_120605_00_0B_00.bin"}));
    EXPECT_FALSE(fs::exists(folder / "Config_120605_00_0A_FF.bin"));
    EXPECT_FALSE(fs::exists(folder / "Config_120605_00_0B_00.bin"));
    EXPECT_TRUE(fs::is_symlink(folder / "Config_120605_00_0C_00.bin"));
    EXPECT_EQ(test::ReadWholeFile(target), "keep me");
    EXPECT_TRUE(fs::is_directory(folder / "Config_120605_00_0D_00.bin"));
    EXPECT_TRUE(fs::is_fifo(folder / "Config_120605_00_0E_00.bin"));
    EXPECT_TRUE(fs::exists(folder / "Config_mine.bin"));
    EXPECT_TRUE(fs::exists(folder / "fw.bin"));
    const std::vector<std::string> texts = events->Texts();
    // Two removals give two events; the entries that stay are not logged.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("configuration file left by an earlier run removed: " +
                            (folder / "Config_120605_00_0A_FF.bin").string()),
              std::string::npos)
        << texts[0];
}

TEST(LeftoverFiles, MissingFolderRemovesNothing) {
    test::TempDir folder;
    // Null stands for no log, and a folder that does not exist gives an empty list.
    EXPECT_TRUE(RemoveLeftoverConfigFiles((folder / "missing").string(), nullptr).empty());
}

}  // namespace
}  // namespace vlm
