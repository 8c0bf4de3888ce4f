/*
 * Appends process-stamped event lines to a board's journal file, and wraps a configuration space
 * so that the first register access leaves such a line. Every call is passed on to the wrapped
 * object, which must outlive the wrapper because only a reference is held.
 */
#include "platform/emulated/BoardRunJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/OwnFiles.h"

namespace vlm {

BoardRunJournal::BoardRunJournal(std::filesystem::path file) : file_(std::move(file)) {}

void BoardRunJournal::Note(const std::string& event) const {
    const std::string line = std::to_string(::getpid()) + " " + event + "\n";
    std::string problem;
    // O_APPEND places each write at the file's current end, so processes sharing the journal don't
    // overwrite each other's lines.
    int fd = OpenRegularFile(file_.string(), O_WRONLY | O_CREAT | O_APPEND, 0644, problem);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

JournalingPciConfigSpace::JournalingPciConfigSpace(PciConfigSpace& inner,
                                                   std::shared_ptr<const BoardRunJournal> journal)
    : inner_(inner), journal_(std::move(journal)) {}

void JournalingPciConfigSpace::NoteFirstAccess() {
    // The exchange returns the old value, so a single caller sees false even when threads race.
    // Open and Close don't count as access.
    if (!accessed_.exchange(true)) journal_->Note("first controller access");
}

bool JournalingPciConfigSpace::Open() { return inner_.Open(); }
void JournalingPciConfigSpace::Close() { inner_.Close(); }
std::string JournalingPciConfigSpace::LastError() const { return inner_.LastError(); }

std::uint8_t JournalingPciConfigSpace::ReadByte(PciAddress address, std::uint16_t offset) {
    NoteFirstAccess();
    return inner_.ReadByte(address, offset);
}

std::uint32_t JournalingPciConfigSpace::ReadDword(PciAddress address, std::uint16_t offset) {
    NoteFirstAccess();
    return inner_.ReadDword(address, offset);
}

void JournalingPciConfigSpace::WriteByte(PciAddress address, std::uint16_t offset, std::uint8_t value) {
    NoteFirstAccess();
    inner_.WriteByte(address, offset, value);
}

void JournalingPciConfigSpace::WriteDword(PciAddress address, std::uint16_t offset, std::uint32_t value) {
    NoteFirstAccess();
    inner_.WriteDword(address, offset, value);
}

}  // namespace vlm
