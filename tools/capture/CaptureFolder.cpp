/*
 * Makes or checks the capture's folder and puts the flash files and the scenario into it; each
 * step returns a one-line problem, or an empty string on success. Open must succeed before Write,
 * because it leaves the folder's descriptor in fd_. Write creates and renames its files relative
 * to that descriptor, and the path then serves just for messages.
 */
#include "CaptureFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "platform/OwnFiles.h"

namespace vlm::capture {

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

std::string Why(int error) { return std::strerror(error); }

// Whether the folder holds any name but "." and ".."; nullopt when it
// cannot be listed.
std::optional<bool> HoldsAnything(int folderFd) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets
    // one of its own and folderFd stays open for the files written later.
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return std::nullopt;
    DIR* listing = ::fdopendir(listFd);
    if (listing == nullptr) {
        ::close(listFd);
        return std::nullopt;
    }
    bool any = false;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") any = true;
    }
    ::closedir(listing);
    return any;
}

std::string FolderProblem(const std::string& folder, const OwnFolder& opened) {
    switch (opened.fault) {
        case OwnFolderFault::None: return {};
        case OwnFolderFault::SymbolicLink: return folder + " is a symbolic link";
        case OwnFolderFault::NotAFolder: return folder + " is not a folder";
        case OwnFolderFault::ForeignOwner: return folder + " belongs to another user";
        case OwnFolderFault::WritableByOthers:
            return folder + " can be written by other users (mode " + ModeText(opened.info.st_mode) + ")";
        case OwnFolderFault::Missing:
        case OwnFolderFault::CannotMake:
        case OwnFolderFault::CannotOpen:
        case OwnFolderFault::CannotSetUp: break;
    }
    return folder + " cannot be made or opened (" + Why(opened.error) + ")";
}

// Under a fresh name, never following a link, then renamed over `name`.
std::string WriteFileInto(int folderFd, const std::string& folder, const std::string& name,
                          std::span<const std::uint8_t> bytes) {
    // For scenario.json and process 812 this gives .scenario.json.new-812. A leftover of that name
    // is unlinked first, since O_EXCL refuses a name that exists.
    const std::string temporary = "." + name + ".new-" + std::to_string(::getpid());
    ::unlinkat(folderFd, temporary.c_str(), 0);
    std::string problem;
    const int fd = OpenRegularFile(folderFd, temporary, O_WRONLY | O_CREAT | O_EXCL, kFileMode, problem);
    if (fd < 0) return folder + "/" + problem;
    // The umask can cut the mode given at creation, so fchmod sets it exactly. The sync comes
    // before the rename, so that the final name doesn't point at data that a crash could still
    // lose.
    bool written = ::fchmod(fd, kFileMode) == 0 && WriteAllBytes(fd, bytes) && ::fsync(fd) == 0;
    const int error = errno;
    // close stands first so that it runs even after a failed write, which would otherwise leak the
    // descriptor.
    written = ::close(fd) == 0 && written;
    if (!written || ::renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
        const int failure = written ? errno : error;
        ::unlinkat(folderFd, temporary.c_str(), 0);
        return folder + "/" + name + " cannot be written (" + Why(failure) + ")";
    }
    return {};
}

}  // namespace

CaptureFolder::~CaptureFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::string CaptureFolder::Open(const std::string& path, bool replace) {
    path_ = path;
    OwnFolder opened = OpenOwnFolder(path, kFolderMode, true, false);
    if (opened.fault != OwnFolderFault::None) return FolderProblem(path, opened);
    // From here the destructor closes the descriptor, also when a check below refuses the folder.
    fd_ = opened.fd;
    const std::optional<bool> holds = HoldsAnything(fd_);
    if (!holds) return path + " cannot be listed";
    if (*holds && !replace)
        return path + " is not empty: name a new or empty folder, or give --force to replace a capture in it";
    return {};
}

std::string CaptureFolder::Write(const CapturedBoard& board) {
    for (const CapturedFlash& flash : board.flashes) {
        if (std::string problem = WriteFileInto(fd_, path_, flash.fileName, flash.bytes); !problem.empty())
            return problem;
    }
    const std::string text = board.scenario.dump(2) + "\n";
    std::string problem = WriteFileInto(fd_, path_, kScenarioFileName,
                                        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The renames changed the folder itself, so it needs a sync of its own for the new names to
    // survive a power loss.
    if (problem.empty()) ::fsync(fd_);
    return problem;
}

}  // namespace vlm::capture
