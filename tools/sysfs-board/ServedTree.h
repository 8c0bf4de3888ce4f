#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "SysfsBoard.h"

namespace vlm::sysfsboard {

// What the kernel may keep of the served tree between requests. The tree is
// built once and only the visibility of some nodes changes (driver links and
// root hubs with bind and unbind, a block device's link with its function).
// So a node that is always there, under folders that are always there, keeps
// its place and its attributes for the whole mount: the kernel may cache its
// entry and attributes, and a path walk through the fixed part of the tree
// (the bus scan's thousands of absent addresses among them) needs no round
// trip. A name the tree never has can be cached as absent. What comes and
// goes is asked anew at every walk. File contents are never cached: every
// read and write of `config` reaches the board.
class ServedTree {
public:
    explicit ServedTree(const SysfsBoard& board);

    struct Answer {
        const Node* node = nullptr;  // null: not there (now)
        bool lasting = false;        // the answer holds for the whole mount
    };

    // The child `name` of `folder`.
    Answer Lookup(const Node& folder, std::string_view name) const;
    // `node` itself: visible now, and whether that lasts.
    Answer Look(const Node& node) const;

private:
    struct Place {
        std::string path;  // from the mount point, for the board's own visibility check
        bool lasting = false;
    };
    void Index(const Node& node, const std::string& path, bool lasting);

    const SysfsBoard& board_;
    std::unordered_map<const Node*, Place> places_;
};

}  // namespace vlm::sysfsboard
