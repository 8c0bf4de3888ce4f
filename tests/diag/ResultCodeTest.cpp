/*
 * Checks the text given for each result code and the narrowing of a code to a process exit status.
 */
#include <gtest/gtest.h>

#include "diag/ResultCode.h"

namespace vlm {
namespace {

TEST(ResultCode, EveryKnownCodeHasItsText) {
    const std::pair<ResultCode, const char*> table[] = {
        {0, "SUCCESS"},           {-1, "IO error"},           {-2, "FW Unmatch"},
        {-3, "Data not match"},   {-4, "Entity not found"},   {-5, "File not found"},
        {-6, "Verify error"},     {-8, "Insufficient memory"}, {-9, "Operation timed out"},
        {-10, "Invalid parameter"}, {-30, "VLMIO error"},
    };
    for (const auto& [code, text] : table) EXPECT_EQ(GetResultText(code), text) << code;
}

TEST(ResultCode, ValuesOutsideTheTableAreUnknown) {
    // -7 is a gap inside the table, -11 and -29 border the gap between -10 and -30, and the two
    // limits cover the extremes of the type.
    for (ResultCode code : {-7, -11, -29, 1, 254, -31, INT32_MIN, INT32_MAX})
        EXPECT_EQ(GetResultText(code), "Unknown error") << code;
}

// A negative code wraps modulo 256, so -10 becomes 256 - 10 = 246.
TEST(ResultCode, ProcessExitCodesAreTheLowEightBits) {
    EXPECT_EQ(ToProcessExitCode(-1), 255);
    EXPECT_EQ(ToProcessExitCode(-10), 246);
    EXPECT_EQ(ToProcessExitCode(-30), 226);
    EXPECT_EQ(ToProcessExitCode(0), 0);
    EXPECT_EQ(ToProcessExitCode(1), 1);
}

}  // namespace
}  // namespace vlm
