/*
 * Feeds one disk of a package to an upload in chunks, from a plain file or from an entry of a tar
 * archive, and passes the percentage sent to the vSphere bridge. Open must succeed first, since it
 * sets the recorded size that bounds every later read. The caller then alternates Upload, which
 * only reads, with UpdateProgress, which alone advances the sent count. That shared count tells
 * Upload how much is left and when the disk is done.
 */
#include "ovf/VMwareOVFImportUploader.h"

#include <archive.h>
#include <archive_entry.h>
#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/FormatUtils.h"
#include "platform/base/ZxEnv.h"
#include "platform/file/FXFile.h"
#include "platform/vsphere/VISDKCppBridge.h"

namespace {
const int c_archiveBlockSize = 10240;
const long long c_progressSeconds = 30;
}  // namespace

VMwareOVFImportUploader::VMwareOVFImportUploader(VISDKCppBridge::CVISDKCppBridge* bridge,
                                                 const std::string& importId)
    : m_pBridge(bridge), m_strImportId(importId) {}

VMwareOVFImportUploader::~VMwareOVFImportUploader() {}

// Needs m_ullUploaded to stay at or below m_ullSize, because the unsigned subtraction would wrap
// to a huge number otherwise. With a size of 100, 70 sent and a length of 64 the answer is 30.
uint64_t VMwareOVFImportUploader::Remaining(uint64_t length) const {
    const uint64_t left = m_ullSize - m_ullUploaded;
    return length < left ? length : left;
}

// Bytes are added before the time check, so those of a skipped report show up in the next one. The
// percentage is rounded to the nearest whole number: 2 of 3 bytes give 67.
void VMwareOVFImportUploader::UpdateProgress(uint64_t bytes) {
    m_ullUploaded += bytes;
    const long long now = static_cast<long long>(ZxEnv::Now());
    // After a report at second 1000, a call at 1030 is still skipped and one at 1031 reports.
    if (m_llLastReport != 0 && now - m_llLastReport <= c_progressSeconds) return;
    // An empty disk is all sent from the start.
    const int percent = m_ullSize == 0 ? 100
                                       : static_cast<int>(std::lround(static_cast<double>(m_ullUploaded) /
                                                                      static_cast<double>(m_ullSize) * 100.0));
    m_pBridge->UpdateOVFImportProgress(m_strImportId, percent);
    m_llLastReport = now;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Uploaded %s of %s bytes %d%%",
                    IntToCommaString(static_cast<unsigned long long>(m_ullUploaded)).c_str(),
                    IntToCommaString(static_cast<unsigned long long>(m_ullSize)).c_str(), percent);
}

bool VMwareOVFImportFileUploader::Open(const std::string& path) {
    m_file.reset(fopen(path.c_str(), "rb"));
    if (!m_file.get()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open file [%s] - %s", path.c_str(), std::strerror(errno));
        return false;
    }
    unsigned long long size = 0;
    CWqError rc = FXFile::ZXGetFileSize(path, size);
    if (rc.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get file size for [%s] - %s", path.c_str(),
                        rc.Message().c_str());
        return false;
    }
    // The size is fixed here; a file that grows during the upload is still cut off at this number.
    m_ullSize = size;
    return true;
}

// Does not count what it reads: without an UpdateProgress call for the bytes, Remaining would
// never shrink and 0 would never be returned.
uint64_t VMwareOVFImportFileUploader::Upload(void* buffer, uint64_t length) {
    const uint64_t wanted = Remaining(length);
    if (wanted == 0) return 0;
    const size_t got = fread(buffer, 1, static_cast<size_t>(wanted), m_file.get());
    // At least one byte was asked for, so reading none means an early end or a read failure. A
    // short read is no error, and the next call goes on from there.
    if (got == 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Disk file ended or failed after %llu of %llu bytes",
                        static_cast<unsigned long long>(m_ullUploaded), static_cast<unsigned long long>(m_ullSize));
        return kReadError;
    }
    return got;
}

struct archive* VMwareOVFImportArchiveUploader::OpenArchive(const std::string& path) {
    struct archive* a = archive_read_new();
    if (!a) return nullptr;
    // A package is a tar file; gzip is read in the library itself, so no
    // outside program ever runs on what a package holds.
    if (archive_read_support_format_tar(a) != ARCHIVE_OK || archive_read_support_filter_gzip(a) != ARCHIVE_OK ||
        archive_read_support_filter_none(a) != ARCHIVE_OK ||
        archive_read_open_filename(a, path.c_str(), c_archiveBlockSize) != ARCHIVE_OK) {
        // The reader also has to be freed when opening fails, as the caller gets only a null.
        archive_read_free(a);
        return nullptr;
    }
    return a;
}

VMwareOVFImportArchiveUploader::~VMwareOVFImportArchiveUploader() {
    if (m_pArchive) archive_read_free(m_pArchive);
}

// On success the reader stays at the matching entry, and Upload depends on that position. When no
// entry matches, the reader is kept and the destructor frees it.
bool VMwareOVFImportArchiveUploader::Open(const std::string& ovaPath, const std::string& diskName) {
    m_pArchive = OpenArchive(ovaPath);
    if (!m_pArchive) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open ova file [%s]", ovaPath.c_str());
        return false;
    }
    struct archive_entry* entry = nullptr;
    while (archive_read_next_header(m_pArchive, &entry) == ARCHIVE_OK) {
        // A name the reader cannot give matches nothing.
        const char* name = archive_entry_pathname(entry);
        if (name && !diskName.empty() && strcasecmp(name, diskName.c_str()) == 0) {
            const la_int64_t size = archive_entry_size(entry);
            // An entry with a negative or unset size counts as empty, so its first Upload returns
            // 0.
            m_ullSize = size > 0 ? static_cast<uint64_t>(size) : 0;
            return true;
        }
        archive_read_data_skip(m_pArchive);
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "Disk [%s] was not found in [%s]", diskName.c_str(), ovaPath.c_str());
    return false;
}

uint64_t VMwareOVFImportArchiveUploader::Upload(void* buffer, uint64_t length) {
    const uint64_t wanted = Remaining(length);
    if (wanted == 0) return 0;
    const la_ssize_t got = archive_read_data(m_pArchive, buffer, static_cast<size_t>(wanted));
    // The library returns 0 at the end of the entry and a negative number on failure. Both are
    // errors here, as recorded bytes are still owed.
    if (got <= 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Error [%d] reading the disk after %llu of %llu bytes - %s",
                        archive_errno(m_pArchive), static_cast<unsigned long long>(m_ullUploaded),
                        static_cast<unsigned long long>(m_ullSize), archive_error_string(m_pArchive) ? archive_error_string(m_pArchive) : "entry ended");
        return kReadError;
    }
    return static_cast<uint64_t>(got);
}
