#pragma once

#include <string>

namespace vlm {

// Keeps the machine from shutting down, rebooting or sleeping while held, so a
// flash is never cut off in the middle of being written.
class ShutdownInhibitor {
public:
    virtual ~ShutdownInhibitor() = default;
    // true when the block is held now; otherwise whyNot says why not.
    virtual bool Take(std::string& whyNot) = 0;
    // Lets the machine shut down again; nothing when not held.
    virtual void Release() = 0;
};

}  // namespace vlm
