#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlm {

// Builds SMBIOS structure tables: each structure is its formatted area (type,
// length, handle, fields) followed by its string set, ended by two zero bytes.
class SmbiosTableBuilder {
public:
    // System Information (type 1).
    void AddSystem(const std::string& manufacturer, const std::string& productName, const std::string& version,
                   const std::string& serialNumber);
    // Baseboard Information (type 2).
    void AddBaseboard(const std::string& manufacturer, const std::string& product, const std::string& version,
                      const std::string& serialNumber, const std::string& assetTag,
                      const std::string& locationInChassis);
    // End-of-Table (type 127) and the finished table.
    std::vector<std::uint8_t> Finish();

private:
    // Adds one string to the structure being built; its number, 0 for none.
    std::uint8_t AddString(std::vector<std::string>& strings, const std::string& text);
    void AddStructure(std::vector<std::uint8_t> formatted, const std::vector<std::string>& strings);
    std::vector<std::uint8_t> BeginStructure(std::uint8_t type, std::uint8_t length);

    std::vector<std::uint8_t> table_;
    std::uint16_t nextHandle_ = 0;
};

}  // namespace vlm
