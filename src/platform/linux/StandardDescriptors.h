#pragma once

namespace vlm {

// Opens each of the descriptors 0, 1 and 2 that is closed on /dev/null (the
// daemon rule). A program started with one of them closed (`>&-`, a cron job,
// a service) would otherwise get its own first files on them and write its
// console text into them, such as a flash file. Call it before anything else
// opens a file. false when a closed one could not be filled: nothing is safe
// to open then.
bool FillClosedStandardDescriptors();

}  // namespace vlm
