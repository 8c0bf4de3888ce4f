/*
 * Models an SPI NOR flash as a byte array, a status register and an identification answer. The
 * array is reached through one span that points either into a mapped file or into the object's own
 * buffer, so the other methods need not know which. Erase and Program do nothing while a
 * block-protect bit is set. After construction those bits change only by a write-enable opcode
 * followed by a status write.
 */
#include "emulator/EmulatedSpiFlash.h"

#include <algorithm>

namespace vlm::emulator {

namespace {
// Bits 0 (write in progress) and 1 (write-enable latch) cannot be written.
constexpr std::uint8_t kWritableStatusBits = 0xFC;
}  // namespace

EmulatedSpiFlash::EmulatedSpiFlash(const EmulatedFlashPart& part, std::vector<std::uint8_t> contents,
                                   std::uint8_t status, std::shared_ptr<FlashFileMapping> file)
    : part_(&part), file_(std::move(file)), status_(static_cast<std::uint8_t>(status & kWritableStatusBits)),
      idAnswer_(part.jedec) {
    // A mapping of any other size is released and the bytes live in memory. The buffer gets its
    // full size before the span is taken, because a later resize could leave bytes_ dangling.
    if (file_ && file_->Bytes().size() == part.Size()) {
        bytes_ = file_->Bytes();
    } else {
        file_.reset();
        memory_.resize(part.Size());
        bytes_ = memory_;
    }
    SetContents(std::move(contents));
}

// Sets bytes directly, past protection and stuck bits, so unlike Program it can turn 0 bits back
// to 1.
void EmulatedSpiFlash::SetContents(std::vector<std::uint8_t> contents) {
    contents.resize(bytes_.size(), 0xFF);
    // A file that already holds these bytes is left untouched.
    if (!std::equal(contents.begin(), contents.end(), bytes_.begin()))
        std::copy(contents.begin(), contents.end(), bytes_.begin());
}

std::vector<std::uint8_t> EmulatedSpiFlash::Identify(std::uint8_t opcode, std::uint8_t extraBytes,
                                                     std::size_t length) const {
    if (opcode == kOpReadStatus && extraBytes == 0) return std::vector<std::uint8_t>(length, status_);
    std::vector<std::uint8_t> answer(length, 0xFF);
    // Opcode and dummy byte count must both match the part. Bytes beyond the stored answer stay
    // 0xFF.
    if (opcode != part_->idOpcode || extraBytes != part_->idExtraBytes) return answer;
    for (std::size_t i = 0; i < length && i < idAnswer_.size(); ++i) answer[i] = idAnswer_[i];
    return answer;
}

void EmulatedSpiFlash::Opcode(std::uint8_t opcode) {
    if (opcode == kOpWriteEnable) status_ |= kStatusWriteEnable;
    if (opcode == kOpWriteDisable) status_ &= static_cast<std::uint8_t>(~kStatusWriteEnable);
}

void EmulatedSpiFlash::OpcodeWithData(std::uint8_t opcode, std::uint8_t data) {
    if (opcode != kOpWriteStatus) return;
    // A part ignores a status write without the latch, and clears the latch after one.
    if ((status_ & kStatusWriteEnable) == 0) return;
    // The mask also drops bit 1, so this one assignment clears the latch: data 0x1E is stored as
    // 0x1C.
    status_ = static_cast<std::uint8_t>(data & kWritableStatusBits);
}

void EmulatedSpiFlash::Erase(std::uint32_t address, std::size_t sectorSize, std::uint32_t count) {
    // The zero check guards the division below, which rounds down to a sector start: 0x1234 with
    // 0x1000-byte sectors starts at 0x1000.
    if (IsProtected() || sectorSize == 0) return;
    std::size_t start = (address / sectorSize) * sectorSize;
    for (std::uint32_t i = 0; i < count && start < bytes_.size(); ++i, start += sectorSize) {
        std::size_t end = std::min(start + sectorSize, bytes_.size());
        std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(start), bytes_.begin() + static_cast<std::ptrdiff_t>(end),
                  std::uint8_t{0xFF});
    }
}

void EmulatedSpiFlash::Program(std::uint32_t address, std::span<const std::uint8_t> data) {
    if (IsProtected()) return;
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::size_t at = std::size_t{address} + i;
        // Programming stops at the end of the part and does not wrap to address 0.
        if (at >= bytes_.size()) return;
        std::uint8_t stuck = 0;
        if (auto found = stuck_.find(static_cast<std::uint32_t>(at)); found != stuck_.end()) stuck = found->second;
        // The AND can only clear bits, and a stuck bit keeps its value: 0xFF programmed with 0x00
        // under mask 0x01 becomes 0x01.
        bytes_[at] = static_cast<std::uint8_t>(bytes_[at] & (data[i] | stuck));
    }
}

std::uint8_t EmulatedSpiFlash::Read(std::uint32_t address) const {
    return address < bytes_.size() ? bytes_[address] : std::uint8_t{0xFF};
}

// Counts in 64 bits so that address plus length cannot wrap. Masks of overlapping ranges are
// combined.
void EmulatedSpiFlash::AddStuckBits(std::uint32_t address, std::uint32_t length, std::uint8_t mask) {
    for (std::uint64_t at = address; at < std::uint64_t{address} + length && at < bytes_.size(); ++at) {
        stuck_[static_cast<std::uint32_t>(at)] |= mask;
    }
}

}  // namespace vlm::emulator
