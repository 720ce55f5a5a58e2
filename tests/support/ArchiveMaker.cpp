/*
 * Turns a list of entry descriptions into one archive file in a single pass. Format and filter are
 * chosen before the file is opened, then each entry goes out as a header, followed by data if it
 * is a file with content. When opening or writing a header fails, the writer is freed before the
 * exception leaves.
 */
#include "tests/support/ArchiveMaker.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <stdexcept>

namespace ZxTest {
void WriteArchive(const std::string& path, const std::string& format, const std::vector<ArchiveEntry>& entries) {
    archive* a = archive_write_new();
    if (!a) throw std::runtime_error("archive_write_new");
    // Anything but "zip" takes the tar branch; "tar.gz" is the same tar with a gzip filter added.
    int rc = format == "zip" ? archive_write_set_format_zip(a) : archive_write_set_format_pax_restricted(a);
    if (rc == ARCHIVE_OK && format == "tar.gz") rc = archive_write_add_filter_gzip(a);
    if (rc != ARCHIVE_OK || archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
        archive_write_free(a);
        throw std::runtime_error("cannot open archive " + path);
    }
    for (const ArchiveEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.kind == ArchiveEntry::Folder ? 0755 : 0644);
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.kind) {
            case ArchiveEntry::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case ArchiveEntry::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case ArchiveEntry::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case ArchiveEntry::Hardlink:
                // A hard link names another entry and carries no data of its own, hence the kind
                // check before data is written.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
        }
        rc = archive_write_header(a, entry);
        if (rc == ARCHIVE_OK && e.kind == ArchiveEntry::File && !e.content.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        // Freed before rc is checked, so the throw below does not leak it.
        archive_entry_free(entry);
        if (rc != ARCHIVE_OK) {
            archive_write_free(a);
            throw std::runtime_error("cannot write entry " + e.name);
        }
    }
    archive_write_close(a);
    archive_write_free(a);
}
}  // namespace ZxTest
