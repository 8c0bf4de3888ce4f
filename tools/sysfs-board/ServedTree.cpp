/*
 * Walks the board's tree once, noting each node's path and whether it can vanish, then answers
 * from that index or asks the board again.
 */
#include "ServedTree.h"

namespace vlm::sysfsboard {

ServedTree::ServedTree(const SysfsBoard& board) : board_(board) {
    if (const Node* root = board.Find("/")) Index(*root, "", true);
}

void ServedTree::Index(const Node& node, const std::string& path, bool lasting) {
    places_[&node] = Place{path, lasting};
    // One `visible` callback marks everything below it: `maxchild` has none, but its `usb1` folder
    // does.
    for (const auto& [name, child] : node.children) Index(*child, path + "/" + name, lasting && !child->visible);
}

ServedTree::Answer ServedTree::Look(const Node& node) const {
    const auto place = places_.find(&node);
    if (place == places_.end()) return {};
    if (place->second.lasting) return {&node, true};
    // Find tests every folder on the path, so a node under a hidden one gives null.
    return {board_.Find(place->second.path), false};
}

ServedTree::Answer ServedTree::Lookup(const Node& folder, std::string_view name) const {
    if (folder.kind != Node::Kind::Folder) return {};
    const auto child = folder.children.find(std::string(name));
    if (child == folder.children.end()) return {nullptr, true};
    return Look(*child->second);
}

}  // namespace vlm::sysfsboard
