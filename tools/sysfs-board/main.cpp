// vlm318-sysfs-board SCENARIO MOUNTPOINT: serves the emulated board of a
// scenario file as the part of sysfs the tool reads and writes, so the tool's
// real Linux platform can run against it (scripts/rehearse.sh, docs/rehearsal.md).

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

#include "ServedTree.h"
#include "SysfsBoard.h"
#include "platform/linux/LibPciConfigSpace.h"

namespace {

using vlm::sysfsboard::Caller;
using vlm::sysfsboard::Node;
using vlm::sysfsboard::ServedTree;
using vlm::sysfsboard::SysfsBoard;

// Served through the kernel's inode interface rather than by path: a node's
// inode number is its address (the tree lives as long as the mount), and
// each answer says how long the kernel may keep it (ServedTree).
struct Server {
    explicit Server(SysfsBoard& served) : board(served), tree(served), root(*served.Find("/")) {}
    SysfsBoard& board;
    const ServedTree tree;
    const Node& root;
};

// For what never changes during the mount: a year.
constexpr double kLastingSeconds = 365.0 * 24 * 3600;

Server& ServerOf(fuse_req_t request) { return *static_cast<Server*>(fuse_req_userdata(request)); }

// Every operation of the served tree starts here: the scenario's slow_access.
// The thread waits on the CPU, as a processor stalls on a slow configuration
// read: a sleep would hand the CPU away and, on a loaded machine, cost a
// whole time slice instead of the pause asked for.
Server& Slowed(fuse_req_t request) {
    Server& server = ServerOf(request);
    if (server.board.AccessLatency().count() > 0) {
        const auto until = std::chrono::steady_clock::now() + server.board.AccessLatency();
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    return server;
}

const Node& NodeOf(fuse_req_t request, fuse_ino_t inode) {
    if (inode == FUSE_ROOT_ID) return ServerOf(request).root;
    return *reinterpret_cast<const Node*>(inode);
}

fuse_ino_t InodeOf(fuse_req_t request, const Node& node) {
    return &node == &ServerOf(request).root ? FUSE_ROOT_ID : reinterpret_cast<fuse_ino_t>(&node);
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

Caller CurrentCaller(fuse_req_t request) {
    const fuse_ctx* context = fuse_req_ctx(request);
    return Caller{context->pid, context->uid, HasSysAdmin(context->pid)};
}

// An open file: its node and who opened it (the kernel decides how much of
// `config` a reader sees by the opener's capabilities).
struct OpenFile {
    const Node* node;
    Caller opener;
};

OpenFile& OpenFileOf(fuse_file_info* info) { return *reinterpret_cast<OpenFile*>(info->fh); }

struct stat Attributes(fuse_req_t request, const Node& node) {
    struct stat st{};
    st.st_ino = InodeOf(request, node);
    st.st_nlink = 1;
    switch (node.kind) {
        case Node::Kind::Folder: st.st_mode = S_IFDIR | node.mode; st.st_nlink = 2; break;
        case Node::Kind::File: st.st_mode = S_IFREG | node.mode; st.st_size = static_cast<off_t>(node.size); break;
        case Node::Kind::Link:
            st.st_mode = S_IFLNK | 0777;
            st.st_size = static_cast<off_t>(node.text().size());
            break;
    }
    return st;
}

double Timeout(const ServedTree::Answer& answer) { return answer.lasting ? kLastingSeconds : 0.0; }

// The node of a request, while it is visible.
const Node* Visible(fuse_req_t request, fuse_ino_t inode) {
    return ServerOf(request).tree.Look(NodeOf(request, inode)).node;
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    const ServedTree::Answer answer = Slowed(request).tree.Lookup(NodeOf(request, parent), name);
    fuse_entry_param entry{};
    entry.entry_timeout = Timeout(answer);
    // Absent now (an unbound function's driver link): asked again at the
    // next walk. Absent for good: inode 0 below lets the kernel keep the name
    // as absent.
    if (!answer.node && !answer.lasting) return void(fuse_reply_err(request, ENOENT));
    if (answer.node) {
        entry.ino = InodeOf(request, *answer.node);
        entry.attr = Attributes(request, *answer.node);
        entry.attr_timeout = Timeout(answer);
    }
    fuse_reply_entry(request, &entry);
}

void GetAttr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    const ServedTree::Answer answer = Slowed(request).tree.Look(NodeOf(request, inode));
    if (!answer.node) return void(fuse_reply_err(request, ENOENT));
    const struct stat st = Attributes(request, *answer.node);
    fuse_reply_attr(request, &st, Timeout(answer));
}

// Writers open attribute files with O_TRUNC; there is nothing to cut. Any
// other change of attributes is not supported, as in sysfs.
void SetAttr(fuse_req_t request, fuse_ino_t inode, struct stat*, int changes, fuse_file_info*) {
    const ServedTree::Answer answer = ServerOf(request).tree.Look(NodeOf(request, inode));
    if (!answer.node) return void(fuse_reply_err(request, ENOENT));
    if (changes & ~(FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_CTIME)) return void(fuse_reply_err(request, ENOSYS));
    const struct stat st = Attributes(request, *answer.node);
    fuse_reply_attr(request, &st, Timeout(answer));
}

void ReadLink(fuse_req_t request, fuse_ino_t inode) {
    Slowed(request);
    const Node* node = Visible(request, inode);
    if (!node) return void(fuse_reply_err(request, ENOENT));
    if (node->kind != Node::Kind::Link) return void(fuse_reply_err(request, EINVAL));
    fuse_reply_readlink(request, node->text().c_str());
}

// A folder's names as they are when it is opened, "." and ".." first.
struct FolderListing {
    std::vector<std::string> names;
    std::vector<const Node*> nodes;
};

void OpenDir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    Server& server = Slowed(request);
    const Node* node = Visible(request, inode);
    if (!node) return void(fuse_reply_err(request, ENOENT));
    if (node->kind != Node::Kind::Folder) return void(fuse_reply_err(request, ENOTDIR));
    auto listing = std::make_unique<FolderListing>();
    listing->names = {".", ".."};
    listing->nodes = {node, node};
    for (std::string& name : server.board.List(*node)) {
        listing->nodes.push_back(node->children.at(name).get());
        listing->names.push_back(std::move(name));
    }
    info->fh = reinterpret_cast<std::uint64_t>(listing.get());
    if (fuse_reply_open(request, info) == 0) listing.release();
}

void ReadDir(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
    const FolderListing& listing = *reinterpret_cast<const FolderListing*>(info->fh);
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (std::size_t i = static_cast<std::size_t>(std::max<off_t>(offset, 0)); i < listing.names.size(); ++i) {
        const struct stat st = Attributes(request, *listing.nodes[i]);
        const std::size_t entry = fuse_add_direntry(request, buffer.data() + used, size - used,
                                                    listing.names[i].c_str(), &st, static_cast<off_t>(i + 1));
        if (entry > size - used) break;
        used += entry;
    }
    fuse_reply_buf(request, buffer.data(), used);
}

void ReleaseDir(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    std::unique_ptr<FolderListing> listing(reinterpret_cast<FolderListing*>(info->fh));
    fuse_reply_err(request, 0);
}

void ReleaseFile(Server& server, fuse_file_info* info) {
    std::unique_ptr<OpenFile> file(&OpenFileOf(info));
    if (file->node->config) server.board.ReleaseConfig(*file->node);
}

void Open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    Server& server = Slowed(request);
    const Node* node = Visible(request, inode);
    if (!node) return void(fuse_reply_err(request, ENOENT));
    if (node->kind != Node::Kind::File) return void(fuse_reply_err(request, EISDIR));
    if (node->config && !server.board.OpenConfig(*node)) return void(fuse_reply_err(request, ENODEV));
    info->fh = reinterpret_cast<std::uint64_t>(new OpenFile{node, CurrentCaller(request)});
    info->direct_io = 1;
    // An open the caller gave up meanwhile is never released by the kernel.
    if (fuse_reply_open(request, info) != 0) ReleaseFile(server, info);
}

void Release(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    ReleaseFile(ServerOf(request), info);
    fuse_reply_err(request, 0);
}

void Read(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
    const OpenFile& file = OpenFileOf(info);
    const Node& node = *file.node;
    if (node.config) {
        // No read reaches past a configuration space.
        char buffer[vlm::sysfsboard::kPciExpressConfigBytes];
        const int count =
            Slowed(request).board.ReadConfig(node, buffer, std::min(size, sizeof buffer), offset, file.opener);
        if (count < 0) return void(fuse_reply_err(request, -count));
        return void(fuse_reply_buf(request, buffer, static_cast<std::size_t>(count)));
    }
    if (!node.text) return void(fuse_reply_err(request, EACCES));
    const std::string text = node.text();
    if (offset < 0 || static_cast<std::size_t>(offset) >= text.size()) return void(fuse_reply_buf(request, nullptr, 0));
    const std::size_t count = std::min(size, text.size() - static_cast<std::size_t>(offset));
    fuse_reply_buf(request, text.data() + offset, count);
}

void Write(fuse_req_t request, fuse_ino_t, const char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    const Node& node = *OpenFileOf(info).node;
    Server& server = Slowed(request);
    const fuse_ctx* context = fuse_req_ctx(request);
    // An attribute takes its whole value in one write.
    const int result = node.config
                           ? server.board.WriteConfig(node, buffer, size, offset, Caller{context->pid, context->uid})
                           : server.board.Store(node, std::string_view(buffer, size), CurrentCaller(request));
    if (result < 0) return void(fuse_reply_err(request, -result));
    fuse_reply_write(request, node.config ? static_cast<std::size_t>(result) : size);
}

void Destroy(void* server) { static_cast<Server*>(server)->board.SaveState(); }

fuse_lowlevel_ops Operations() {
    fuse_lowlevel_ops operations{};
    operations.destroy = Destroy;
    operations.lookup = Lookup;
    operations.getattr = GetAttr;
    operations.setattr = SetAttr;
    operations.readlink = ReadLink;
    operations.opendir = OpenDir;
    operations.readdir = ReadDir;
    operations.releasedir = ReleaseDir;
    operations.open = Open;
    operations.release = Release;
    operations.read = Read;
    operations.write = Write;
    return operations;
}

// Mounts, serves until a signal ends it (the runner's SIGTERM) or the mount
// goes away, unmounts, then writes the state report (Destroy).
int Serve(Server& server, const char* program, const char* mountPoint) {
    // Every user may look (as in sysfs), the kernel checks the modes
    // (unbind and rescan are root's).
    std::vector<std::string> arguments = {program, "-o",
                                          "allow_other,default_permissions,fsname=vlm318-sysfs-board,subtype=sysfs"};
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());
    const fuse_lowlevel_ops operations = Operations();
    fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, &server);
    if (session == nullptr) return 1;
    int result = 1;
    if (fuse_set_signal_handlers(session) == 0) {
        if (fuse_session_mount(session, mountPoint) == 0) {
            // Several threads: a power cut's or an action mark's wait does not hold the others.
            fuse_loop_config loop{};
            loop.clone_fd = 0;
            loop.max_idle_threads = 10;
            result = fuse_session_loop_mt(session, &loop) < 0 ? 1 : 0;
            fuse_session_unmount(session);
        }
        fuse_remove_signal_handlers(session);
    }
    fuse_session_destroy(session);
    return result;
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
    Server server(*board);
    return Serve(server, argv[0], argv[2]);
}
