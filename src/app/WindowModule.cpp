/*
 * Finds the window part in a folder, checks its owner and mode, loads it and compares its build
 * stamp with the expected one. One open descriptor carries the file from the check to the load, so
 * replacing the name in between has no effect. Each failure returns early with a phrase in problem
 * and a null entry.
 */
#include "app/WindowModule.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/OwnFiles.h"

namespace vlm {

namespace {

// Who may own the part: whoever may already replace the executable, or root.
bool TrustedOwner(uid_t owner, const std::string& executable) {
    // Root and the effective user pass without a look at the executable; if its status cannot be
    // read, another owner is refused.
    if (owner == 0 || owner == ::geteuid()) return true;
    struct stat program {};
    return ::stat(executable.c_str(), &program) == 0 && program.st_uid == owner;
}

std::string CheckFile(int fd, const std::string& executable) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return "cannot read the status of " + std::string(kWindowModuleFile);
    if (!TrustedOwner(info.st_uid, executable))
        return std::string(kWindowModuleFile) + " belongs to another user";
    // Mode 0755 passes, while 0775 has the group write bit and is refused.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::string(kWindowModuleFile) + " may be changed by other users";
    return "";
}

// Closes the file on each return path of the loader. Copying is deleted because two copies would
// close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

LoadedWindowModule LoadWindowModule(const std::string& folder, const std::string& executable,
                                    const std::string& expectedStamp) {
    LoadedWindowModule loaded;
    const std::string path = folder + "/" + kWindowModuleFile;
    std::string openProblem;
    const Descriptor file(OpenRegularFile(path, O_RDONLY, 0, openProblem));
    if (file.Get() < 0) {
        // errno must still be what the failed open left, so no call that may change it belongs
        // before this test.
        if (errno == ENOENT)
            loaded.problem = std::string(kWindowModuleFile) + " is not installed beside the program";
        else if (errno == ELOOP)
            loaded.problem = std::string(kWindowModuleFile) + " is a symbolic link";
        else
            loaded.problem = openProblem;
        return loaded;
    }
    loaded.problem = CheckFile(file.Get(), executable);
    if (!loaded.problem.empty()) return loaded;
    // The file checked is the file loaded: through its descriptor, never
    // its name again.
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(file.Get());
    // Loading runs the library's initialisers, so the checks have to come first. RTLD_NOW makes an
    // unresolved function fail here instead of at its first call.
    void* handle = ::dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        loaded.problem = "cannot load " + std::string(kWindowModuleFile) + (why != nullptr ? std::string(" (") + why + ")" : "");
        return loaded;
    }
    auto entryFunction = reinterpret_cast<VlmWindowModuleFunction>(::dlsym(handle, kWindowModuleEntryName));
    const WindowModuleEntry* entry = entryFunction != nullptr ? entryFunction() : nullptr;
    // The null tests come first because comparing a std::string with a null pointer is undefined.
    if (entry == nullptr || entry->stamp == nullptr || expectedStamp != entry->stamp) {
        // Left loaded: the libraries it brought (Qt) are not made to be unloaded.
        loaded.problem = std::string(kWindowModuleFile) + " belongs to another build of the program";
        return loaded;
    }
    loaded.entry = entry;
    return loaded;
}

}  // namespace vlm
