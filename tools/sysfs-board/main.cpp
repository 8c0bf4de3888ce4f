// vlm318-sysfs-board SCENARIO MOUNTPOINT: serves the emulated board of a
// scenario file as the part of sysfs the tool reads and writes, so the tool's
// real Linux platform can run against it (scripts/rehearse.sh, docs/rehearsal.md).

#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SysfsBoard.h"
#include "platform/linux/LibPciConfigSpace.h"

namespace {

using vlm::sysfsboard::Caller;
using vlm::sysfsboard::Node;
using vlm::sysfsboard::SysfsBoard;

SysfsBoard& Board() { return *static_cast<SysfsBoard*>(fuse_get_context()->private_data); }

// Every operation of the served tree starts here: the scenario's slow_access.
// The thread waits on the CPU, as a processor stalls on a slow configuration
// read: a sleep would hand the CPU away and, on a loaded machine, cost a
// whole time slice instead of the pause asked for.
SysfsBoard& Slowed() {
    SysfsBoard& board = Board();
    if (board.AccessLatency().count() > 0) {
        const auto until = std::chrono::steady_clock::now() + board.AccessLatency();
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    return board;
}

// The caller's effective capabilities, from its /proc entry (the server runs
// in the caller's PID namespace). An unknown caller has none.
bool HasSysAdmin(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::ostringstream status;
    status << in.rdbuf();
    return vlm::libpci_detail::StatusHasSysAdmin(status.str());
}

Caller CurrentCaller() {
    const fuse_context* context = fuse_get_context();
    return Caller{context->pid, context->uid, HasSysAdmin(context->pid)};
}

// An open file: its node and who opened it (the kernel decides how much of
// `config` a reader sees by the opener's capabilities).
struct OpenFile {
    const Node* node;
    Caller opener;
};

OpenFile& OpenFileOf(fuse_file_info* info) { return *reinterpret_cast<OpenFile*>(info->fh); }

void* Init(fuse_conn_info*, fuse_config* config) {
    // Nothing cached: driver links and root hubs come and go with bind and
    // unbind, and every configuration access must reach the board.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->direct_io = 1;
    return fuse_get_context()->private_data;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
    const Node* node = Slowed().Find(path);
    if (!node) return -ENOENT;
    std::memset(st, 0, sizeof *st);
    st->st_nlink = 1;
    switch (node->kind) {
        case Node::Kind::Folder: st->st_mode = S_IFDIR | node->mode; st->st_nlink = 2; break;
        case Node::Kind::File: st->st_mode = S_IFREG | node->mode; st->st_size = static_cast<off_t>(node->size); break;
        case Node::Kind::Link:
            st->st_mode = S_IFLNK | 0777;
            st->st_size = static_cast<off_t>(node->text().size());
            break;
    }
    return 0;
}

int ReadLink(const char* path, char* buffer, size_t size) {
    const Node* node = Slowed().Find(path);
    if (!node) return -ENOENT;
    if (node->kind != Node::Kind::Link) return -EINVAL;
    if (size == 0) return -EINVAL;
    const std::string target = node->text();
    std::snprintf(buffer, size, "%s", target.c_str());
    return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    const Node* node = Slowed().Find(path);
    if (!node) return -ENOENT;
    if (node->kind != Node::Kind::Folder) return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const std::string& name : Board().List(*node)) fill(buffer, name.c_str(), nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int Open(const char* path, fuse_file_info* info) {
    const Node* node = Slowed().Find(path);
    if (!node) return -ENOENT;
    if (node->kind != Node::Kind::File) return -EISDIR;
    if (node->config && !Board().OpenConfig(*node)) return -ENODEV;
    info->fh = reinterpret_cast<std::uint64_t>(new OpenFile{node, CurrentCaller()});
    info->direct_io = 1;
    return 0;
}

int Release(const char*, fuse_file_info* info) {
    std::unique_ptr<OpenFile> file(&OpenFileOf(info));
    if (file->node->config) Board().ReleaseConfig(*file->node);
    return 0;
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    const OpenFile& file = OpenFileOf(info);
    const Node* node = file.node;
    if (node->config) return Slowed().ReadConfig(*node, buffer, size, offset, file.opener);
    if (!node->text) return -EACCES;
    const std::string text = node->text();
    if (offset < 0 || static_cast<std::size_t>(offset) >= text.size()) return 0;
    const std::size_t count = std::min(size, text.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, text.data() + offset, count);
    return static_cast<int>(count);
}

int Write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    const Node* node = OpenFileOf(info).node;
    const fuse_context* context = fuse_get_context();
    if (node->config) return Slowed().WriteConfig(*node, buffer, size, offset, Caller{context->pid, context->uid});
    // An attribute takes its whole value in one write.
    int result = Slowed().Store(*node, std::string_view(buffer, size), CurrentCaller());
    return result < 0 ? result : static_cast<int>(size);
}

// Writers open attribute files with O_TRUNC; there is nothing to cut.
int Truncate(const char* path, off_t, fuse_file_info*) { return Board().Find(path) ? 0 : -ENOENT; }

void Destroy(void* board) { static_cast<SysfsBoard*>(board)->SaveState(); }

fuse_operations Operations() {
    fuse_operations operations{};
    operations.init = Init;
    operations.getattr = GetAttr;
    operations.readlink = ReadLink;
    operations.readdir = ReadDir;
    operations.open = Open;
    operations.release = Release;
    operations.read = Read;
    operations.write = Write;
    operations.truncate = Truncate;
    operations.destroy = Destroy;
    return operations;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vlm318-sysfs-board SCENARIO MOUNTPOINT\n");
        return 2;
    }
    std::unique_ptr<SysfsBoard> board;
    try {
        board = std::make_unique<SysfsBoard>(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vlm318-sysfs-board: %s\n", error.what());
        return 2;
    }
    // The runner names the journal socket that orders actions among records.
    if (const char* marks = std::getenv("VLM318_BOARD_MARKS_SOCKET"); marks && *marks) board->MarkActionsOn(marks);
    // Foreground, several threads; every user may look (as in sysfs), the
    // kernel checks the modes (unbind and rescan are root's).
    std::vector<std::string> arguments = {argv[0], "-f", "-o",
                                          "allow_other,default_permissions,fsname=vlm318-sysfs-board,subtype=sysfs",
                                          argv[2]};
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    const fuse_operations operations = Operations();
    return fuse_main(static_cast<int>(pointers.size()), pointers.data(), &operations, board.get());
}
