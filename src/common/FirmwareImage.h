#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlm {

inline constexpr std::size_t kImageBufferSize = 0x20000;  // 131072 bytes

// The image of the run. The buffer is allocated zero-filled before loading and
// holds the file from offset 0; every byte after the image stays zero.
struct FirmwareImage {
    std::vector<std::uint8_t> buffer;  // empty, or kImageBufferSize bytes
    std::uint32_t length = 0;
    std::string versionText;
    std::uint8_t chipType = 0xFF;
    std::string configFilePath;

    void Allocate() { buffer.assign(kImageBufferSize, 0); }
    void Release() { std::vector<std::uint8_t>().swap(buffer); }
    bool IsAllocated() const { return buffer.size() == kImageBufferSize; }
};

}  // namespace vlm
