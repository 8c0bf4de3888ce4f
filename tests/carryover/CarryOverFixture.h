#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/RunContext.h"
#include "diag/EventLog.h"
#include "image/FirmwareFile.h"
#include "image/ImageBuilder.h"
#include "reports/ReportTestSupport.h"
#include "support/TempDir.h"
#include "upgrade/ConfigCarryOver.h"

namespace vlm::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kNewVersion = "120605_00_0B_00";

// The image the run loaded: version 120605_00_0B_00 unless told otherwise.
inline ImageBuilder NewImage() { return ImageBuilder().Version(kNewVersion); }

// A board image in a flash: an older version and a board-specific body.
inline ImageBuilder BoardImage(std::uint16_t headerLength = 200) {
    Bytes body(headerLength - 16u);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(0x20 + i % 64);
    return ImageBuilder().Version("120605_00_0A_FF").HeaderLength(headerLength).Body(body).Prefix(0xA55A0001).Trailer(0x0BADF00D);
}

inline ConfigEntry Entry(std::uint8_t kind, std::uint8_t first) {
    return ConfigEntry{kind, {first, 2, 3, 4, 5, 6}};
}

// Header length and code part of an image built by the carry-over.
inline std::size_t HeaderLengthOf(const Bytes& image) { return ReadLe16(image, image::kHeaderLengthOffset); }
inline Bytes CodePartOf(const Bytes& image) {
    const std::size_t l = HeaderLengthOf(image);
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(image::CodeLengthOffset(l)), image.end());
}

// A flash of a given size and contents; records every call.
class FakeFlash final : public FlashReader {
public:
    explicit FakeFlash(Bytes image = {}, std::uint32_t size = 0x80000) : size_(size), contents_(size, 0xFF) {
        Put(image);
    }
    void Put(const Bytes& image) { std::copy(image.begin(), image.end(), contents_.begin()); }

    std::optional<CardIdentity> IdentifyCard(const HostInfo& host) override {
        identifiedBuses.push_back(host.ucBus);
        if (!identified) return std::nullopt;
        CardIdentity card = identity;
        card.flashSize = size_;
        return card;
    }
    int ReadFlash(const HostInfo& host, std::uint32_t length, Bytes& output) override {
        readBuses.push_back(host.ucBus);
        readLengths.push_back(length);
        if (throwOnRead) throw std::bad_alloc();
        if (readResult != 0) return readResult;
        EXPECT_LE(length, size_) << "read beyond the flash";
        output.assign(contents_.begin(), contents_.begin() + length);
        return 0;
    }

    bool identified = true;
    // The card as its configuration space and flash part tell it.
    CardIdentity identity{{0x1D5C, 0x3180, 0x02, 0x1D5C, 0x3180}, {0xEF, 0x30, 0x13}, 0};
    int readResult = 0;
    bool throwOnRead = false;
    std::vector<std::uint8_t> identifiedBuses;
    std::vector<std::uint8_t> readBuses;
    std::vector<std::uint32_t> readLengths;

private:
    std::uint32_t size_;
    Bytes contents_;
};

// The run context with its hosts, a loaded image and the event log.
class CarryOverTest : public ::testing::Test {
protected:
    CarryOverTest() : log(std::unique_ptr<EventSink>(sink)) { log.OpenEventSource(); }

    void AddHost(std::uint8_t bus) {
        HostInfo& host = context.Hosts[context.ucHostCount++];
        host.ucBus = bus;
    }

    void Load(const Bytes& image) {
        context.firmwareImage.Allocate();
        std::copy(image.begin(), image.end(), context.firmwareImage.buffer.begin());
        context.firmwareImage.length = static_cast<std::uint32_t>(image.size());
        context.firmwareImage.versionText = kNewVersion;
    }

    // The image the workers get: the first `length` bytes of the buffer.
    Bytes Programmed() const {
        const auto& image = context.firmwareImage;
        return Bytes(image.buffer.begin(), image.buffer.begin() + image.length);
    }
    bool TailIsZero() const {
        const auto& image = context.firmwareImage;
        return std::all_of(image.buffer.begin() + image.length, image.buffer.end(), [](auto b) { return b == 0; });
    }

    // The carry-over as a run does it, with the copies of board images in a
    // folder of the test's own.
    bool CreateConfigRomFile(FlashReader& flash) {
        return vCreateConfigRomFile(context, flash, boxes, &log, saved, outcome);
    }

    std::filesystem::path ConfigFile() const { return folder / (std::string("Config_") + kNewVersion + ".bin"); }
    Bytes ConfigFileBytes() const {
        const std::string text = ReadWholeFile(ConfigFile());
        return Bytes(text.begin(), text.end());
    }

    // The message after "\r\n<operation>:<line>:" of every logged line.
    std::vector<std::string> LoggedMessages(const std::string& operation) const {
        std::vector<std::string> messages;
        for (const auto& event : sink->Events()) {
            if (event.operation != operation) continue;
            const std::string frame = "\r\n" + operation + ":" + std::to_string(event.line) + ":";
            EXPECT_EQ(event.text.rfind(frame, 0), 0u) << event.text;
            messages.push_back(event.text.substr(frame.size()));
        }
        return messages;
    }

    TempDir folder;
    CUtility context{(folder / "VLM318FWUpdate").string()};
    RecordingBoxes boxes;
    InMemoryEventSink* sink = new InMemoryEventSink;
    EventLogChannel log;
    SavedBoardImages saved{(folder / "saved").string()};
    CarryOverOutcome outcome;
};

}  // namespace vlm::test
