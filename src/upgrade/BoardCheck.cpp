#include "upgrade/BoardCheck.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace vlm {

namespace {

constexpr std::size_t kStructureHeaderBytes = 2;  // type byte, formatted-area length byte

struct BaseboardSearch {
    ResultCode result = result::kEntityNotFound;
    std::size_t stringSetStart = 0;  // valid when result is 0
};

// Offset just after the first pair of zero bytes at or after `from`, or 0 when
// the table ends before such a pair.
std::size_t EndOfStringSet(std::span<const std::uint8_t> table, std::size_t from) {
    for (std::size_t i = from; i + 1 < table.size(); ++i)
        if (table[i] == 0 && table[i + 1] == 0) return i + 2;
    return 0;
}

// Walks the structures from just after the raw header to the first one of the
// baseboard type.
BaseboardSearch FindBaseboardStructure(std::span<const std::uint8_t> table) {
    std::size_t offset = kRawSmbiosHeaderSize;
    while (offset + kStructureHeaderBytes <= table.size()) {
        const std::size_t stringSet = offset + table[offset + 1];
        if (table[offset] == kSmbiosBaseboardType) return {result::kSuccess, stringSet};
        const std::size_t next = EndOfStringSet(table, stringSet);
        if (next == 0) return {result::kInsufficientMemory, 0};
        offset = next;
    }
    return {result::kEntityNotFound, 0};
}

// The product string follows a zero byte: it begins a string that is not the
// first of its set.
bool ContainsZeroLedProduct(std::span<const std::uint8_t> table, std::size_t from, std::string_view product) {
    std::vector<std::uint8_t> pattern;
    pattern.reserve(product.size() + 1);
    pattern.push_back(0);
    pattern.insert(pattern.end(), product.begin(), product.end());
    if (from >= table.size()) return false;
    auto searched = table.subspan(from);
    return std::search(searched.begin(), searched.end(), pattern.begin(), pattern.end()) != searched.end();
}

}  // namespace

ResultCode CheckBoardProductInTable(std::span<const std::uint8_t> table, std::string_view product) {
    if (table.empty()) return result::kDataNotMatch;
    const BaseboardSearch baseboard = FindBaseboardStructure(table);
    if (baseboard.result != result::kSuccess) return baseboard.result;
    return ContainsZeroLedProduct(table, baseboard.stringSetStart, product) ? result::kSuccess
                                                                           : result::kEntityNotFound;
}

ResultCode CheckBoardProduct(FirmwareTables& tables, std::string_view product) {
    std::vector<std::uint8_t> table;
    try {
        table = tables.ReadRawSmbiosTable();
    } catch (const std::exception&) {
        return result::kDataNotMatch;  // a table that cannot be read, like an empty one
    }
    return CheckBoardProductInTable(table, product);
}

}  // namespace vlm
