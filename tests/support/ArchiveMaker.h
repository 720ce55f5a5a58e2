// Writes tar or zip archives for tests through libarchive.
#pragma once

#include <string>
#include <vector>

namespace ZxTest {
struct ArchiveEntry {
    enum Kind { File, Folder, Symlink, Hardlink };
    std::string name;
    std::string content;  // file data, or the target of a link
    Kind kind = File;
};

// format: "tar", "tar.gz" (gzip-compressed tar) or "zip". Throws std::runtime_error on failure.
void WriteArchive(const std::string& path, const std::string& format, const std::vector<ArchiveEntry>& entries);
}  // namespace ZxTest
