/*
 * Unpacks an archive into a folder by copying each entry from a libarchive reader to a libarchive
 * disk writer. Initialize has to accept the format before extraction runs. Each entry's path, and
 * its hard link target if it has one, is checked and joined to the resolved destination before the
 * writer sees it; then the data is copied block by block. Errors from either side leave through
 * ArchiveError, and the smart pointers free both handles on each return.
 */
#include "platform/archive/C7zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#define LOC FX_CODE_LOCATION("C7zip")

namespace {
const uint32_t c_archiveErrorCode = CWqError::FromSystemCode(0x3000u);

// Reader and writer handles share the type archive but need different free calls, hence two
// deleters.
struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Pass the handle on which the call failed, reader or writer, since each keeps its own error text.
CWqError ArchiveError(archive* a, const char* what, const std::string& name) {
    const char* text = a ? archive_error_string(a) : nullptr;
    return FXErrorUtil::ErrorWin32(LOC, c_archiveErrorCode, "%s [%s]: %s", what, name.c_str(),
                                   text ? text : "unknown error");
}

// An entry path may only name something below the destination: relative,
// and without a ".." part.
bool IsContainedPath(const char* path) {
    // Null and empty names are refused too, so an entry without a readable name stops the
    // extraction.
    if (!path || !*path || path[0] == '/') return false;
    const char* part = path;
    while (*part) {
        const char* end = part;
        while (*end && *end != '/') ++end;
        // Only a part that is exactly two dots is refused: "a/../b" fails at its second part,
        // while "..a/b" passes because its first part has three characters.
        if (end - part == 2 && part[0] == '.' && part[1] == '.') return false;
        // Steps over the slash, or stays on the terminator so the loop ends. For "a/" the next
        // part starts at the terminator, and the path is accepted.
        part = *end ? end + 1 : end;
    }
    return true;
}

int SupportFormat(archive* a, int format) {
    switch (format) {
        case C7zip::FORMAT_ANY:
            return archive_read_support_format_all(a);
        case C7zip::FORMAT_7Z:
            return archive_read_support_format_7zip(a);
        case C7zip::FORMAT_ZIP:
            return archive_read_support_format_zip(a);
        case C7zip::FORMAT_TAR:
            return archive_read_support_format_tar(a);
        default:
            return ARCHIVE_FATAL;
    }
}
}  // namespace

C7zip::C7zip(const std::string& homeDirectory, int format)
    : m_strHomeDirectory(homeDirectory), m_nFormat(format), m_bInitialized(false) {}

CWqError C7zip::Initialize() {
    if (m_nFormat < FORMAT_ANY || m_nFormat > FORMAT_TAR)
        return FXErrorUtil::ErrorWin32(LOC, c_archiveErrorCode, "Unsupported archive format [%d]", m_nFormat);
    m_bInitialized = true;
    return CWqError::Success();
}

CWqError C7zip::ExtractFilesFromArchive(const std::string& archivePath, const std::string& destination) {
    if (!m_bInitialized) return FXErrorUtil::ErrorWin32(LOC, c_archiveErrorCode, "Extractor not initialised");
    if (destination.empty()) return FXErrorUtil::ErrorErrno(LOC, EINVAL, "Empty destination folder");
    // Makes only the last folder of the path, so a missing parent is an error. A folder that
    // already exists is fine.
    if (mkdir(destination.c_str(), 0755) != 0 && errno != EEXIST)
        return FXErrorUtil::ErrorErrno(LOC, errno, "Cannot create folder [%s]", destination.c_str());
    // The resolved folder, so entry paths are joined to a plain absolute path
    // that the ".." guard of the writer accepts.
    char resolved[PATH_MAX];
    // Has to follow mkdir, because realpath resolves only paths that exist.
    if (!realpath(destination.c_str(), resolved))
        return FXErrorUtil::ErrorErrno(LOC, errno, "Cannot resolve folder [%s]", destination.c_str());
    const std::string root = resolved;

    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) return FXErrorUtil::ErrorErrno(LOC, ENOMEM, "libarchive");
    archive_read_support_filter_all(reader.get());
    if (SupportFormat(reader.get(), m_nFormat) != ARCHIVE_OK)
        return ArchiveError(reader.get(), "Unsupported archive format for", archivePath);
    // No owners and no special permission bits from the archive; never write
    // through a link or a ".." (also guards the joined paths).
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_write_disk_set_standard_lookup(writer.get());

    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
        return ArchiveError(reader.get(), "Cannot open archive", archivePath);

    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // Libarchive's codes fall as they get worse: below ARCHIVE_WARN lie only failed and fatal.
        // An entry with a mere warning is still extracted.
        if (rc < ARCHIVE_WARN) return ArchiveError(reader.get(), "Cannot read archive", archivePath);
        const char* name = archive_entry_pathname(entry);
        std::string entryName = name ? name : "";
        if (!IsContainedPath(name))
            return FXErrorUtil::ErrorWin32(LOC, c_archiveErrorCode, "Archive entry [%s] leaves the destination folder",
                                           entryName.c_str());
        // The writer takes the path from the entry itself, so it is rewritten there. With root
        // "/data/out", the entry "a/b" becomes "/data/out/a/b".
        archive_entry_copy_pathname(entry, (root + "/" + entryName).c_str());
        // A hard link's target is a path of its own in the archive. Unjoined, it would be looked
        // up from the process's working folder instead of the destination.
        const char* link = archive_entry_hardlink(entry);
        if (link) {
            if (!IsContainedPath(link))
                return FXErrorUtil::ErrorWin32(LOC, c_archiveErrorCode, "Archive entry [%s] links outside the destination folder",
                                               entryName.c_str());
            archive_entry_copy_hardlink(entry, (root + "/" + link).c_str());
        }
        rc = archive_write_header(writer.get(), entry);
        if (rc < ARCHIVE_WARN) return ArchiveError(writer.get(), "Cannot write entry", entryName);
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            rc = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (rc == ARCHIVE_EOF) break;
            if (rc < ARCHIVE_WARN) return ArchiveError(reader.get(), "Cannot read entry", entryName);
            // The offset is passed on because blocks of a sparse file may leave gaps, which plain
            // appending would close up.
            if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
                return ArchiveError(writer.get(), "Cannot write entry", entryName);
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
            return ArchiveError(writer.get(), "Cannot finish entry", entryName);
    }
    // Closing applies work the writer has put off, such as folder times, so it can still fail
    // after each entry went well.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return ArchiveError(writer.get(), "Cannot finish extraction to", destination);
    return CWqError::Success();
}
