/*
 * Builds null-terminated pointer arrays over strings that the object itself owns, so the pointers
 * stay valid for as long as it lives.
 */
#include "support/SpawnArguments.h"

extern char** environ;

namespace vlm::test {

namespace {

std::vector<char*> NullTerminatedPointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

SpawnArguments::SpawnArguments(const std::string& path, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& extraEnvironment)
    : arguments_{path}, environment_(extraEnvironment) {
    arguments_.insert(arguments_.end(), arguments.begin(), arguments.end());
    for (char** entry = environ; *entry != nullptr; ++entry) environment_.emplace_back(*entry);
    // Pointers are taken only when both string vectors are complete; a later insertion could move
    // the strings and leave the pointers dangling.
    argv_ = NullTerminatedPointers(arguments_);
    envp_ = NullTerminatedPointers(environment_);
}

}  // namespace vlm::test
