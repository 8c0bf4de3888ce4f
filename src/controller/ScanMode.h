#pragma once

#include <cstdint>

namespace vlm {

// Where discovery looks for controllers.
enum class ScanMode : std::uint8_t {
    ScanAllBuses = 0,        // every function, device and bus 0..59
    ScanOneAddress = 1,      // only the address given on the command line
    ScanBehindRootPort = 2,  // only device 0, function 0 behind the PCI Express root port 00:1C.0
};

}  // namespace vlm
