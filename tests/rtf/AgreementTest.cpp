#include "ui/Agreement.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/OwnFiles.h"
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

// Someone else may put anything under the name in the tool folder: only a
// regular file is read, a link is never followed.
TEST(AgreementTest, OnlyARegularFileIsRead) {
    test::TempDir dir;
    const std::filesystem::path path = dir / "License_Agreement.rtf";
    const struct {
        const char* what;
        void (*plant)(const std::filesystem::path&);
    } planted[] = {
        {"a link to the agreement", [](const std::filesystem::path& p) {
             std::filesystem::create_symlink(ExampleAgreementPath(), p);
         }},
        {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
        {"a link to a device", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
    };
    for (const auto& p : planted) {
        std::filesystem::remove_all(path);
        p.plant(path);
        const AgreementText agreement = LoadAgreementText(path.string());
        EXPECT_FALSE(agreement.opened) << p.what;
        EXPECT_EQ(agreement.document.PlainText(), "") << p.what;
    }
}

// An interactive run as root must not wait for good in the open of a FIFO
// planted under the name. Should the open wait for a writer, the writer here
// lets it go on and the text it sends shows.
TEST(AgreementTest, AFifoIsNeitherWaitedForNorRead) {
    test::TempDir dir;
    const std::filesystem::path path = dir / "License_Agreement.rtf";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::thread writer([&path] {
        // A reader that is gone again gives EPIPE here, not the signal.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
        if (fd < 0) return;
        (void)WriteAllBytes(fd, R"({\rtf1 Planted terms\par})");
        ::close(fd);
    });
    const AgreementText agreement = LoadAgreementText(path.string());
    // Lets the writer go on when nobody else opened the FIFO.
    const int release = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (release >= 0) ::close(release);
    EXPECT_FALSE(agreement.opened);
    EXPECT_EQ(agreement.document.PlainText(), "");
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
