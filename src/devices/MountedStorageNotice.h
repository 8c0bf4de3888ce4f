#pragma once

#include <string>
#include <vector>

#include "common/RunContext.h"
#include "platform/DeviceManager.h"
#include "ui/UserInterface.h"

namespace vlm {

// The mounted file systems below the controllers of the host table.
std::vector<MountedStorage> MountedStorageOnHosts(const CUtility& utility, DeviceManager& devices);

// The one line shown before programming when such storage exists.
std::string MountedStorageNoticeText(const std::vector<MountedStorage>& storage);

// Before programming starts: when a mounted USB disk hangs on a controller to
// be updated (the run goes on with /U or after Ignore), says once that it will
// go away while the controller restarts and that it is flushed first. The
// console prints the box as a line; silent runs show no box (the event log
// names each device when it goes). Never throws.
void ShowMountedStorageNotice(const CUtility& utility, DeviceManager& devices, MessageBoxes& boxes, bool silent);

}  // namespace vlm
