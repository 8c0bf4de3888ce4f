#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vlm {

// true when the name matches the wildcard pattern ('*' any run of characters,
// '?' one character), letters compared without regard to case.
bool MatchesWildcard(std::string_view name, std::string_view pattern);

// The names of the folder's entries that match the wildcard pattern, in byte
// order (a folder listing has no order of its own); none for a folder that
// cannot be listed.
std::vector<std::string> MatchingNamesInByteOrder(const std::string& folder, std::string_view namePattern);

// true for a name of the tool's own configuration image files, "Config_*.bin"
// (letters compared without regard to case).
bool IsConfigImageName(std::string_view name);

// Finds the firmware image file. The pattern is a folder, '/', '*' and an
// extension ("/opt/tool/*.bin"). The folder's entries that match the pattern
// without regard to case are taken in byte order of their names (the folder
// listing itself has no order); the first whose extension (the text from its
// last '.') equals the pattern's byte for byte is the candidate. Gives the
// candidate's bare name when it is a regular file that can be opened for
// reading (a link to one counts), else an empty name (later entries are not
// tried). The open never waits: a FIFO, a device or a folder is refused.
// Configuration image files (IsConfigImageName) are never candidates. No
// candidate, or a folder that cannot be listed, gives an empty name.
std::string FindImageFile(const std::string& pattern);

// The folder's other entries that the search could have taken ("*.bin" or
// "*.BIN", configuration image files aside), in byte order of their names.
std::vector<std::string> OtherImageFiles(const std::string& folder, const std::string& takenName);

// The one line that says which image a run took and which it left.
std::string SeveralImagesText(const std::string& takenName, const std::vector<std::string>& otherNames);

}  // namespace vlm
