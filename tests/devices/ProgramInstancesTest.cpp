/*
 * Checks how the tool finds other running instances of itself, ends one without interrupting a
 * flash write, and restarts the computer. The first tests run the portable rules over
 * FakeSystemServices, which gives back a preset process list and records what was ended or
 * requested. The LinuxInstances fixture then drives the same free functions through
 * LinuxSystemServices, with a made-up proc tree and a run folder in a temporary directory and a
 * runner that records commands instead of starting them. Some tests use real child processes,
 * signals and file locks, and those that change signal state put it back before they end.
 */
#include "devices/ProgramInstances.h"

#include <gtest/gtest.h>
#include <csignal>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>

#include "Fakes.h"
#include "SysfsFixture.h"
#include "platform/linux/LinuxSystemServices.h"
#include "platform/linux/PosixCommandRunner.h"
#include "support/TempDir.h"

// POSIX leaves it to the program to declare environ. Sleeper passes it on, so its child gets the
// environment of this process.
extern char** environ;

namespace vlm {
namespace {

using test::FakeSystemServices;

std::vector<ProcessEntry> Named(std::initializer_list<std::pair<ProcessId, const char*>> list) {
    std::vector<ProcessEntry> entries;
    for (const auto& [pid, name] : list) {
        // A null pointer must not reach the std::string constructor, so a null name becomes an
        // entry without a name.
        entries.push_back(ProcessEntry{pid, name ? std::optional<std::string>(name) : std::nullopt});
    }
    return entries;
}

TEST(ProgramInstances, OnlyTheExactNameCounts) {
    FakeSystemServices services;
    // The match is on case and full length: 7 differs in case, 8 and 9 have something appended, 10
    // has no name. That leaves 12 and 15, so the count is 2 and the instance found is the one
    // listed first, 12.
    services.processes = Named({{4, "bash"},
                                {7, "vlm318fwupdate"},
                                {8, "VLM318FWUpdate.exe"},
                                {9, "VLM318FWUpdateX"},
                                {10, nullptr},
                                {12, "VLM318FWUpdate"},
                                {15, "VLM318FWUpdate"}});
    EXPECT_EQ(CountProgramInstances(services), 2u);
    EXPECT_EQ(FindProgramInstance(services), 12u);

    // Without a process list both functions give 0, the same answer as for a list that holds no
    // instance.
    services.processes = std::nullopt;
    EXPECT_EQ(CountProgramInstances(services), 0u);
    EXPECT_EQ(FindProgramInstance(services), 0u);
}

TEST(ProgramInstances, KeepsOneInstanceAndNeverEndsAWriter) {
    struct Case {
        const char* name;
        std::vector<ProcessEntry> processes;
        // Members of writers hold the mark before the check. Those in becomesWriter get it only
        // when the end is asked for, so the refusal has to come from that step too. Those in
        // vanished are gone by then.
        std::set<ProcessId> writers;
        std::set<ProcessId> becomesWriter;
        std::set<ProcessId> vanished;
        SingleInstanceAction action;
        std::vector<ProcessId> ended;
    };
    // The place of 20 in each list decides. Behind another instance it ends the first one listed,
    // and at the front it ends itself. With 10, 15 and 20 only 10 is ended, and one call does not
    // go on to 15.
    const ProcessId self = 20;
    const Case cases[] = {
        {"alone", Named({{20, "VLM318FWUpdate"}}), {}, {}, {}, SingleInstanceAction::Continue, {}},
        {"other listed first is ended", Named({{10, "VLM318FWUpdate"}, {20, "VLM318FWUpdate"}}), {}, {}, {},
         SingleInstanceAction::EndedOther, {10}},
        {"this one listed first ends itself", Named({{20, "VLM318FWUpdate"}, {30, "VLM318FWUpdate"}}), {}, {}, {},
         SingleInstanceAction::EndSelf, {}},
        {"three instances: only the first is ended",
         Named({{10, "VLM318FWUpdate"}, {15, "VLM318FWUpdate"}, {20, "VLM318FWUpdate"}}), {}, {}, {},
         SingleInstanceAction::EndedOther, {10}},
        {"a writer listed first stays, this one ends", Named({{10, "VLM318FWUpdate"}, {20, "VLM318FWUpdate"}}), {10},
         {}, {}, SingleInstanceAction::EndSelf, {}},
        {"a writer since the check stays, this one ends", Named({{10, "VLM318FWUpdate"}, {20, "VLM318FWUpdate"}}),
         {}, {10}, {}, SingleInstanceAction::EndSelf, {}},
        {"an instance gone meanwhile: go on", Named({{10, "VLM318FWUpdate"}, {20, "VLM318FWUpdate"}}), {}, {}, {10},
         SingleInstanceAction::Continue, {}},
        {"a copy under another name is not counted", Named({{10, "VLM318FWUpdate2"}, {20, "VLM318FWUpdate"}}), {},
         {}, {}, SingleInstanceAction::Continue, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystemServices services;
        services.ownPid = self;
        services.processes = c.processes;
        services.writers = c.writers;
        services.becomesWriterWhenEnded = c.becomesWriter;
        services.vanished = c.vanished;
        SingleInstanceDecision decision = KeepSingleInstance(services);
        EXPECT_EQ(decision.action, c.action);
        // The whole list is compared, so an instance ended in a case that should end none fails
        // here even when the action is right.
        EXPECT_EQ(services.ended, c.ended);
    }
}

TEST(ProgramInstances, EndProcessByIdRefusesAWriter) {
    FakeSystemServices services;
    services.processes = Named({{10, "VLM318FWUpdate"}});
    services.writers = {10};
    EXPECT_FALSE(EndProcessById(services, 10));
    // 0 is what FindProgramInstance gives when there is no instance, so its result can be passed
    // on unchecked and is refused.
    EXPECT_FALSE(EndProcessById(services, 0));
    services.writers.clear();
    EXPECT_TRUE(EndProcessById(services, 10));
    // One entry for three calls: the two refused ones ended nothing.
    EXPECT_EQ(services.ended, std::vector<ProcessId>{10});
}

TEST(ProgramInstances, FlashWriterMarkNestsAndIsReleased) {
    FakeSystemServices services;
    services.ownPid = 5;
    {
        FlashWriterMark outer(services);
        {
            FlashWriterMark inner(services);
            EXPECT_TRUE(services.IsWritingFlash(5));
        }
        // The inner mark has been destroyed here. A plain flag cleared by its destructor would
        // fail this check, so the marks have to be counted.
        EXPECT_TRUE(services.IsWritingFlash(5));
    }
    EXPECT_FALSE(services.IsWritingFlash(5));
}

TEST(RestartComputer, NeedsThePrivilegeAndAnAcceptedRequest) {
    FakeSystemServices services;
    services.privilege = false;
    EXPECT_FALSE(RestartComputer(services));
    // Without the privilege the call stops before any request goes out.
    EXPECT_EQ(services.restartRequests, 0);
    services.privilege = true;
    services.restartAccepted = false;
    EXPECT_FALSE(RestartComputer(services));
    services.restartAccepted = true;
    EXPECT_TRUE(RestartComputer(services));
    // The refused request counts as well as the accepted one: 0 + 1 + 1 = 2.
    EXPECT_EQ(services.restartRequests, 2);
}

// ---- Linux ----

class RecordingRunner final : public CommandRunner {
public:
    std::vector<std::vector<std::string>> commands;
    int exitStatus = 0;
    // Starts nothing: it keeps the arguments in call order and answers with exitStatus, which a
    // test can set to play a failing command.
    int Run(const std::vector<std::string>& argv) override {
        commands.push_back(argv);
        return exitStatus;
    }
};

class LinuxInstances : public ::testing::Test {
protected:
    // The order of these members matters. files and services are built from the path of dir, and
    // services from runner too, so dir and runner must be declared before services and outlive it.
    test::TempDir dir;
    test::SysfsFixture files{dir.path()};
    RecordingRunner runner;
    // The second argument is the root below which proc is looked up, the third the folder of the
    // writer lock files.
    LinuxSystemServices services{runner, dir.path(), dir.path() / "run"};

    // A process of the user that runs this test, unless another effective user is given.
    void AddProcess(const std::string& pid, const std::string& exe, const std::string& comm,
                    std::optional<unsigned> effectiveUser = std::nullopt,
                    const test::ProcessNamespaces& namespaces = {}) {
        // The fixture's AddProcess returns the folder of the process, and comm goes into it.
        // Callers end the text with a newline, as the kernel does.
        files.WriteFile(files.AddProcess(pid, exe, effectiveUser, namespaces) / "comm", comm);
    }
    std::vector<ProcessId> ListedPids() {
        auto processes = services.ListProcesses();
        std::vector<ProcessId> pids;
        // No list and an empty list look the same in the result. Tests that must tell them apart
        // call ListProcesses themselves.
        for (const auto& entry : processes.value_or(std::vector<ProcessEntry>{})) pids.push_back(entry.pid);
        return pids;
    }
};

// Another user can start a program of that name (a copy, a script); it is no
// instance of this tool's run: never counted, never sent the end.
TEST_F(LinuxInstances, OnlyProcessesOfThisEffectiveUserAreInstances) {
    // Made-up processes belong to the effective user of the test run by default, so self + 1 is a
    // different user whoever runs the test.
    const uid_t self = ::geteuid();
    AddProcess("100", "/home/other/VLM318FWUpdate", "VLM318FWUpdate\n", self + 1);
    AddProcess("200", "/opt/tool/VLM318FWUpdate", "VLM318FWUpdate\n");
    AddProcess("250", "/opt/tool/VLM318FWUpdate", "VLM318FWUpdate\n");
    // Without its status file the owner of 250 cannot be read, so it is left out although its exe
    // still names the tool.
    std::filesystem::remove(dir.path() / "proc/250/status");  // gone meanwhile
    AddProcess("300", "/usr/bin/bash", "bash\n", self + 1);  // others' other programs stay listed
    files.SetOwnNamespaces();

    auto processes = services.ListProcesses();
    ASSERT_TRUE(processes.has_value());
    std::vector<ProcessId> pids;
    for (const auto& entry : *processes) pids.push_back(entry.pid);
    // 100 is missing from the list itself, not just from the count, while 300 of the same foreign
    // user stays because it is another program.
    EXPECT_EQ(pids, (std::vector<ProcessId>{200, 300}));
    EXPECT_EQ(CountProgramInstances(services), 1u);
    EXPECT_EQ(FindProgramInstance(services), 200u);
}

// A run in a rehearsal's PID and mount namespaces drives the rehearsal's
// board, a run in a container its devices: neither is an instance of a run on
// the machine, nor the reverse.
TEST_F(LinuxInstances, OnlyRunsInOurPidAndMountNamespacesAreInstances) {
    using Namespaces = test::ProcessNamespaces;
    const Namespaces machine;
    // The texts have the form of the link targets in /proc/<pid>/ns. Two processes share a
    // namespace when these are equal, and an empty text in the cases below plays a link that
    // cannot be read.
    const Namespaces rehearsal{"pid:[4026532301]", "mnt:[4026532299]"};
    struct Case {
        const char* name;
        Namespaces process;
        Namespaces own;
        bool instance;
    };
    const Case cases[] = {
        {"same namespaces", machine, machine, true},
        {"a rehearsal's run", rehearsal, machine, false},
        {"the machine's run seen from a rehearsal", machine, rehearsal, false},
        {"another PID namespace only", {rehearsal.pid, machine.mounts}, machine, false},
        {"another mount namespace only", {machine.pid, rehearsal.mounts}, machine, false},
        {"its PID namespace unreadable", {"", machine.mounts}, machine, false},
        {"its mount namespace unreadable", {machine.pid, ""}, machine, false},
        {"ours unreadable", machine, {"", ""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty proc folder, so no process or namespace link of the case
        // before can affect it.
        std::filesystem::remove_all(dir.path() / "proc");
        AddProcess("100", "/opt/tool/VLM318FWUpdate", "VLM318FWUpdate\n", std::nullopt, c.process);
        AddProcess("200", "/usr/bin/bash", "bash\n", std::nullopt, rehearsal);  // other programs stay listed
        files.SetOwnNamespaces(c.own);
        // Both namespaces must be readable and equal to ours, or 100 drops out of the list. 200 is
        // always in the rehearsal's namespaces and always listed, since the rule applies to
        // programs with the tool's name only.
        EXPECT_EQ(ListedPids(), c.instance ? (std::vector<ProcessId>{100, 200}) : (std::vector<ProcessId>{200}));
        EXPECT_EQ(CountProgramInstances(services), c.instance ? 1u : 0u);
        EXPECT_EQ(FindProgramInstance(services), c.instance ? 100u : 0u);
    }
}

TEST_F(LinuxInstances, ListsProcessesInPidOrderByExecutableName) {
    AddProcess("1", "/usr/lib/systemd/systemd", "systemd\n");
    AddProcess("300", "/opt/tool/VLM318FWUpdate", "VLM318FWUpdate\n");
    // The kernel adds " (deleted)" to the exe link once the file has been removed or replaced. The
    // suffix has to come off, or an instance whose file was updated while it ran would not be
    // counted.
    AddProcess("1200", "/home/user/tool/VLM318FWUpdate (deleted)", "VLM318FWUpdate\n");
    AddProcess("45", "", "VLM318FWUpdate\n");   // exe not readable: comm
    AddProcess("46", "", "vlm318fwupdate\n");
    // The kernel cuts comm to 15 characters, which leaves "VLM318FWUpdate." of this name. The exe
    // path gives the name in full and goes before comm.
    AddProcess("47", "/opt/tool/VLM318FWUpdate.sh", "VLM318FWUpdate.\n");
    AddProcess("48", "", " VLM318FWUpdate\n");
    // sys and self are entries of proc whose names are not numbers. They must not be listed, and
    // self must not bring 300 in a second time.
    std::filesystem::create_directories(dir.path() / "proc/sys");
    std::filesystem::create_symlink("300", dir.path() / "proc/self");

    auto processes = services.ListProcesses();
    ASSERT_TRUE(processes.has_value());
    std::vector<ProcessId> pids;
    for (const auto& entry : *processes) pids.push_back(entry.pid);
    // The order is by number. Sorted as text, 1200 would come before 300 and 45.
    EXPECT_EQ(pids, (std::vector<ProcessId>{1, 45, 46, 47, 48, 300, 1200}));
    EXPECT_EQ((*processes)[6].name, "VLM318FWUpdate");
    // Index 4 is pid 48. Its leading space is kept, so it is no exact match; only the newline at
    // the end of comm is taken off.
    EXPECT_EQ((*processes)[4].name, " VLM318FWUpdate");
    // Counted are 45 by its comm, and 300 and 1200 by their exe paths.
    EXPECT_EQ(CountProgramInstances(services), 3u);
    EXPECT_EQ(FindProgramInstance(services), 45u);
}

TEST_F(LinuxInstances, NoProcFolderMeansNoList) {
    LinuxSystemServices nowhere(runner, dir.path() / "nowhere", dir.path() / "run");
    // A missing proc folder has to give no list instead of an empty one, so that a caller can tell
    // "not known" from "none running".
    EXPECT_FALSE(nowhere.ListProcesses().has_value());
    EXPECT_EQ(CountProgramInstances(nowhere), 0u);
}

TEST_F(LinuxInstances, RestartPrivilegeIsRootOrCapSysBoot) {
    struct Case {
        // The Uid line holds the real, effective, saved and file system user, and the second one
        // counts: real user 0 with effective user 1000 is not root. CAP_SYS_BOOT is capability 22,
        // so its bit is 1 << 22 = 0x400000. The third case has every bit from 0 to 40 set but that
        // one.
        const char* status;
        bool privileged;
    };
    const Case cases[] = {
        {"Name:\tx\nUid:\t0\t0\t0\t0\nCapEff:\t0000000000000000\n", true},
        {"Uid:\t1000\t1000\t1000\t1000\nCapEff:\t0000000000400000\n", true},
        {"Uid:\t1000\t1000\t1000\t1000\nCapEff:\t000001ffffbfffff\n", false},
        {"Uid:\t0\t1000\t0\t0\nCapEff:\t0000000000000000\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        files.WriteFile(dir.path() / "proc/self/status", c.status);
        EXPECT_EQ(services.HoldsRestartPrivilege(), c.privileged);
    }
    // An unreadable status counts as no privilege, and the restart then stops before it runs a
    // command.
    std::filesystem::remove(dir.path() / "proc/self/status");
    EXPECT_FALSE(services.HoldsRestartPrivilege());
    EXPECT_FALSE(RestartComputer(services));
    EXPECT_TRUE(runner.commands.empty());
}

TEST_F(LinuxInstances, RestartIsAnOrderlySystemdReboot) {
    // Effective user 0 is enough by itself; the CapEff line can be absent.
    files.WriteFile(dir.path() / "proc/self/status", "Uid:\t0\t0\t0\t0\n");
    EXPECT_TRUE(RestartComputer(services));
    runner.exitStatus = 1;
    // The command was run, but its nonzero exit status makes the restart count as refused. That is
    // why two reboots are recorded below.
    EXPECT_FALSE(RestartComputer(services));
    // By its path: a PATH of the caller's cannot put another program there.
    const std::vector<std::string> reboot = {"/usr/bin/systemctl", "reboot"};
    EXPECT_EQ(runner.commands, (std::vector<std::vector<std::string>>{reboot, reboot}));
}

TEST(PosixCommandRunner, ReportsTheExitStatus) {
    PosixCommandRunner runner;
    EXPECT_EQ(runner.Run({"/bin/true"}), 0);
    EXPECT_EQ(runner.Run({"/bin/false"}), 1);
    // -1 means that nothing was run. It cannot be mistaken for an exit status, which lies between
    // 0 and 255.
    EXPECT_EQ(runner.Run({"/nonexistent/command"}), -1);
    EXPECT_EQ(runner.Run({}), -1);
    // Never looked for along PATH.
    EXPECT_EQ(runner.Run({"true"}), -1);
}

// The tool blocks the instance end signal in every thread and ignores
// SIGPIPE; a command it starts (the reboot) gets neither.
TEST(PosixCommandRunner, TheCommandStartsWithDefaultSignalsAndNoneBlocked) {
    test::TempDir dir;
    const std::string report = (dir.path() / "signals").string();
    sigset_t blocked, previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, kInstanceEndSignal);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
    struct sigaction ignore {}, previousPipe{}, previousHangUp{};
    // Ignored signals and the blocked mask survive exec, unlike handlers, which fall back to the
    // default. Without a reset in the runner the command would start with both.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previousPipe);
    ::sigaction(SIGHUP, &ignore, &previousHangUp);

    PosixCommandRunner runner;
    // The report path is passed as $0, so it needs no quoting inside the script. exec puts grep in
    // the place of the shell, and the masks it reads are those of the very process the runner
    // started.
    const int status = runner.Run({"/bin/sh", "-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > \"$0\"", report});

    ::sigaction(SIGHUP, &previousHangUp, nullptr);
    ::sigaction(SIGPIPE, &previousPipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    // Checked only after the signal state is back, because a failing ASSERT leaves the test at
    // once and would skip the lines that restore it.
    ASSERT_EQ(status, 0);
    // Masks of signals 1 to 64; the C library's own (32, 33) are not ours to set.
    constexpr std::uint64_t kStandardSignals = (std::uint64_t{1} << 31) - 1;
    std::ifstream in(report);
    std::map<std::string, std::uint64_t> masks;
    // Each line is a name with its colon and a hexadecimal mask, so two reads per turn take it
    // apart.
    for (std::string name, hex; in >> name >> hex;) masks[name] = std::stoull(hex, nullptr, 16);
    // Both lines must have been found: operator[] gives 0 for a missing name, and the checks below
    // would then pass without having seen a mask.
    ASSERT_EQ(masks.size(), 2u);
    EXPECT_EQ(masks["SigBlk:"], 0u);
    // Signal n is bit n - 1, so (1 << 31) - 1 keeps signals 1 to 31.
    EXPECT_EQ(masks["SigIgn:"] & kStandardSignals, 0u);
}

// A child process of this test that waits to be ended.
class Sleeper {
public:
    Sleeper() {
        // posix_spawnp takes pointers to non-const char, so the arguments are arrays and not
        // string literals.
        char sleep[] = "sleep";
        char seconds[] = "60";
        char* argv[] = {sleep, seconds, nullptr};
        // After a failed spawn the content of pid_ is unspecified. 0 marks "no child", which the
        // tests and the destructor check for.
        if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    ~Sleeper() {
        // kill with pid 0 would signal the whole process group of the test. A child already reaped
        // must not be signalled either, since its pid may belong to another process by now.
        if (pid_ > 0 && !Reaped()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
    }
    ProcessId pid() const { return static_cast<ProcessId>(pid_); }
    bool Running() { return !Reaped(); }
    // Waits for the end and gives the signal that ended it (0 when none did).
    int WaitForEndSignal() {
        if (!reaped_) {
            ::waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
        return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
    }

private:
    bool Reaped() {
        // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended. A child
        // can be reaped only once, so the flag is kept and status_ stays valid for
        // WaitForEndSignal.
        if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
    }
    pid_t pid_ = 0;
    int status_ = 0;
    bool reaped_ = false;
};

TEST_F(LinuxInstances, AWriterIsNeverSignalled) {
    Sleeper child;
    ASSERT_NE(child.pid(), 0u);
    EXPECT_FALSE(services.IsWritingFlash(child.pid()));

    // Stand in for the child holding its writer mark.
    std::filesystem::create_directories(dir.path() / "run");
    int mark = ::open(services.WriterLockFile(child.pid()).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(mark, 0);
    // A flock lock belongs to the open file description and not to the process, so services sees
    // it as held although this same process took it.
    ASSERT_EQ(::flock(mark, LOCK_SH), 0);
    EXPECT_TRUE(services.IsWritingFlash(child.pid()));
    // EndProcess refuses by itself, without the check in EndProcessById before it.
    EXPECT_FALSE(services.EndProcess(child.pid()));
    EXPECT_TRUE(child.Running());

    ::close(mark);
    // Closing the only descriptor drops the lock, while the file stays in the run folder. It is
    // the lock that marks a writer, not the file.
    EXPECT_FALSE(services.IsWritingFlash(child.pid()));
    EXPECT_TRUE(EndProcessById(services, child.pid()));
    // The signal shows that the service ended the child, and not the SIGKILL of the Sleeper
    // destructor.
    EXPECT_EQ(child.WaitForEndSignal(), kInstanceEndSignal);
}

// volatile sig_atomic_t is the type a signal handler may write to while the interrupted code reads
// it.
volatile std::sig_atomic_t endSignalsReceived = 0;
void CountEndSignal(int) { endSignalsReceived = endSignalsReceived + 1; }

TEST_F(LinuxInstances, OwnMarkIsSeenByOtherInstancesAndNests) {
    // Should the end reach this process after all, it is counted, not obeyed.
    struct sigaction counting {}, previous{};
    counting.sa_handler = CountEndSignal;
    ASSERT_EQ(::sigaction(kInstanceEndSignal, &counting, &previous), 0);
    // A second service over the same run folder plays another instance. It can learn of the mark
    // only through the lock file.
    LinuxSystemServices other(runner, dir.path(), dir.path() / "run");
    ProcessId self = services.OwnProcessId();
    EXPECT_FALSE(other.IsWritingFlash(self));
    {
        FlashWriterMark outer(services);
        FlashWriterMark inner(services);
        EXPECT_TRUE(other.IsWritingFlash(self));
        // Never sent to a writer, this test process included.
        EXPECT_FALSE(EndProcessById(other, self));
    }
    EXPECT_FALSE(other.IsWritingFlash(self));
    EXPECT_EQ(endSignalsReceived, 0);
    ::sigaction(kInstanceEndSignal, &previous, nullptr);
}

}  // namespace
}  // namespace vlm
