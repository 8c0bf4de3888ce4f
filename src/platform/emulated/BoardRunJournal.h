#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/PciConfigSpace.h"

namespace vlm {

// What the runs of one emulated board did, in the order they did it, across
// processes: one line "<pid> <event>" per event, appended to a file beside the
// scenario. It shows, for example, that a run touched no controller before the
// run it ended had finished.
class BoardRunJournal {
public:
    explicit BoardRunJournal(std::filesystem::path file);
    // Appends one line in a single write, so lines of several processes never
    // mix. A journal that cannot be written is left out silently.
    void Note(const std::string& event) const;
    const std::filesystem::path& File() const { return file_; }

private:
    std::filesystem::path file_;
};

// The board's configuration space, noting the first access of this process.
class JournalingPciConfigSpace final : public PciConfigSpace {
public:
    JournalingPciConfigSpace(PciConfigSpace& inner, std::shared_ptr<const BoardRunJournal> journal);

    bool Open() override;
    void Close() override;
    std::string LastError() const override;
    std::uint8_t ReadByte(PciAddress address, std::uint16_t offset) override;
    std::uint32_t ReadDword(PciAddress address, std::uint16_t offset) override;
    void WriteByte(PciAddress address, std::uint16_t offset, std::uint8_t value) override;
    void WriteDword(PciAddress address, std::uint16_t offset, std::uint32_t value) override;

private:
    void NoteFirstAccess();

    PciConfigSpace& inner_;
    std::shared_ptr<const BoardRunJournal> journal_;
    std::atomic<bool> accessed_{false};
};

}  // namespace vlm
