/*
 * Asks the terminal driver for the window size and returns its columns.
 */
#include "ui/posix/TerminalSize.h"

#include <sys/ioctl.h>

namespace vlm {

std::size_t TerminalColumns(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace vlm
