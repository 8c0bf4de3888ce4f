// The serial numbers of an SMBIOS table replaced, the table otherwise as it
// was and still well-formed; a malformed table is refused, never read past.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SmbiosSerials.h"

namespace vlm::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One structure: type, formatted area after the 4-byte header, strings.
Bytes Structure(std::uint8_t type, Bytes formatted, const std::vector<std::string>& strings) {
    // The length byte counts the 4-byte header as well. The last two bytes are the handle, 0x0100
    // in little-endian order, the same in every structure built here.
    Bytes bytes = {type, static_cast<std::uint8_t>(formatted.size() + 4), 0x00, 0x01};
    for (std::uint8_t b : formatted) bytes.push_back(b);
    for (const std::string& s : strings) {
        for (char c : s) bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    // Each string ends with a zero byte and one more ends the set, so {"cpu"} becomes "cpu" and
    // two zeros. A structure without strings still needs both zeros.
    if (strings.empty()) bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Type 1 with manufacturer 1, product 2, version 0, serial `serial`, a UUID.
Bytes System(std::uint8_t serial) {
    // 0x1B (27) is the whole length, header included. Index i here is offset i + 4 in the
    // structure: the serial's string number lies at offset 7, the UUID at 8 to 23.
    Bytes formatted(0x1B - 4, 0);
    formatted[0] = 1;
    formatted[1] = 2;
    formatted[3] = serial;
    // The bytes A0 to AF are all non-zero, so a UUID byte left unwiped would show.
    for (std::size_t i = 0; i < 16; ++i) formatted[4 + i] = static_cast<std::uint8_t>(0xA0 + i);
    return Structure(1, formatted, {"Velmont", "Rig", "SN-1"});
}
Bytes Baseboard(std::uint8_t serial) {
    return Structure(2, {1, 2, 0, serial, 0, 0, 0, 0, 0, 0, 0}, {"Velmont Boards", "VB-318 Pro", "BB-7"});
}
const Bytes kEnd = Structure(127, {}, {});

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(SmbiosSerials, ReplacesSerialStringsAndTheUuid) {
    struct Case {
        const char* name;
        Bytes table;
        unsigned replaced;
        Bytes expected;
    };
    const Bytes scrubbedSystem = [] {
        Bytes s = System(3);
        std::string text = Text(s);
        // The replacement is 10 bytes longer than "SN-1", so the table grows. The UUID lies before
        // the strings, so its offsets still hold afterwards.
        text.replace(text.find("SN-1"), 4, "SERIAL-REMOVED");
        s.assign(text.begin(), text.end());
        std::fill(s.begin() + 8, s.begin() + 24, std::uint8_t{0});
        return s;
    }();
    const Bytes scrubbedBoard = [] {
        std::string text = Text(Baseboard(3));
        text.replace(text.find("BB-7"), 4, "SERIAL-REMOVED");
        return Bytes(text.begin(), text.end());
    }();
    // String number 0 means "no string", so "SN-1" stays because no field refers to it. The UUID
    // is wiped all the same, and the count, which covers strings only, is 0.
    const Bytes systemWithoutSerial = [] {
        Bytes s = System(0);
        std::fill(s.begin() + 8, s.begin() + 24, std::uint8_t{0});
        return s;
    }();
    // Number 9 points past a set of three strings and changes nothing. Bytes after the type 127
    // structure are dropped from the result.
    const std::vector<Case> cases = {
        {"system and baseboard", Join({System(3), Baseboard(3), kEnd}), 2, Join({scrubbedSystem, scrubbedBoard, kEnd})},
        {"no serial string", Join({System(0), Baseboard(0), kEnd}), 0, Join({systemWithoutSerial, Baseboard(0), kEnd})},
        {"string number past the set", Join({Baseboard(9), kEnd}), 0, Join({Baseboard(9), kEnd})},
        {"other structures untouched", Join({Structure(4, {1, 2, 3}, {"cpu"}), kEnd}), 0,
         Join({Structure(4, {1, 2, 3}, {"cpu"}), kEnd})},
        {"nothing after the end", Join({kEnd, Bytes{9, 9, 9}}), 0, kEnd},
    };
    for (const Case& c : cases) {
        auto scrubbed = capture::ReplaceSmbiosSerials(c.table);
        ASSERT_TRUE(scrubbed) << c.name;
        EXPECT_EQ(scrubbed->replacedStrings, c.replaced) << c.name;
        EXPECT_EQ(Text(scrubbed->table), Text(c.expected)) << c.name;
        // Rewritten once more, nothing changes: the result is well-formed.
        auto again = capture::ReplaceSmbiosSerials(scrubbed->table);
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(again->table, scrubbed->table) << c.name;
    }
}

TEST(SmbiosSerials, RefusesAMalformedTable) {
    const Bytes whole = Join({System(3), kEnd});
    // The system structure has 0x1B bytes before its strings, and "Velmont" with its zero takes 8.
    // Cutting at +5 splits that string; cutting at +8 leaves it whole but the set without its
    // closing zero. The last two tables claim a length of 3, less than the 4-byte header, and end
    // before the header is complete.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"cut inside the formatted area", Bytes(whole.begin(), whole.begin() + 10)},
        {"cut inside the strings", Bytes(whole.begin(), whole.begin() + 0x1B + 5)},
        {"string set without its end", Bytes(whole.begin(), whole.begin() + 0x1B + 8)},
        {"length below the header", Bytes{1, 3, 0, 0, 0, 0}},
        {"three bytes", Bytes{1, 4, 0}},
    };
    for (const auto& [name, table] : cases) EXPECT_FALSE(capture::ReplaceSmbiosSerials(table)) << name;
}

}  // namespace
}  // namespace vlm::test
