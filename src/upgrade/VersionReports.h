#pragma once

#include <optional>
#include <string>

#include "common/HostInfo.h"
#include "common/RunContext.h"
#include "diag/ResultCode.h"
#include "ui/UserInterface.h"

namespace vlm {

// The version text file of /O; no folder, so it lies in the current directory.
inline constexpr const char* kVersionTextFileName = "VLM318xVersion.txt";

// The text right-aligned in a field of the width, padded on the left with the
// character '0' (never blanks); a longer text is kept whole.
std::string PadLeftWithZeros(const std::string& text, std::size_t width);

// The text without leading and trailing white space (blank, tab, CR, LF, VT, FF).
std::string TrimWhiteSpace(const std::string& text);

// "%d:%012s\r\n" with the text field zero-padded: "0:120605_00_0A_FF\r\n".
std::string FormatVersionLine(int row, const std::string& version);

// The four-line block of one host in the device report.
std::string FormatDeviceBlock(int row, const HostInfo& host);

// Writes "VLM318xVersion.txt" in the current directory, one line per host of
// the table, replacing any earlier file as a whole (written beside it and
// renamed, so a failed write leaves the earlier file). Trims every host's
// strVersion in the table. Returns 0; -4 (no file touched) when the table is
// empty; -1 when the file cannot be written or the existing one is read-only
// (it is then left as it is), after the box "<name> File/Path is not exist".
ResultCode WriteVersionTextFile(CUtility& context, MessageBoxes& boxes);

// Where the device report of a /T name goes: an absolute name exactly there,
// any other name in the executable's folder.
std::string DeviceReportPath(const CUtility& context, const std::string& name);

// Writes the device report of /T to DeviceReportPath, as a whole new file
// renamed over any earlier one. Returns true
// when the report was written. A read-only report shows the CheckFileExists
// box and is left unchanged; a report that cannot be written (full disk,
// read-only folder) shows the same box and leaves the earlier file as it was.
// Never throws: the run goes on whatever happens here. The box of a report
// that cannot be written goes to `notices` (a line in a silent run); the
// read-only check's box always shows through `boxes`.
bool WriteDeviceReport(CUtility& context, const std::string& name, MessageBoxes& boxes, MessageBoxes& notices);
inline bool WriteDeviceReport(CUtility& context, const std::string& name, MessageBoxes& boxes) {
    return WriteDeviceReport(context, name, boxes, boxes);
}

// The text of the box that refuses a /T name.
inline constexpr const char* kReportNameRefusedText =
    "may not be the report file: it names the firmware image, the program or the licence file";

// The box that refuses a /T name naming a file the run needs: an image (any
// "*.bin", as the run may load it), the executable or the licence file, in
// the executable's folder; also a name with control characters, and a
// relative name that climbs out of the executable's folder ("../x").
// Nothing when the name may be used.
std::optional<BoxRequest> RefuseDeviceReportName(const CUtility& context, const std::string& name,
                                                 const std::string& licenceFileName);

}  // namespace vlm
