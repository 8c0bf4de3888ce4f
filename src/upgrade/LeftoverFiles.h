#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vlm {

class EventLogChannel;

// true for exactly the name the tool gives its configuration image file,
// "Config_" + a version text ("%02X%02X%02X_%02X_%02X_%02X") + ".bin".
bool IsOwnConfigFileName(std::string_view name);

// Removes the configuration image files that a run which did not end (a kill,
// a power cut) left in the folder: regular files of the tool's own name only,
// never what a link points at, never another name. One event-log line per
// file, removed or not. Call only while holding the controllers, so no other
// instance's file is live. Gives the names removed, in byte order.
std::vector<std::string> RemoveLeftoverConfigFiles(const std::string& folder, EventLogChannel* log);

}  // namespace vlm
