/*
 * Gives each test a temporary folder with two emulated controllers, their flash files and a
 * firmware file, and runs the whole application in it. A test first edits the scenario, the files
 * or the expected dialogs, then calls RunTool, which writes the scenario out and starts the
 * application on it. What the run did is read back afterwards from the flash files and the state
 * file. Only the constructor sets up the flash files, so a second run in one test meets what the
 * first one left.
 */
#include "run/RunFixture.h"

#include <sstream>

#include "common/HostInfo.h"
#include "image/FirmwareFile.h"

namespace vlm::test {

RunFixture::RunFixture() : previousDirectory_(std::filesystem::current_path()) {
    clock->SetTimeFrozen(true);
    scenario = {
        {"controllers",
         {{{"bus", 3}, {"device", 0}, {"function", 0}, {"device_id", "3182"},
           {"flash", {{"jedec", "EF3013"}, {"file", "host0.bin"}}},
           {"xdata", {{"F390", "3412"}, {"F392", "7856"}}},
           {"description", "Velmont XHCI Controller"},
           {"usb", {{{"ports", 4}}, {{"ports", 4}}}}},
          {{"bus", 4}, {"device", 0}, {"function", 0}, {"device_id", "3182"},
           {"flash", {{"jedec", "EF3013"}, {"file", "host1.bin"}}},
           {"xdata", {{"F390", "3412"}, {"F392", "7856"}}},
           {"description", "Velmont XHCI Controller"}}}}};
    // The folder must exist before the writes below, since an output stream creates no
    // directories.
    std::filesystem::create_directory(dir_.path() / "board");
    WriteFile("board/host0.bin", BoardImage(kOldVersion));
    WriteFile("board/host1.bin", BoardImage(kOldVersion));
    WriteFile("fw.bin", NewImage());
}

RunFixture::~RunFixture() {
    // The error code overload keeps a failed change of directory from throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::current_path(previousDirectory_, ignored);
}

std::vector<std::uint8_t> RunFixture::BoardImage(const std::string& version) {
    // 184 filler bytes and 16 others make up the header length of 200. With the one entry of
    // NewImage carried over, the header of a programmed flash grows to 208.
    std::vector<std::uint8_t> body(200 - 16, 0x5A);
    return ImageBuilder().Version(version).HeaderLength(200).Body(body).CodeSize(8192).Build();
}

std::vector<std::uint8_t> RunFixture::NewImage(const std::string& version) {
    ConfigEntry entry{1, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}};
    return ImageBuilder().Version(version).Entry(entry).CodeSize(8192).Build();
}

void RunFixture::WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream out(dir_.path() / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> RunFixture::ReadFile(const std::string& name) const {
    // A missing file yields an empty vector, not an error.
    std::ifstream in(dir_.path() / name, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int RunFixture::RunTool(const std::string& arguments) {
    // Split at blanks, as a shell splits an unquoted command line.
    std::vector<std::string> split;
    std::istringstream words(arguments);
    for (std::string word; words >> word;) split.push_back(word);
    return RunTool(split);
}

int RunFixture::RunTool(const std::vector<std::string>& arguments) {
    {
        // The inner scope closes the stream, so the scenario is completely on disk before the
        // platform is made from it.
        std::ofstream out(ScenarioPath());
        out << scenario.dump(2);
    }
    if (ui.QuitCode()) ui.PrepareNextRun();  // a second run in the same test
    auto sink = std::make_unique<InMemoryEventSink>();
    // Ownership of the sink moves away below; this pointer is for reading the events while the
    // sink still lives.
    InMemoryEventSink* events = sink.get();
    std::unique_ptr<Platform> platform = MakeEmulatedPlatform(ScenarioPath().string(), clockOverride ? clockOverride : clock, std::move(sink));
    if (adjustPlatform) adjustPlatform(*platform);
    int code = 0;
    {
        Application app(*platform, ui, (dir_.path() / "VLM318FWUpdate").string());
        if (unattendedStream) app.SetUnattendedStream(*unattendedStream);
        runningApp = &app;
        code = app.Run(arguments);
        // Threads are joined before the pointer is cleared and the events are copied, so those of
        // late threads are included.
        app.JoinThreads();
        runningApp = nullptr;
        eventTexts_ = events->Texts();  // the sink goes with the application
        eventRecords_ = events->Events();
    }
    ui.VerifyScriptDone();
    return code;
}

nlohmann::json RunFixture::State() const {
    std::ifstream in(dir_.path() / "board" / "board.state.json");
    // Parsing throws when no state file exists yet.
    return nlohmann::json::parse(in);
}

std::string RunFixture::FlashVersion(const std::string& flashFile) const {
    std::vector<std::uint8_t> flash = ReadFile("board/" + flashFile);
    std::optional<ImageLayout> layout = ReadImageLayout(flash);
    if (!layout) return "unreadable";
    std::array<std::uint8_t, 6> version{};
    // The version's place depends on the header length, so it is looked up in each flash anew.
    for (std::size_t i = 0; i < version.size(); ++i) version[i] = flash[image::VersionOffset(layout->headerLength) + i];
    return FormatVersionText(version);
}

}  // namespace vlm::test
