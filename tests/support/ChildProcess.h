#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vlm::test {

// A program started for a test that the test talks to while it runs: its
// standard output is read as it comes, signals are sent to it, its output
// can be closed early (as `| head -1` does). Standard input is an open pipe
// that nothing is written to, so a question waits for an answer. Standard
// error is collected. The process is ended (SIGKILL) and reaped if the
// object goes before Wait.
class ChildProcess {
public:
    ChildProcess(const std::string& path, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extraEnvironment);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // Reads standard output until it holds the text; false when the output
    // ends first or the safety limit passes (a hung program).
    bool WaitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
    // The reader goes away: later writes of the program fail (EPIPE).
    void CloseOutput();
    void Signal(int signalNumber);

    struct Ending {
        bool exited = false;   // ended through exit, not by a signal
        int exitCode = -1;     // when exited
        int signal = 0;        // when ended by a signal
    };
    // Waits for the end (closing standard input first), reading what is left.
    Ending Wait();

    const std::string& Output() const { return out_; }
    const std::string& Errors() const { return err_; }

private:
    // One poll of both pipes; false when both have ended.
    bool ReadSome(int timeoutMs);

    pid_t pid_ = -1;
    int inFd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    bool waited_ = false;
};

}  // namespace vlm::test
