// The runtime folder on Linux: who counts as an instance, the controller
// lock, and the marks that a process leaves and that must go with it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "SysfsFixture.h"
#include "devices/ControllerClaim.h"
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

// A child of this test that sleeps until it is ended; one that ignores the
// end signal stands for an instance that goes on after it was asked to end.
class Child {
public:
    explicit Child(bool ignoresEndSignal = false) {
        char sleep[] = "sleep";
        char seconds[] = "60";
        char* argv[] = {sleep, seconds, nullptr};
        // An ignored signal stays ignored across exec: set here, it is in
        // force before the child runs at all.
        struct sigaction ignore {}, previous{};
        ignore.sa_handler = SIG_IGN;
        if (ignoresEndSignal) ::sigaction(kInstanceEndSignal, &ignore, &previous);
        if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
        if (ignoresEndSignal) ::sigaction(kInstanceEndSignal, &previous, nullptr);
    }
    bool Running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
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
        const fs::path process = files.AddProcess(pid, "/opt/tool/VLM318FWUpdate");
        if (!environment.empty()) files.WriteFile(process / "environ", environment);
    }
};

TEST_F(RuntimeFolder, ARunOnTheMachineLeavesRunsOnEmulatedBoardsAlone) {
    using namespace std::string_literals;
    AddProcess("300", "HOME=/root\0PATH=/bin\0"s);
    AddProcess("301", "HOME=/root\0VLM318_EMULATE=/home/dev/board.json\0"s);
    AddProcess("302", "VLM318_EMULATE=\0"s);     // empty: the machine
    AddProcess("303", "");                       // environment unreadable: counted, as before
    AddProcess("304", "XVLM318_EMULATE=a.json"s);  // another variable
    files.SetOwnNamespaces();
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

// An instance that is still running after its end signal has not exited,
// however often it is asked: the claim waits for it up to its bound and then
// gives up, never racing it for the controllers.
TEST_F(RuntimeFolder, AnEndedInstanceThatGoesOnIsWaitedForUpToTheBound) {
    Child stubborn(true);
    ASSERT_NE(stubborn.pid(), 0u);
    LinuxSystemServices machine(runner, dir.path(), run);

    // The stubborn one comes first in the list; the rest is the real thing.
    class StubbornFirst final : public SystemServices {
    public:
        StubbornFirst(LinuxSystemServices& real, ProcessId stubborn) : real_(real), stubborn_(stubborn) {}
        std::optional<std::vector<ProcessEntry>> ListProcesses() override {
            return std::vector<ProcessEntry>{{stubborn_, kProgramExecutableName},
                                             {real_.OwnProcessId(), kProgramExecutableName}};
        }
        bool HoldsRestartPrivilege() override { return false; }
        bool RequestRestart() override { return false; }
        ProcessId OwnProcessId() override { return real_.OwnProcessId(); }
        bool EndProcess(ProcessId pid) override { return real_.EndProcess(pid); }
        bool IsWritingFlash(ProcessId pid) override { return real_.IsWritingFlash(pid); }
        void BeginFlashWrite() override { real_.BeginFlashWrite(); }
        void EndFlashWrite() override { real_.EndFlashWrite(); }
        bool HasExited(ProcessId pid) override { return real_.HasExited(pid); }
        bool TryLockControllers() override { return real_.TryLockControllers(); }
        std::string PrepareRuntimeFolder() override { return real_.PrepareRuntimeFolder(); }

    private:
        LinuxSystemServices& real_;
        ProcessId stubborn_;
    } services(machine, stubborn.pid());

    ManualClock clock;
    ControllerClaim claim = ClaimControllers(services, clock);
    EXPECT_EQ(claim.outcome, ClaimOutcome::Failed) << claim.message;
    EXPECT_EQ(clock.Now(), Milliseconds(kInstanceExitWaitMs));
    EXPECT_TRUE(stubborn.Running());
    EXPECT_FALSE(machine.HasExited(stubborn.pid()));
    // Nobody holds the controllers: this one never took them.
    LinuxSystemServices other(runner, dir.path(), run);
    EXPECT_TRUE(other.TryLockControllers());
}

// Made with its mode, not the umask's, and for this user.
TEST_F(RuntimeFolder, IsMadeWithMode0755WhateverTheUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        fs::remove_all(run);
        const mode_t previous = ::umask(mask);
        LinuxSystemServices services(runner, dir.path(), run);
        const std::string problem = services.PrepareRuntimeFolder();
        EXPECT_TRUE(services.TryLockControllers());
        ::umask(previous);
        EXPECT_EQ(problem, "");
        struct stat info {};
        ASSERT_EQ(::lstat(run.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        EXPECT_EQ(info.st_uid, ::geteuid());
    }
}

// Anyone who could write there could remove the controller lock (two runs
// would then drive the same controllers) or plant files: such a folder is
// never used, and nothing is made in it.
TEST_F(RuntimeFolder, AFolderThatIsNotTheToolsOwnIsRefused) {
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms(0755));
    struct Case {
        const char* name;
        std::function<fs::path()> make;  // the folder to use
        std::string problem;             // after the folder's path
    };
    const fs::path otherUsers = ::geteuid() == 0 ? dir.path() / "someone" : fs::path("/usr");
    const std::string otherOwner = ::geteuid() == 0 ? "1" : "0";  // /usr is root's
    const Case cases[] = {
        {"a symbolic link to a good folder",
         [&] {
             fs::create_directory_symlink(elsewhere, run);
             return run;
         },
         " is a symbolic link"},
        {"a file",
         [&] {
             files.WriteFile(run, "");
             return run;
         },
         " is not a folder"},
        {"writable by the group",
         [&] {
             fs::create_directory(run);
             fs::permissions(run, fs::perms(0775));
             return run;
         },
         " can be written by other users (mode 0775)"},
        {"writable by all",
         [&] {
             fs::create_directory(run);
             fs::permissions(run, fs::perms(0777));
             return run;
         },
         " can be written by other users (mode 0777)"},
        {"another user's",
         [&] {
             if (::geteuid() == 0) {
                 fs::create_directory(otherUsers);
                 EXPECT_EQ(::chown(otherUsers.c_str(), 1, 1), 0);
             }
             return otherUsers;
         },
         " belongs to user " + otherOwner + ", not to user " + std::to_string(::geteuid()) + " that runs the tool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(run);
        const fs::path folder = c.make();
        LinuxSystemServices services(runner, dir.path(), folder);
        EXPECT_EQ(services.PrepareRuntimeFolder(), folder.string() + c.problem);
        EXPECT_FALSE(services.TryLockControllers());
        {
            FlashWriterMark writing(services);
        }
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_FALSE(fs::exists(folder / "controllers.lock"));
    }
}

// Whatever stands in the folder under the names of the tool's files, a FIFO
// above all, is never waited on: a FIFO opened for reading waits for a writer.
TEST_F(RuntimeFolder, PlantedFifosNeitherHangNorCount) {
    ::alarm(30);  // a hang ends this test program instead of the whole suite waiting
    Child other;
    ASSERT_NE(other.pid(), 0u);
    const ProcessId self = static_cast<ProcessId>(::getpid());
    fs::create_directory(run);
    fs::permissions(run, fs::perms(0755));
    for (const std::string& name : {std::string("controllers.lock"), "writer-" + std::to_string(other.pid()) + ".lock",
                                   "instance-" + std::to_string(other.pid()),
                                   "instance-" + std::to_string(self) + ".new"}) {
        ASSERT_EQ(::mkfifo((run / name).c_str(), 0600), 0) << name;
    }
    {
        LinuxSystemServices machine(runner, dir.path(), run);
        EXPECT_FALSE(machine.IsWritingFlash(other.pid()));
        EXPECT_FALSE(machine.TryLockControllers());
    }
    {
        // A board's run registers anyway and lists no planted registration.
        LinuxSystemServices board(runner, "/", run, InstanceScope{true, dir.path() / "board.json"});
        EXPECT_TRUE(fs::is_regular_file(board.RegistrationFile(self)));
        auto processes = board.ListProcesses();
        ASSERT_TRUE(processes.has_value());
        ASSERT_EQ(processes->size(), 1u);
        EXPECT_EQ(processes->front().pid, self);
        // The controller lock of a board is its scenario file: a FIFO there neither.
        ASSERT_EQ(::mkfifo((dir.path() / "board.json").c_str(), 0600), 0);
        EXPECT_FALSE(board.TryLockControllers());
    }
    EXPECT_TRUE(other.Running());
    ::alarm(0);
}

}  // namespace
}  // namespace vlm
