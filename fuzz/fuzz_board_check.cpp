// Board check on arbitrary SMBIOS table bytes. Input: one byte giving the
// product string's length (modulo 64), the product string, then the raw table.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "upgrade/BoardCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::uint8_t> input(data, size);
    const std::size_t productLength = std::min<std::size_t>(input[0] % 64u, input.size() - 1);
    const auto productBytes = input.subspan(1, productLength);
    const std::string_view product(reinterpret_cast<const char*>(productBytes.data()), productBytes.size());
    const auto result = vlm::CheckBoardProductInTable(input.subspan(1 + productLength), product);
    if (result != 0 && result != -3 && result != -4 && result != -8) __builtin_trap();
    return 0;
}
