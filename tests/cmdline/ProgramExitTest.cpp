// The built executable, started as a process: every stop of the command line
// prints its box and ends with its 8-bit exit code, touching no device.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace vlm {
namespace {

const std::string kProgram = std::string(VLM_BINARY_DIR) + "/VLM318FWUpdate";

// The whole of standard error is compared, so an empty errors means that nothing may be printed
// there.
struct ExitCase {
    std::vector<std::string> arguments;
    int exitCode;
    std::string output;
    std::string errors;  // a silent run says it on standard error too
};

// Rows with /S expect the box on standard output unchanged and the same message on standard error,
// where the program name replaces the box title and the space before the line break is gone. The
// /p row shows that the lower-case switch ends like /P.
TEST(ProgramExit, CommandLineStopsPrintTheirBoxAndExitCode) {
    const ExitCase cases[] = {
        {{"/I"}, 255, "[VLM318FWUpdate] Please Input SSID/SVID!!\n", ""},
        {{"/T"}, 246, "[VLM318FWUpdate] Please Input Log file name!!\n", ""},
        {{"/N"}, 246, "[Error] Please Input product string!!! \n", ""},
        {{"/P"}, 246, "[Error] Please Input PCI Address Parameter Bus:Device:Function!!! \n", ""},
        {{"/S", "/p"}, 246, "[Error] Please Input PCI Address Parameter Bus:Device:Function!!! \n",
         "VLM318FWUpdate: Please Input PCI Address Parameter Bus:Device:Function!!!\n"},
        {{"/S", "/N"}, 246, "[Error] Please Input product string!!! \n", "VLM318FWUpdate: Please Input product string!!!\n"},
    };
    for (const auto& c : cases) {
        const auto run = test::RunProgram(kProgram, c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments[0];
        EXPECT_EQ(run.out, c.output) << c.arguments[0];
        EXPECT_EQ(run.err, c.errors) << c.arguments[0];
    }
}

TEST(ProgramExit, UsageTextWithAnyOtherSwitch) {
    // The second run also carries a complete address after /P, yet /? still decides: usage text
    // and 246, as when it stands alone.
    for (const auto& arguments : {std::vector<std::string>{"/?"}, std::vector<std::string>{"/S", "/?", "/P", "1:2:3"}}) {
        const auto run = test::RunProgram(kProgram, arguments);
        EXPECT_EQ(run.exitCode, 246);
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means the output begins with this text.
        EXPECT_EQ(run.out.rfind("[VLM318FWUpdate] VLM318FWUpdate.exe Ver 0.1.0.0\nUsage: VLM318FWUpdate  [", 0), 0u)
            << run.out;
        EXPECT_NE(run.out.find(" /N[product string]\t Use PCI root Port to Search XHCI \n"), std::string::npos);
        EXPECT_EQ(run.out.find('\r'), std::string::npos);
    }
}

}  // namespace
}  // namespace vlm
