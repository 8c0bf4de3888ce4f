/*
 * Runs one command to its end with posix_spawn and returns its exit code, or -1 when argv is
 * empty, the child could not be started or waited for, or a signal ended it. The child gets this
 * process's environment, but its signal state comes from CleanSignalAttributes.
 */
#include "platform/linux/PosixCommandRunner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace vlm {

namespace {

// Spawn attributes that give the child default dispositions and an empty mask.
class CleanSignalAttributes {
public:
    CleanSignalAttributes() {
        ok_ = posix_spawnattr_init(&attributes_) == 0;
        if (!ok_) return;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        // The flags put the other two settings to work: without them posix_spawn ignores the
        // stored mask and default set.
        ok_ = posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
              posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
              posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~CleanSignalAttributes() { posix_spawnattr_destroy(&attributes_); }
    CleanSignalAttributes(const CleanSignalAttributes&) = delete;
    CleanSignalAttributes& operator=(const CleanSignalAttributes&) = delete;

    bool Ok() const { return ok_; }
    const posix_spawnattr_t* Get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    bool ok_ = false;
};

}  // namespace

int PosixCommandRunner::Run(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    // posix_spawn wants char* but does not change the strings; the pointers stay valid because
    // argv outlives the call.
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    CleanSignalAttributes attributes;
    if (!attributes.Ok()) return -1;
    pid_t child = 0;
    if (posix_spawn(&child, arguments[0], nullptr, attributes.Get(), arguments.data(), environ) != 0) return -1;
    int status = 0;
    // A handled signal can interrupt the wait; giving up then would lose the exit code and leave
    // the child unreaped.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vlm
