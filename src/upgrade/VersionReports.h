#pragma once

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
// the table, replacing any earlier file. Trims every host's strVersion in the
// table. Returns 0, or -4 (no file touched) when the table is empty.
// A file that cannot be created or written throws std::system_error: an
// unexpected fault of the run, which the run turns into -1.
ResultCode WriteVersionTextFile(CUtility& context);

// Writes the device report of /T into the executable's folder, joined with the
// name by '/'. Returns whether the earlier file was deleted before the new one
// was written; false also when anything failed (every fault is caught, the run
// goes on). A read-only report file shows the CheckFileExists box and is left
// unchanged.
bool WriteDeviceReport(CUtility& context, const std::string& name, MessageBoxes& boxes);

}  // namespace vlm
