// The runtime folder on Linux: who counts as an instance, the controller
// lock, and the marks that a process leaves and that must go with it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "SysfsFixture.h"
#include "devices/ProgramInstances.h"
#include "platform/linux/LinuxSystemServices.h"
#include "support/TempDir.h"

extern char** environ;

namespace vlm {
namespace {

namespace fs = std::filesystem;

class NoCommands final : public CommandRunner {
public:
    int Run(const std::vector<std::string>&) override { return -1; }
};

// A child of this test that sleeps until it is ended.
class Child {
public:
    Child() {
        char sleep[] = "sleep";
        char seconds[] = "60";
        char* argv[] = {sleep, seconds, nullptr};
        if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            Reap();
        }
    }
    ProcessId pid() const { return static_cast<ProcessId>(pid_); }
    // Waits for its end; the signal that ended it.
    int Reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

private:
    pid_t pid_ = 0;
    bool reaped_ = false;
};

// Holds a lock on a file as a registered process would.
class HeldLock {
public:
    explicit HeldLock(const fs::path& file) {
        fd_ = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~HeldLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class RuntimeFolder : public ::testing::Test {
protected:
    test::TempDir dir;
    test::SysfsFixture files{dir.path()};
    NoCommands runner;
    fs::path run = dir.path() / "run";

    void AddProcess(const std::string& pid, const std::string& environment) {
        fs::create_directories(dir.path() / "proc" / pid);
        fs::create_symlink("/opt/tool/VLM318FWUpdate", dir.path() / "proc" / pid / "exe");
        if (!environment.empty()) files.WriteFile(dir.path() / "proc" / pid / "environ", environment);
    }
};

TEST_F(RuntimeFolder, ARunOnTheMachineLeavesRunsOnEmulatedBoardsAlone) {
    using namespace std::string_literals;
    AddProcess("300", "HOME=/root\0PATH=/bin\0"s);
    AddProcess("301", "HOME=/root\0VLM318_EMULATE=/home/dev/board.json\0"s);
    AddProcess("302", "VLM318_EMULATE=\0"s);     // empty: the machine
    AddProcess("303", "");                       // environment unreadable: counted, as before
    AddProcess("304", "XVLM318_EMULATE=a.json"s);  // another variable
    LinuxSystemServices services(runner, dir.path(), run);
    auto processes = services.ListProcesses();
    ASSERT_TRUE(processes.has_value());
    std::vector<ProcessId> pids;
    for (const ProcessEntry& entry : *processes) pids.push_back(entry.pid);
    EXPECT_EQ(pids, (std::vector<ProcessId>{300, 302, 303, 304}));
}

TEST_F(RuntimeFolder, ABoardsInstancesAreItsRegisteredRunsOnly) {
    Child registered;
    Child unregistered;
    ASSERT_NE(registered.pid(), 0u);
    ASSERT_NE(unregistered.pid(), 0u);
    LinuxSystemServices services(runner, "/", run, InstanceScope{true, {}});
    const ProcessId self = services.OwnProcessId();
    EXPECT_TRUE(fs::exists(services.RegistrationFile(self)));
    HeldLock registration(services.RegistrationFile(registered.pid()));
    ASSERT_TRUE(registration.ok());
    // A registration left by a process that is gone.
    files.WriteFile(services.RegistrationFile(999999999), "");
    files.WriteFile(services.WriterLockFile(999999999), "");

    auto processes = services.ListProcesses();
    ASSERT_TRUE(processes.has_value());
    std::set<ProcessId> pids;
    for (const ProcessEntry& entry : *processes) pids.insert(entry.pid);
    EXPECT_EQ(pids, (std::set<ProcessId>{self, registered.pid()}));
    EXPECT_FALSE(fs::exists(services.RegistrationFile(999999999)));
    EXPECT_FALSE(fs::exists(services.WriterLockFile(999999999)));

    // A process of another board or of none is never signalled.
    EXPECT_FALSE(services.EndProcess(unregistered.pid()));
    EXPECT_TRUE(services.HasExited(registered.pid()) == false);
    EXPECT_TRUE(services.EndProcess(registered.pid()));
    EXPECT_EQ(registered.Reap(), kInstanceEndSignal);
    EXPECT_TRUE(services.HasExited(registered.pid()));
    // What the ended process could not remove goes with it.
    EXPECT_FALSE(fs::exists(services.RegistrationFile(registered.pid())));
    EXPECT_FALSE(fs::exists(services.WriterLockFile(registered.pid())));

    services.RemoveOwnMarks();
    EXPECT_FALSE(fs::exists(run));
}

TEST_F(RuntimeFolder, AProcessThatIsStillRunningHasNotExited) {
    Child child;
    LinuxSystemServices services(runner, dir.path(), run);
    EXPECT_FALSE(services.HasExited(child.pid()));
    ASSERT_TRUE(services.EndProcess(child.pid()));
    EXPECT_EQ(child.Reap(), kInstanceEndSignal);
    EXPECT_TRUE(services.HasExited(child.pid()));
    EXPECT_FALSE(fs::exists(services.WriterLockFile(child.pid())));
}

TEST_F(RuntimeFolder, TheControllerLockIsHeldByOneAtATime) {
    struct Case {
        const char* name;
        InstanceScope scope;
        fs::path lockFile;
    };
    files.WriteFile(dir.path() / "board.json", "{}");
    const Case cases[] = {
        {"the machine", {}, run / "controllers.lock"},
        {"an emulated board: the scenario file", {true, dir.path() / "board.json"}, dir.path() / "board.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinuxSystemServices first(runner, dir.path(), run, c.scope);
        LinuxSystemServices second(runner, dir.path(), run, c.scope);
        EXPECT_EQ(first.ControllerLockFile(), c.lockFile);
        EXPECT_TRUE(first.TryLockControllers());
        EXPECT_TRUE(first.TryLockControllers());  // held already
        EXPECT_FALSE(second.TryLockControllers());
        {
            int fd = ::open(c.lockFile.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
            ::close(fd);
        }
        first.UnlockControllers();
        EXPECT_TRUE(second.TryLockControllers());
        EXPECT_FALSE(first.TryLockControllers());
    }
}

TEST_F(RuntimeFolder, WriterMarksAreRemovedWhenTheirProcessEnds) {
    auto services = std::make_unique<LinuxSystemServices>(runner, dir.path(), run);
    const fs::path mark = services->WriterLockFile(services->OwnProcessId());
    {
        FlashWriterMark writing(*services);
        EXPECT_TRUE(fs::exists(mark));
    }
    services->RemoveOwnMarks();
    EXPECT_FALSE(fs::exists(mark));
    {
        FlashWriterMark writing(*services);
    }
    services.reset();
    EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
}  // namespace vlm
