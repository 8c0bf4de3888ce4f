/*
 * Exercises the choice of a firmware image from a folder. MatchesWildcard compares names without
 * regard to case, while FindImageFile asks for the extension in the exact case of its pattern and
 * takes the first candidate in byte order. That candidate decides: when it does not open as a
 * regular file, the result is empty, even with a good file behind it. The parameterized suite
 * builds a folder per case and searches it with a lower-case and an upper-case pattern, and the
 * last tests cover permissions and the list of images left over.
 */
#include "upgrade/ImageSearch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <vector>

#include "ReportTestSupport.h"
#include "support/TempDir.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(Wildcard, MatchesWithoutRegardToCase) {
    struct Case {
        const char* name;
        const char* pattern;
        bool matches;
    };
    // The star may stand for nothing, so ".bin" matches "*.bin", but the dot is literal and
    // "fwbin" fails. An empty pattern does not match "x".
    const Case cases[] = {
        {"fw.bin", "*.bin", true},   {"FW.BIN", "*.bin", true},   {"fw.Bin", "*.BIN", true},
        {".bin", "*.bin", true},     {"fw.binary", "*.bin", false}, {"fw.bin.old", "*.bin", false},
        {"a.b.bin", "*.bin", true},  {"fwbin", "*.bin", false},     {"fw.bin", "f?.bin", true},
        {"fw.bin", "*", true},       {"", "*", true},               {"x", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(MatchesWildcard(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
}

// A folder entry: a file, or something that will not open as one.
enum class Entry { File, DanglingLink, Folder, Fifo, LinkToFile, LinkToFifo, LinkToDevice };

struct SearchCase {
    const char* what;
    std::vector<std::pair<const char*, Entry>> entries;
    // An empty string means that no image is returned.
    const char* lowerResult;  // for "*.bin"
    const char* upperResult;  // for "*.BIN"
};

class ImageSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(ImageSearch, FindsTheFirstEntryWithTheExactExtension) {
    const SearchCase& c = GetParam();
    TempDir folder;
    for (const auto& [name, kind] : c.entries) {
        const fs::path path = folder / name;
        switch (kind) {
            case Entry::File: test::WriteWholeFile(path, "image"); break;
            // The target "gone" is never created, so the link has a matching name but cannot be
            // opened.
            case Entry::DanglingLink: fs::create_symlink(folder / "gone", path); break;
            case Entry::Folder: fs::create_directory(path); break;
            case Entry::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
            case Entry::LinkToFile:
                // The target has no extension, so the search can reach it through the link alone.
                test::WriteWholeFile(folder / "shared-image", "image");
                fs::create_symlink(folder / "shared-image", path);
                break;
            case Entry::LinkToFifo:
                ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
                fs::create_symlink(folder / "pipe", path);
                break;
            case Entry::LinkToDevice: fs::create_symlink("/dev/null", path); break;
        }
    }
    const std::string prefix = folder.path().string() + "/";
    EXPECT_EQ(FindImageFile(prefix + "*.bin"), c.lowerResult);
    EXPECT_EQ(FindImageFile(prefix + "*.BIN"), c.upperResult);
}

// Byte order puts upper case first: of z.bin, a.bin and B.bin the answer is B.bin, because 'B' is
// 0x42 and 'a' is 0x61. The two passes are independent: a dangling a.bin empties the lower-case
// result though b.bin is good, and c.BIN is still found by the other pattern.
INSTANTIATE_TEST_SUITE_P(
    Folders, ImageSearch,
    ::testing::Values(
        SearchCase{"empty", {}, "", ""},
        SearchCase{"each case once", {{"a.BIN", Entry::File}, {"b.bin", Entry::File}}, "b.bin", "a.BIN"},
        SearchCase{"mixed case only", {{"fw.Bin", Entry::File}}, "", ""},
        SearchCase{"longer extension", {{"fw.binary", Entry::File}, {"fw.bin.BAK", Entry::File}}, "", ""},
        SearchCase{"byte order", {{"z.bin", Entry::File}, {"a.bin", Entry::File}, {"B.bin", Entry::File}},
                   "B.bin", ""},
        SearchCase{"last dot counts", {{"fw.bin.BIN", Entry::File}}, "", "fw.bin.BIN"},
        SearchCase{"unreadable first candidate",
                   {{"a.bin", Entry::DanglingLink}, {"b.bin", Entry::File}, {"c.BIN", Entry::File}}, "", "c.BIN"},
        SearchCase{"folder as first candidate", {{"a.bin", Entry::Folder}, {"b.bin", Entry::File}}, "", ""},
        // A FIFO would hold an open without O_NONBLOCK for good (no writer).
        SearchCase{"FIFO as first candidate", {{"a.bin", Entry::Fifo}, {"b.bin", Entry::File}, {"c.BIN", Entry::File}},
                   "", "c.BIN"},
        SearchCase{"FIFO in the upper-case pass", {{"a.BIN", Entry::Fifo}}, "", ""},
        SearchCase{"link to a FIFO", {{"a.bin", Entry::LinkToFifo}}, "", ""},
        SearchCase{"link to a device", {{"a.bin", Entry::LinkToDevice}}, "", ""},
        // An installation may point the tool folder at a shared image.
        SearchCase{"link to an image", {{"fw.bin", Entry::LinkToFile}}, "fw.bin", ""}),
    [](const ::testing::TestParamInfo<SearchCase>& param) {
        // Test names may hold letters, digits and underscores, so "link to a FIFO" becomes
        // "link_to_a_FIFO"; two descriptions must not end up the same.
        std::string name = param.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(ImageSearchFolder, MissingFolderGivesNoName) {
    TempDir folder;
    EXPECT_EQ(FindImageFile((folder / "missing").string() + "/*.bin"), "");
}

TEST(ImageSearchFolder, FileWithoutReadPermissionIsNotTaken) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempDir folder;
    test::WriteWholeFile(folder / "a.bin", "image");
    test::WriteWholeFile(folder / "b.bin", "image");
    fs::permissions(folder / "a.bin", fs::perms::none, fs::perm_options::replace);
    // b.bin is readable, yet the result is empty: a first candidate that cannot be read ends the
    // pass.
    EXPECT_EQ(FindImageFile(folder.path().string() + "/*.bin"), "");
}

TEST(ImageSearchFolder, OtherImagesAreTheRestOfBothPassesInByteOrder) {
    TempDir folder;
    for (const char* name : {"old.bin", "fw.bin", "b.BIN", "x.Bin", "notes.txt", "Config_120605_00_0A_FF.bin"})
        test::WriteWholeFile(folder / name, "image");
    // fw.bin is left out as the chosen image, x.Bin for its mixed case, notes.txt for its
    // extension, and the Config_ file although it ends in .bin.
    EXPECT_EQ(OtherImageFiles(folder.path().string(), "fw.bin"), (std::vector<std::string>{"b.BIN", "old.bin"}));
    EXPECT_EQ(SeveralImagesText("fw.bin", {"b.BIN", "old.bin"}),
              "Several firmware files in the tool folder: using fw.bin, leaving b.BIN, old.bin");
    TempDir alone;
    test::WriteWholeFile(alone / "fw.bin", "image");
    EXPECT_TRUE(OtherImageFiles(alone.path().string(), "fw.bin").empty());
}

}  // namespace
}  // namespace vlm
