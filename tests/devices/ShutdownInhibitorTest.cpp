// No shutdown, reboot or sleep while a flash is written: the inhibitor is held
// from the first writer mark to the last, through logind's "block" lock, and
// writing goes on with one log line where logind is absent. The logind tests
// run against a private D-Bus with python3-dbusmock's logind template.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Fakes.h"
#include "app/Platform.h"
#include "support/SpawnArguments.h"
#include "support/TempDir.h"
#include "devices/ProgramInstances.h"
#include "diag/EventLog.h"
#include "platform/linux/LogindInhibitor.h"

namespace vlm {
namespace {

// Refused takes are counted too, so a test can see how often the marks asked and not just how
// often they got the lock.
class FakeInhibitor final : public ShutdownInhibitor {
public:
    bool available = true;
    int takes = 0;
    int releases = 0;
    bool held = false;
    bool Take(std::string& whyNot) override {
        ++takes;
        if (!available) {
            whyNot = "logind is absent";
            return false;
        }
        held = true;
        return true;
    }
    void Release() override {
        ++releases;
        held = false;
    }
};

// Sets the process's inhibitor for one test and takes it away after.
class InhibitorInUse {
public:
    // The inhibitor and the log are set for the whole process, as plain pointers. Declare this
    // object after both of them: it is then destroyed first, and no later mark can reach an object
    // that is gone.
    InhibitorInUse(ShutdownInhibitor* inhibitor, EventLogChannel* log) {
        FlashWriterMark::InhibitShutdownWith(inhibitor, log);
    }
    ~InhibitorInUse() { FlashWriterMark::InhibitShutdownWith(nullptr, nullptr); }
};

struct LoggedChannel {
    // The log owns just the forwarding sink, while this shared one stays with the test so that its
    // texts can be read. It is declared first because the initializer of log uses it.
    std::shared_ptr<InMemoryEventSink> sink = std::make_shared<InMemoryEventSink>();
    EventLogChannel log{std::make_unique<test::ForwardingSink>(sink)};
    LoggedChannel() { log.OpenEventSource(); }
};

TEST(ShutdownInhibition, HeldFromTheFirstWriterMarkToTheLast) {
    test::FakeSystemServices services;
    FakeInhibitor inhibitor;
    LoggedChannel channel;
    InhibitorInUse inUse(&inhibitor, &channel.log);
    EXPECT_FALSE(inhibitor.held);
    {
        FlashWriterMark outer(services);
        EXPECT_TRUE(inhibitor.held);
        {
            FlashWriterMark inner(services);
            EXPECT_TRUE(inhibitor.held);
        }
        EXPECT_TRUE(inhibitor.held);
    }
    EXPECT_FALSE(inhibitor.held);
    // Two nested marks make one take and one release: only the outermost mark deals with the
    // inhibitor.
    EXPECT_EQ(inhibitor.takes, 1);
    EXPECT_EQ(inhibitor.releases, 1);
    // A lock that was obtained is not logged.
    EXPECT_TRUE(channel.sink->Texts().empty());
}

TEST(ShutdownInhibition, WithoutLogindWritingGoesOnWithOneLogLine) {
    test::FakeSystemServices services;
    FakeInhibitor inhibitor;
    inhibitor.available = false;
    LoggedChannel channel;
    InhibitorInUse inUse(&inhibitor, &channel.log);
    // The marks follow one another instead of nesting, as when two hosts are written in turn, so
    // each is an outermost mark.
    for (int host = 0; host < 2; ++host) {
        FlashWriterMark writing(services);
        // The writer mark is set although the inhibitor was refused: protection from other
        // instances does not depend on logind.
        EXPECT_EQ(services.writeNesting, 1);
    }
    // The second mark asks again, since logind could have come up meanwhile, but it does not
    // repeat the log line.
    EXPECT_EQ(inhibitor.takes, 2);
    auto texts = channel.sink->Texts();
    // Must be an ASSERT, because texts[0] is read next.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("without a shutdown and sleep inhibitor: logind is absent"), std::string::npos)
        << texts[0];
}

// ---- logind on a private bus ----

// A child process with its standard output read through a pipe.
class Daemon {
public:
    Daemon(std::vector<std::string> argv, std::vector<std::string> environment) {
        int out[2];
        // With O_CLOEXEC the child inherits neither end of the pipe. It gets just the copy that
        // dup2 makes as descriptor 1, which does not carry the flag.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // argv[0] has to be a path, since posix_spawn does not search PATH. at() throws on an
        // empty list.
        const test::SpawnArguments spawnArguments(argv.at(0), {argv.begin() + 1, argv.end()}, environment);
        if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, spawnArguments.Argv(), spawnArguments.Envp()) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its write end. Otherwise the pipe would stay open after the
        // child's death, and FirstLine would sit out its timeout instead of seeing the end of the
        // stream.
        close(out[1]);
        out_ = out[0];
    }
    ~Daemon() {
        if (pid_ > 0) {
            // SIGTERM asks the daemon to stop, and waitpid then blocks until it has, so no daemon
            // outlives its test.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    bool started() const { return pid_ > 0; }
    // The first line it prints (a bus address); empty when it prints none.
    std::string FirstLine() {
        std::string line;
        char c;
        // The 30 seconds below apply to each byte. Reading one byte at a time takes nothing beyond
        // the newline, and a timeout or the end of the stream returns what has come so far.
        pollfd ready{out_, POLLIN, 0};
        while (poll(&ready, 1, 30000) > 0 && read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }

private:
    pid_t pid_ = 0;
    int out_ = -1;
};

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

Bus Connect(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    // Owned from here on, so the failing return below frees the connection too.
    Bus owned(bus);
    // As a bus client the connection says Hello when it starts, which a message bus demands before
    // it accepts other calls.
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
        return nullptr;
    return owned;
}

bool HasOwner(sd_bus* bus, const char* name) {
    sd_bus_message* reply = nullptr;
    int has = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", name);
    if (r >= 0) sd_bus_message_read(reply, "b", &has);
    // reply is still null when the call failed, and unref accepts that.
    sd_bus_message_unref(reply);
    return r >= 0 && has != 0;
}

// Waits, woken by the bus's own signal, until the name has an owner; false
// after half a minute without one.
bool WaitForName(sd_bus* bus, const char* name) {
    std::string match = std::string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                        name + "'";
    // The match is added before the first HasOwner call. A name that gets its owner between the
    // two still leaves a signal that ends the wait.
    if (sd_bus_add_match(bus, nullptr, match.c_str(), nullptr, nullptr) < 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!HasOwner(bus, name)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Clears the queue of received messages. Their content is not used, as HasOwner asks the
        // bus again each time.
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        // The time is in microseconds: after a second at most the name is asked for again, signal
        // or not.
        sd_bus_wait(bus, 1000000);
    }
    return true;
}

using Inhibitor = std::tuple<std::string, std::string, std::string, std::string>;

std::vector<Inhibitor> ListInhibitors(sd_bus* bus) {
    std::vector<Inhibitor> list;
    sd_bus_message* reply = nullptr;
    // A failed call gives the same empty list as a logind without inhibitors.
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "ListInhibitors", nullptr, &reply, "") < 0)
        return list;
    // Each entry has four strings and two numbers. uid and pid are read because the signature must
    // be matched in full, and are then dropped.
    sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
    const char *what, *who, *why, *mode;
    std::uint32_t uid, pid;
    // The strings point into reply, so they are copied into the list before reply is released. The
    // read gives 0 at the end of the array.
    while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
        list.emplace_back(what, who, why, mode);
    sd_bus_message_unref(reply);
    return list;
}

// true once logind lists no inhibitor; false after a minute of asking (only
// a lock that is never dropped takes that long, even on a loaded machine).
bool InhibitorsDropped(sd_bus* bus) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ListInhibitors(bus).empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // At most 20 ms between two questions, since no signal of logind is awaited here.
        sd_bus_wait(bus, 20000);
    }
    return true;
}

class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
        // --nofork keeps the daemon in the process whose pid Daemon holds, so the destructor
        // reaches it. --print-address=1 writes the address to standard output, where FirstLine
        // reads it.
        daemon = std::make_unique<Daemon>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
            std::vector<std::string>{});
        address = daemon->FirstLine();
        ASSERT_FALSE(address.empty());
        bus = Connect(address);
        ASSERT_TRUE(bus);
    }
    void StartLogind() {
        if (system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3-dbusmock is not installed";
        logind = std::make_unique<Daemon>(
            std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"},
            std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address});
        // A started process is not enough: calls fail until the mock has claimed the name on the
        // bus.
        ASSERT_TRUE(WaitForName(bus.get(), "org.freedesktop.login1"));
    }

    // Destroyed in reverse order: the connection of the test closes first, then the mock ends, and
    // the bus daemon goes last.
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<Daemon> logind;
    std::string address;
    Bus bus;
};

TEST_F(PrivateBus, TheBlockIsTakenWhileWritingAndReleasedAfterwards) {
    StartLogind();
    // A skip or an ASSERT inside StartLogind returns from that function alone, so the test has to
    // stop itself.
    if (HasFatalFailure() || IsSkipped()) return;
    LogindInhibitor inhibitor(address);
    test::FakeSystemServices services;
    LoggedChannel channel;
    InhibitorInUse inUse(&inhibitor, &channel.log);
    EXPECT_TRUE(ListInhibitors(bus.get()).empty());
    {
        FlashWriterMark writing(services);
        EXPECT_EQ(ListInhibitors(bus.get()),
                  (std::vector<Inhibitor>{{"shutdown:sleep:idle:handle-lid-switch", "VLM318FWUpdate",
                                           "Updating USB controller firmware", "block"}}));
    }
    // logind drops a lock when it sees the descriptor closed, in its own time.
    EXPECT_TRUE(InhibitorsDropped(bus.get()));
    EXPECT_TRUE(channel.sink->Texts().empty());
}

TEST_F(PrivateBus, WithoutLogindTheInhibitorSaysWhyAndTheMarkWritesOneLine) {
    LogindInhibitor inhibitor(address);
    std::string whyNot;
    // Here the bus answers but nobody owns logind's name, so the reason speaks of logind. With no
    // bus at all, as in the test below, it speaks of the bus.
    EXPECT_FALSE(inhibitor.Take(whyNot));
    EXPECT_NE(whyNot.find("logind"), std::string::npos) << whyNot;

    test::FakeSystemServices services;
    LoggedChannel channel;
    InhibitorInUse inUse(&inhibitor, &channel.log);
    { FlashWriterMark writing(services); }
    { FlashWriterMark writing(services); }
    EXPECT_EQ(channel.sink->Texts().size(), 1u);
}

TEST(LogindInhibitor, NoBusAtAllIsSaidToo) {
    LogindInhibitor inhibitor("unix:path=/nonexistent/bus/socket");
    std::string whyNot;
    EXPECT_FALSE(inhibitor.Take(whyNot));
    EXPECT_NE(whyNot.find("no system bus"), std::string::npos) << whyNot;
}

}  // namespace
}  // namespace vlm

namespace vlm {
namespace {

TEST(EmulatedShutdownInhibition, TakenOnlyWhenTheScenarioAsks) {
    test::TempDir dir;
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        nlohmann::json scenario = {{"controllers", nlohmann::json::array()}};
        // When not asked for, the key is left out instead of set to false, so that case checks the
        // default.
        if (asked) scenario["inhibit_shutdown"] = true;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the platform is made from it.
        std::ofstream(dir / "board.json") << scenario.dump();
        auto platform = MakeEmulatedPlatform((dir / "board.json").string(), std::make_shared<ManualClock>(),
                                             std::make_unique<InMemoryEventSink>());
        EXPECT_EQ(platform->inhibitor != nullptr, asked);
    }
}

}  // namespace
}  // namespace vlm
