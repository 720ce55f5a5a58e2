/*
 * Supplies test data paths, sorted folder listings and a builder that lays out a snapshot file in
 * memory as header, group table and tag data. The builder can declare false sizes and offsets, so
 * tests can feed a reader damaged files.
 */
#include "tests/vmware/config/ConfigTestUtil.h"

#include <algorithm>
#include <filesystem>

namespace ZxConfigTest {
namespace {
// Writes the lowest byte first, whatever the host's byte order.
void PutLE(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
}  // namespace

std::string DataPath(const std::string& name) {
    return std::string(ZX_SOURCE_DIR) + "/tests/vmware/config/data/" + name;
}

std::vector<std::string> ListFolder(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string VmsnBuilder::Build(uint64_t* cfgOffset) const {
    std::string header;
    PutLE(header, 0xBED2BED2, 4);  // magic and version are not read
    PutLE(header, 8, 4);
    PutLE(header, m_groups.size(), 4);
    // The header takes 12 bytes and each table entry 80 (64 + 8 + 8), so two groups put the first
    // tag at 172.
    uint64_t tagsStart = 12 + 80 * m_groups.size();
    std::string table;
    std::string body;
    for (const Group& g : m_groups) {
        uint64_t first = tagsStart + body.size();
        std::string tags;
        for (const Tag& t : g.tags) {
            // The 20 bytes are the marker, name length, two sizes and padding (1 + 1 + 8 + 8 + 2),
            // so the offset points at the data itself.
            if (cfgOffset && g.name == "Snapshot" && t.name == "cfgFile") {
                *cfgOffset = first + tags.size() + 20 + t.name.size();
            }
            tags += static_cast<char>(0x3E);
            tags += static_cast<char>(t.name.size());
            tags += t.name;
            PutLE(tags, t.declaredSize, 8);
            PutLE(tags, t.data.size(), 8);
            tags += std::string(2, '\0');
            tags += t.data;
        }
        if (g.endMarker) tags += std::string(2, '\0');
        std::string name = g.name;
        name.resize(64, '\0');
        table += name;
        // A negative override means the true value is written.
        PutLE(table, g.offsetOverride >= 0 ? static_cast<uint64_t>(g.offsetOverride) : first, 8);
        PutLE(table, g.sizeOverride >= 0 ? static_cast<uint64_t>(g.sizeOverride) : tags.size(), 8);
        body += tags;
    }
    return header + table + body;
}
}  // namespace ZxConfigTest
