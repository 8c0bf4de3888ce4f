#pragma once

#include <string>
#include <string_view>

namespace vlm {

// true when the name matches the wildcard pattern ('*' any run of characters,
// '?' one character), letters compared without regard to case.
bool MatchesWildcard(std::string_view name, std::string_view pattern);

// true for a name of the tool's own configuration image files, "Config_*.bin"
// (letters compared without regard to case).
bool IsConfigImageName(std::string_view name);

// Finds the firmware image file. The pattern is a folder, '/', '*' and an
// extension ("/opt/tool/*.bin"). The folder's entries that match the pattern
// without regard to case are taken in byte order of their names (the folder
// listing itself has no order); the first whose extension (the text from its
// last '.') equals the pattern's byte for byte is the candidate. Gives the
// candidate's bare name when it can be opened for reading, else an empty name
// (later entries are not tried). Configuration image files (IsConfigImageName)
// are never candidates. No candidate, or a folder that cannot be listed, gives
// an empty name.
std::string FindImageFile(const std::string& pattern);

}  // namespace vlm
