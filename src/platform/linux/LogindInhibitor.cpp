/*
 * Asks logind over D-Bus for an inhibitor lock and keeps the descriptor it answers with. Take
 * opens a bus connection of its own, calls Inhibit, copies the descriptor out of the reply and
 * drops reply and connection on return, so the copy in lockFd_ is all that outlives the call.
 * Release closes that copy, and the destructor goes through Release. Both hold mutex_, which
 * guards lockFd_; -1 there means no lock is held.
 */
#include "platform/linux/LogindInhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vlm {

namespace {

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

std::string ErrorText(int negativeErrno) { return std::strerror(-negativeErrno); }

// bus takes over the connection before a result is checked, so a failure half way still frees it.
// The result is negative on failure, as in sd-bus.
int OpenBus(const std::string& address, Bus& bus) {
    sd_bus* raw = nullptr;
    if (address.empty()) {
        int r = sd_bus_open_system(&raw);
        bus.reset(raw);
        return r;
    }
    int r = sd_bus_new(&raw);
    bus.reset(raw);
    if (r < 0) return r;
    if ((r = sd_bus_set_address(raw, address.c_str())) < 0) return r;
    // Makes sd_bus_start send the Hello a message bus expects first; without it the address would
    // be used as a direct peer connection.
    if ((r = sd_bus_set_bus_client(raw, 1)) < 0) return r;
    return sd_bus_start(raw);
}

}  // namespace

LogindInhibitor::LogindInhibitor(std::string busAddress) : busAddress_(std::move(busAddress)) {}

LogindInhibitor::~LogindInhibitor() { Release(); }

bool LogindInhibitor::Take(std::string& whyNot) {
    std::lock_guard lock(mutex_);
    // Takes do not nest: one Release undoes them all.
    if (lockFd_ >= 0) return true;
    Bus bus;
    int r = OpenBus(busAddress_, bus);
    if (r < 0) {
        whyNot = "no system bus (" + ErrorText(r) + ")";
        return false;
    }
    sd_bus_error error{nullptr, nullptr, 0};  // SD_BUS_ERROR_NULL is a C compound literal
    sd_bus_message* rawReply = nullptr;
    r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &error, &rawReply, "ssss", kInhibitWhat,
                           kInhibitWho, kInhibitWhy, kInhibitMode);
    Message reply(rawReply);
    if (r < 0) {
        // The temporary from ErrorText lives until the whole expression ends, so its c_str() is
        // still valid while the text is joined.
        whyNot = std::string("logind refused or is absent (") + (error.message ? error.message : ErrorText(r).c_str()) +
                 ")";
        sd_bus_error_free(&error);
        return false;
    }
    sd_bus_error_free(&error);
    int fd = -1;
    r = sd_bus_message_read(reply.get(), "h", &fd);
    if (r < 0 || fd < 0) {
        whyNot = "logind answered without a lock";
        return false;
    }
    // The message owns its descriptor: the lock is kept in a copy of it.
    lockFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (lockFd_ < 0) {
        whyNot = "the lock could not be kept (" + ErrorText(-errno) + ")";
        return false;
    }
    return true;
}

void LogindInhibitor::Release() {
    std::lock_guard lock(mutex_);
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
}

}  // namespace vlm
