// The window's lines on a terminal of a given width, drawn from a snapshot.

#include <gtest/gtest.h>

#include <string>

#include "ui/console/ConsoleRender.h"

namespace vlm {
namespace {

HostRowView Row(const std::string& label, const std::string& bus, const std::string& step, int position) {
    HostRowView row;
    row.hostLabel = label;
    row.busLabel = "Bus:";
    row.bus = bus;
    row.deviceLabel = "Device:";
    row.device = "00";
    row.functionLabel = "Function:";
    row.function = "00";
    row.version = "120605_00_0A_FF";
    row.barShown = true;
    row.bar.position = position;
    row.step = step;
    return row;
}

// Two rows, one programmed (a long step) and one done: what each row gives
// way to at a width.
WindowSnapshot TwoRows() {
    WindowSnapshot window;
    window.title = "VLM318FWUpdate";
    window.visible = true;
    window.updateToLabel = "Update to:";
    window.targetVersion = "120605_00_0B_00";
    window.rows[0] = Row("Host 1:", "03", "write 47 %", 47);
    window.rows[1] = Row("Host 2:", "04", "OK", 100);
    return window;
}

struct RowPieces {
    bool address;
    bool version;
    std::size_t barCells;  // 0: no bar
    bool step;
    friend bool operator==(const RowPieces&, const RowPieces&) = default;
};

RowPieces PiecesOf(const std::string& line, const std::string& address, const std::string& step) {
    const std::size_t open = line.find('[');
    const std::size_t close = line.find(']');
    return {line.find(address) != std::string::npos || line.find("Bus: " + address.substr(0, 2)) != std::string::npos,
            line.find("120605_00_0A_FF") != std::string::npos,
            open == std::string::npos || close == std::string::npos ? 0 : close - open - 1,
            line.find(step) != std::string::npos};
}

TEST(ConsoleRender, AtEachWidthEveryRowGivesWayToTheSamePieces) {
    struct Case {
        std::size_t columns;
        RowPieces pieces;
    };
    const Case cases[] = {
        {200, {true, true, 20, true}}, {70, {true, true, 10, true}},  {55, {true, false, 10, true}},
        {45, {false, false, 10, true}}, {36, {false, false, 5, true}}, {26, {false, false, 5, false}},
    };
    for (const Case& c : cases) {
        std::string rows[2];
        for (const ConsoleLine& line : RenderWindow(TwoRows(), {true, false, c.columns})) {
            if (line.key == "row1") rows[0] = line.text;
            if (line.key == "row2") rows[1] = line.text;
            EXPECT_LE(VisibleWidth(line.text), c.columns - 1) << c.columns << ": " << line.text;
        }
        EXPECT_EQ(PiecesOf(rows[0], "03:00.0", "write 47 %"), c.pieces) << c.columns << ": " << rows[0];
        EXPECT_EQ(PiecesOf(rows[1], "04:00.0", "OK"), c.pieces) << c.columns << ": " << rows[1];
    }
}

TEST(ConsoleRender, CellsAreCountedAsTheTerminalDrawsThem) {
    struct Case {
        const char* text;
        std::size_t cells;
    };
    // "é" precomposed and combined, a wide CJK character, an emoji, a lone
    // continuation byte, a colour sequence.
    for (const Case& c : {Case{"caf\xC3\xA9", 4}, Case{"cafe\xCC\x81", 4}, Case{"\xE4\xB8\xAD\xE6\x96\x87", 4},
                          Case{"\xF0\x9F\x98\x80!", 3}, Case{"a\x80" "b", 3}, Case{"\x1b[31mred\x1b[0m", 3}}) {
        EXPECT_EQ(VisibleWidth(c.text), c.cells) << c.text;
    }
    // A wide character that would cross the limit is left out whole; a
    // combining mark stays with its letter.
    EXPECT_EQ(FitToCells("ab\xE4\xB8\xAD" "cd", 3), "ab");
    EXPECT_EQ(FitToCells("cafe\xCC\x81" "s", 4), "cafe\xCC\x81");
    EXPECT_EQ(WrapToCells("\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD", 4), "\xE4\xB8\xAD\xE4\xB8\xAD\n\xE4\xB8\xAD");
}

}  // namespace
}  // namespace vlm
