/*
 * Captures what ConsoleBoxes prints for a box request and checks that text along with the answer
 * returned.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ui/console/ConsoleBoxes.h"

namespace vlm {
namespace {

std::string Shown(const BoxRequest& box, BoxAnswer& answer) {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&data, &size);
    answer = ConsoleBoxes(out).ShowBox(box);
    // Closing comes before reading: open_memstream settles data and size only on a flush or close,
    // and leaves the buffer for the caller to free.
    std::fclose(out);
    std::string text(data, size);
    std::free(data);
    return text;
}

TEST(ConsoleBoxes, PrintsCaptionAndTextAndAnswersCautiously) {
    BoxAnswer answer{};
    EXPECT_EQ(Shown(ApplicationBox("Please Input SSID/SVID!!\r\n"), answer), "[VLM318FWUpdate] Please Input SSID/SVID!!\n");
    EXPECT_EQ(answer, BoxAnswer::Ok);
    EXPECT_EQ(Shown(WindowBox("a\r\nb", "Error", BoxButtons::OkCancel), answer), "[Error] a\nb\n");
    // With a choice of buttons the answer is the one that does not proceed.
    EXPECT_EQ(answer, BoxAnswer::Cancel);
    Shown(WindowBox("x", "Error", BoxButtons::AbortRetryIgnore), answer);
    EXPECT_EQ(answer, BoxAnswer::Abort);
}

}  // namespace
}  // namespace vlm
