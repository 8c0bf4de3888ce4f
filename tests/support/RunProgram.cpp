/*
 * Runs a child program to its end and collects its exit status and both output streams. Each
 * stream has its own pipe; the parent reads the two together until both are closed and only then
 * waits for the exit status. A failure before the child starts returns a result whose exit code is
 * still -1 and whose texts are empty.
 */
#include "support/RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "support/SpawnArguments.h"

namespace vlm::test {

namespace {

// Reads both pipes until they close, so neither can fill up and block the child.
void Drain(int outFd, int errFd, std::string& out, std::string& err) {
    std::array<pollfd, 2> fds{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out, &err};
    int open = 2;
    while (open > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            std::array<char, 4096> buffer;
            const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A read of 0 is end of file; an error other than EINTR ends this pipe in the same
                // way.
                close(fds[i].fd);
                // poll ignores negative descriptors, so the closed pipe can stay in the array
                // without waking the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments) {
    return RunProgram(path, arguments, {});
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& extraEnvironment) {
    ProgramResult result;
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe ends are close-on-exec, but the copies dup2 makes on 1 and 2 are not, so the child
    // keeps just those.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    const SpawnArguments spawnArguments(path, arguments, extraEnvironment);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, spawnArguments.Argv(), spawnArguments.Envp());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must be closed before Drain: while one is open, read never reports
    // end of file and the loop would not end.
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }
    Drain(outPipe[0], errPipe[0], result.out, result.err);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status, so the result keeps -1.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

}  // namespace vlm::test
