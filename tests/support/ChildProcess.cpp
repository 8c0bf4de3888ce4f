/*
 * Runs a program with its three standard streams on pipes and collects what it writes. The
 * constructor spawns it, and ReadSome then moves bytes from the pipes into out_ and err_;
 * WaitForOutput and Wait both drive it in steps of at most 100 ms. A descriptor of -1 means that
 * end is closed, and a pid_ of -1 that nothing was started. Once waited_ is set the process is
 * reaped, and Signal and the destructor leave its pid alone.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "support/SpawnArguments.h"

namespace vlm::test {

namespace {

// Resetting to -1 makes a second close harmless and lets poll skip the entry.
void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& extraEnvironment) {
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the program; the copies made by dup2 at 0,
    // 1 and 2 lack the flag and stay open. Otherwise the program would hold the write end of its
    // own standard input and never see it end.
    if (pipe2(inPipe, O_CLOEXEC) != 0) return;
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        close(inPipe[0]);
        close(inPipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    const SpawnArguments spawnArguments(path, arguments, extraEnvironment);

    // The test may itself ignore or block signals; the program starts with
    // the default dispositions a shell would give it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, path.c_str(), &actions, &attributes, spawnArguments.Argv(), spawnArguments.Envp());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its copies of the program's ends. While it held a write end, read would
    // never report the end of that stream.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    inFd_ = inPipe[1];
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    if (spawned == 0) {
        pid_ = pid;
    } else {
        CloseFd(inFd_);
        CloseFd(outFd_);
        CloseFd(errFd_);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !waited_) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    CloseFd(inFd_);
    CloseFd(outFd_);
    CloseFd(errFd_);
}

bool ChildProcess::ReadSome(int timeoutMs) {
    // A closed stream has fd -1, which poll ignores, so the other one is still served.
    std::array<pollfd, 2> fds{pollfd{outFd_, POLLIN, 0}, pollfd{errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) return false;
    const int ready = poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0) return errno == EINTR;
    std::array<int*, 2> owners{&outFd_, &errFd_};
    std::array<std::string*, 2> sinks{&out_, &err_};
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // A hang-up without data also sets revents; the read then returns 0 and the stream is
        // closed.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        std::array<char, 4096> buffer;
        const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
        if (n > 0) {
            sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            CloseFd(*owners[i]);
        }
    }
    return outFd_ >= 0 || errFd_ >= 0;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The search comes before the end check, so text in the last bytes read still counts.
    while (out_.find(text) == std::string::npos) {
        if (outFd_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
        ReadSome(100);
    }
    return true;
}

void ChildProcess::CloseOutput() { CloseFd(outFd_); }

void ChildProcess::Signal(int signalNumber) {
    if (pid_ > 0 && !waited_) kill(pid_, signalNumber);
}

ChildProcess::Ending ChildProcess::Wait() {
    Ending ending;
    if (pid_ <= 0) return ending;
    CloseFd(inFd_);
    // A program that does not end is killed, so a fault cannot hang the suite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Both pipes are drained before waitpid, since a program blocked on a full pipe could not
    // exit.
    while (ReadSome(100)) {
        if (std::chrono::steady_clock::now() >= deadline) kill(pid_, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    // After exit(3) the result is exited with code 3; after SIGKILL exitCode stays -1 and signal
    // is 9.
    if (WIFEXITED(status)) {
        ending.exited = true;
        ending.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        ending.signal = WTERMSIG(status);
    }
    return ending;
}

}  // namespace vlm::test
