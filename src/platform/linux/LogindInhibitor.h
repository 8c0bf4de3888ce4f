#pragma once

#include <mutex>
#include <string>

#include "platform/ShutdownInhibitor.h"

namespace vlm {

inline constexpr const char* kInhibitWhat = "shutdown:sleep:idle:handle-lid-switch";
inline constexpr const char* kInhibitWho = "VLM318FWUpdate";
inline constexpr const char* kInhibitWhy = "Updating USB controller firmware";
inline constexpr const char* kInhibitMode = "block";

// A systemd-logind "block" inhibitor, asked for over D-Bus (sd-bus). The lid
// switch is named too: logind lets it pass the other locks by default. The
// lock is the file descriptor logind hands out; closing it releases it.
class LogindInhibitor final : public ShutdownInhibitor {
public:
    // busAddress empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured).
    explicit LogindInhibitor(std::string busAddress = {});
    ~LogindInhibitor() override;
    LogindInhibitor(const LogindInhibitor&) = delete;
    LogindInhibitor& operator=(const LogindInhibitor&) = delete;

    bool Take(std::string& whyNot) override;
    void Release() override;

private:
    std::string busAddress_;
    std::mutex mutex_;
    int lockFd_ = -1;
};

}  // namespace vlm
