#pragma once

#include <array>
#include <csignal>

#include "ui/posix/SignalPipe.h"

namespace vlm {

// Every signal that would end the process at once and that a user or the
// system sends to stop a program: each is a close request, never an end in the
// middle of programming. SIGHUP comes with a closed terminal or a dropped SSH
// session, SIGQUIT with Ctrl-\.
inline constexpr std::array<int, 4> kCloseSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The close signals as bytes on a pipe (see SignalPipe). Only one object can
// hold them at a time; a second one is created inactive.
class CloseSignalPipe : public SignalPipe {
public:
    CloseSignalPipe() : SignalPipe(kCloseSignals) {}
};

}  // namespace vlm
