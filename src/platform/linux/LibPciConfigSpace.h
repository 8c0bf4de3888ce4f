#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/PciConfigSpace.h"

struct pci_access;
struct pci_dev;

namespace vlm {

// PCI configuration space through libpci (pciutils), domain 0 only, through
// the kernel's own interfaces (sysfs, else /proc/bus/pci); the methods that
// poke the hardware's ports directly are never used, since they would race
// with the kernel's accesses.
//
// libpci's default error handler ends the process; this class installs its
// own, so every libpci failure becomes an all-ones read, a dropped write or a
// failed Open. Absent functions read as all ones without any output. All
// operations are serialised by one lock: libpci keeps the open file of the
// last device in its shared state.
class LibPciConfigSpace final : public PciConfigSpace {
public:
    // `sysfsRoot`: the tree with the `devices` folder; empty for the machine's
    // own /sys/bus/pci. A fixture folder lets tests read and write plain files.
    explicit LibPciConfigSpace(std::filesystem::path sysfsRoot = {});
    ~LibPciConfigSpace() override;
    LibPciConfigSpace(const LibPciConfigSpace&) = delete;
    LibPciConfigSpace& operator=(const LibPciConfigSpace&) = delete;

    // true only when configuration space can be read and written. When it is
    // false but an access method works, reads still work (read-only use).
    bool Open() override;
    void Close() override;
    std::string LastError() const override;

    // Reads before Open or after Close give all ones; dword offsets that are
    // not a multiple of 4 and offsets past 0xFFF give all ones as well.
    std::uint8_t ReadByte(PciAddress address, std::uint16_t offset) override;
    std::uint32_t ReadDword(PciAddress address, std::uint16_t offset) override;
    void WriteByte(PciAddress address, std::uint16_t offset, std::uint8_t value) override;
    void WriteDword(PciAddress address, std::uint16_t offset, std::uint32_t value) override;

    // Name of the libpci method in use ("linux-sysfs", "linux-proc"); empty when closed.
    std::string MethodName() const;
    // Writes libpci could not carry out since Open.
    std::uint64_t FailedWrites() const;

private:
    bool InitAccess(int method);
    std::string WriteAccessProblem(int method) const;
    pci_dev* Device(PciAddress address);
    void Forget(PciAddress address);
    void ReleaseAll();

    std::filesystem::path root_;
    std::string rootParameter_;
    mutable std::mutex mutex_;
    pci_access* access_ = nullptr;
    std::unordered_map<std::uint32_t, pci_dev*> devices_;
    std::string lastError_;
    std::uint64_t failedWrites_ = 0;
};

namespace libpci_detail {
// The effective capability set of a /proc/<pid>/status text includes
// CAP_SYS_ADMIN (full configuration space needs it).
bool StatusHasSysAdmin(std::string_view procStatus);
// The selected mode of /sys/kernel/security/lockdown ("none [integrity]
// confidentiality" selects integrity); empty when none is selected.
std::string SelectedLockdown(std::string_view lockdownText);
}  // namespace libpci_detail

}  // namespace vlm
