// Snapshot-state files as a host writes them: a binary file of groups of
// tagged data, whose group "Snapshot" carries the machine's configuration at
// the time of the snapshot (tag "cfgFile", NUL padded) and its name.
#include <cctype>
#include <cstdint>

#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

namespace {
void PutLE(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

struct StateTag {
    std::string name, data;
};
}  // namespace

std::string World::ConfigUuid(const std::string& uuid) {
    std::string hex;
    for (char c : uuid)
        if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (hex.size() != 32) return uuid;
    std::string out;
    for (size_t i = 0; i < 32; i += 2) {
        if (i) out += i == 16 ? "-" : " ";
        out += hex.substr(i, 2);
    }
    return out;
}

std::string World::StateFileBytes(const std::string& configText, const std::string& configName) {
    // Group table: a 12-byte header, then 64 bytes of name, the offset of the
    // group's first tag and the size of its tags, 8 bytes each.
    std::string memory;
    for (int i = 0; i < 4096; ++i) memory += static_cast<char>((i * 131 + 7) & 0xFF);
    const std::vector<std::pair<std::string, std::vector<StateTag>>> groups = {
        {"Snapshot", {{"cfgFile", configText + std::string(512, '\0')}, {"cfgFilename", configName}}},
        {"memory", {{"regionsCount", memory}}},
    };
    std::string header, table, body;
    PutLE(header, 0xBED2BED2, 4);
    PutLE(header, 8, 4);
    PutLE(header, groups.size(), 4);
    const uint64_t tagsStart = 12 + 80 * groups.size();
    for (const auto& group : groups) {
        const uint64_t first = tagsStart + body.size();
        std::string tags;
        for (const auto& tag : group.second) {
            tags += static_cast<char>(0x3E);
            tags += static_cast<char>(tag.name.size());
            tags += tag.name;
            PutLE(tags, tag.data.size(), 8);
            PutLE(tags, tag.data.size(), 8);
            tags += std::string(2, '\0');
            tags += tag.data;
        }
        tags += std::string(2, '\0');  // end of the group's tags
        std::string name = group.first;
        name.resize(64, '\0');
        table += name;
        PutLE(table, first, 8);
        PutLE(table, tags.size(), 8);
        body += tags;
    }
    return header + table + body;
}

}  // namespace VSphereSim
