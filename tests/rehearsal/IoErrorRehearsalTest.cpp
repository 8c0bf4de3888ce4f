// The kernel answers EIO to configuration accesses for a while during the
// write: the real composition (libpci over sysfs) must end with the flash
// protected again, name the write, keep the saved copy, and the next run
// must finish the update from it.

#include "rehearsal/RehearsalFixture.h"

namespace vlm::test {
namespace {

TEST_F(Rehearsal, IoErrorsDuringTheWriteEndProtectedAndTheRerunRecovers) {
    scenario["controllers"].erase(1);
    // From the 100th 8-byte write of the first controller on, its next 8
    // configuration accesses fail: the write, the next attempt's erase and
    // six tries to protect the flash again.
    scenario["faults"] = json::array({{{"kind", "config_io_error"},
                                       {"controller", "03:00.0"},
                                       {"command", "1E"},
                                       {"after_commands", 100},
                                       {"accesses", 8}}});
    const std::vector<std::string> varLib = {"--var-lib", (dir / "var-lib").string()};
    const Outcome failed = Rehearse({"/S"}, varLib);

    EXPECT_EQ(failed.exitCode, "1") << failed.Describe();
    EXPECT_EQ(failed.state.value("config_io_errors", 0), 8) << "the board answered again";
    EXPECT_EQ(ControllerState(failed.state, 3).value("status_register", -1), kAllBlocksProtected)
        << failed.Describe();
    EXPECT_NE(failed.err.find(std::string(kFirst) + "  " + kOldVersion + " -> " + kNewVersion + "  failed at write "),
              std::string::npos)
        << failed.Describe();
    EXPECT_NE(failed.err.find("The update of controller " + std::string(kFirst) + " failed at write "),
              std::string::npos)
        << failed.Describe();
    EXPECT_NE(failed.err.find("; run the tool again to finish the update."), std::string::npos) << failed.Describe();
    EXPECT_FALSE(CompleteImageVersion(Flash(0)).has_value());
    ASSERT_TRUE(fs::exists(dir / "var-lib" / "VLM318FWUpdate" / "board-image-0000-03-00.0.bin"))
        << "the saved copy is kept";

    ExpectRerunRecovers(varLib);
}

}  // namespace
}  // namespace vlm::test
