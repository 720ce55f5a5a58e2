/*
 * Pulls the configuration text out of a binary snapshot-state file and can write it to a file of
 * its own. GetDataBlob reads the group table at the start of the file, finds the group by name and
 * hands its offset and size to GetTagData, which walks the group's tags until the name fits.
 * SaveDataBlobToFile uses this path and writes the text part of the result. Open must come first
 * and keeps the file open until Close, since reads happen on demand. Offsets and sizes found in
 * the file are compared with m_nFileSize before they are used, and a failed lookup or save leaves
 * its reason in m_strError.
 */
#include "vmware/config/VmWareVMSNParser.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "platform/file/CWqPath.h"
#include "platform/file/FXFile.h"
#include "platform/file/CAtomicFileWriter.h"

namespace {
const size_t c_nHeaderSize = 12;
// The name takes 64 bytes, the group's offset follows at 64 and its size at 72, each with 8 bytes:
// 64 + 8 + 8 = 80.
const size_t c_nGroupEntrySize = 80;
const size_t c_nGroupNameSize = 64;
// The sum is 1 + 1 + 8 + 10. The name lies between its length byte and the data size and is not
// included, as its length varies.
const uint64_t c_nTagFixedSize = 20;  // flags, name length, data size, 10 more bytes

// Builds the number from single bytes, so neither the host's byte order nor the alignment of p
// matters: 0C 00 00 00 gives 12. The casts come before the shifts because a byte of 0x80 or more,
// promoted to int, would overflow when shifted by 24.
uint32_t ReadLE32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t ReadLE64(const unsigned char* p) {
    return static_cast<uint64_t>(ReadLE32(p)) | static_cast<uint64_t>(ReadLE32(p + 4)) << 32;
}

// The buffer comes from new char[], and the default deleter of unique_ptr<char> would use delete
// instead of delete[].
struct BlobDeleter {
    void operator()(char* p) const { VmWareVMSNParser::FreeDataBlobBuffer(p); }
};
}  // namespace

VmWareVMSNParser::VmWareVMSNParser() : m_pFile(nullptr), m_bOpen(false), m_nFileSize(0) {}

VmWareVMSNParser::~VmWareVMSNParser() { Close(); }

// A longer message is cut to 1023 characters; vsnprintf still terminates it.
void VmWareVMSNParser::SetError(const char* fmt, ...) {
    char buffer[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof(buffer), fmt, ap);
    va_end(ap);
    m_strError = buffer;
}

// A file that is still open is closed first, so one object can serve several files in turn. The
// size taken here is the limit for all later reads.
bool VmWareVMSNParser::Open(const std::string& fileName, const std::string& folder) {
    if (m_bOpen) Close();
    m_strFileName = fileName;
    m_strFolder = folder;
    std::string path = CWqPath::Append(folder, fileName);
    m_pFile = CWqUTFOSAPI::fopen(path.c_str(), "rb");
    if (!m_pFile) {
        SetError("[Error] Failed to open file %s Error(%d)", path.c_str(), errno);
        return false;
    }
    struct stat st;
    if (fstat(fileno(m_pFile), &st) != 0) {
        SetError("[Error] Failed to open file %s Error(%d)", path.c_str(), errno);
        fclose(m_pFile);
        m_pFile = nullptr;
        return false;
    }
    m_nFileSize = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    m_bOpen = true;
    m_strError.clear();
    return true;
}

bool VmWareVMSNParser::Close() {
    if (m_pFile) {
        fclose(m_pFile);
        m_pFile = nullptr;
    }
    m_strFileName.clear();
    m_strFolder.clear();
    m_nFileSize = 0;
    m_bOpen = false;
    return true;
}

// The comparison is exact, including case, and these two names are the only ones accepted.
bool VmWareVMSNParser::CheckNames(const std::string& section, const std::string& tag) {
    if (!m_bOpen) {
        m_strError = "[Error] File Has not been opened";
        return false;
    }
    if (section != "Snapshot") {
        m_strError = "[Error] invalid section name (not implemented)";
        return false;
    }
    if (tag != "cfgFile") {
        m_strError = "[Error] invalid Tag name (not implemented)";
        return false;
    }
    return true;
}

// The length is compared with the remaining bytes and not added to the offset, as a sum could
// wrap. In a file of 100 bytes, 12 bytes at offset 96 are refused because only 4 remain. No error
// text is set here; the callers do that.
bool VmWareVMSNParser::ReadAt(uint64_t offset, void* buffer, size_t length) {
    if (offset > m_nFileSize || length > m_nFileSize - offset) return false;
    if (fseeko(m_pFile, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return fread(buffer, 1, length, m_pFile) == length;
}

bool VmWareVMSNParser::GetDataBlob(const std::string& section, const std::string& tag, char*& data,
                                   unsigned int& size) {
    // Cleared before the first check, so the caller gets a null pointer and size 0 on every
    // failure.
    data = nullptr;
    size = 0;
    if (!CheckNames(section, tag)) return false;

    unsigned char header[c_nHeaderSize];
    if (!ReadAt(0, header, sizeof(header))) {
        SetError("[Error] Failed to Read file %s\\%s Error(%d)", m_strFolder.c_str(), m_strFileName.c_str(),
                 ferror(m_pFile));
        return false;
    }
    // The count comes from the file and may be far too large; the loop then ends with an error at
    // the first entry that does not fit into the file.
    uint32_t groups = ReadLE32(header + 8);
    for (uint32_t i = 0; i < groups; ++i) {
        // Computed in 64 bits so that a large index cannot wrap. Entry 2 starts at 12 + 80 * 2 =
        // 172.
        uint64_t offset = c_nHeaderSize + static_cast<uint64_t>(c_nGroupEntrySize) * i;
        if (offset > m_nFileSize) {
            SetError("[Error] Failed to Seek Group Offset %s\\%s Error(%d)", m_strFolder.c_str(),
                     m_strFileName.c_str(), ferror(m_pFile));
            return false;
        }
        unsigned char entry[c_nGroupEntrySize];
        if (!ReadAt(offset, entry, sizeof(entry))) {
            SetError("[Error] Failed to Read Group Header %s\\%s Error(%d)", m_strFolder.c_str(),
                     m_strFileName.c_str(), ferror(m_pFile));
            return false;
        }
        // The name field need not hold a terminating zero.
        size_t nameLength = strnlen(reinterpret_cast<const char*>(entry), c_nGroupNameSize);
        // The lengths must agree too, so a group whose name merely begins with the section name is
        // passed over.
        if (nameLength == section.size() && memcmp(entry, section.data(), nameLength) == 0) {
            // The first group with the name decides; if the tag is not in it, later groups are not
            // tried.
            return GetTagData(tag, ReadLE64(entry + 64), ReadLE64(entry + 72), data, size);
        }
    }
    m_strError = "[Error] Section " + section + " Not Found.";
    return false;
}

// On success the caller owns data and releases it with FreeDataBlobBuffer. On failure data is
// null.
bool VmWareVMSNParser::GetTagData(const std::string& tag, uint64_t offset, uint64_t groupSize, char*& data,
                                  unsigned int& size) {
    data = nullptr;
    if (!m_pFile) {
        m_strError = "[Error] File Has not been opened";
        return false;
    }
    // A sum that would wrap is held at the maximum and then cut to the file size, so a damaged
    // group size cannot place the end before the start.
    uint64_t groupEnd = groupSize > UINT64_MAX - offset ? UINT64_MAX : offset + groupSize;
    if (groupEnd > m_nFileSize) groupEnd = m_nFileSize;

    uint64_t position = offset;
    // The flag lets one tag be read even when the group's recorded size is 0.
    for (bool first = true; first || position < groupEnd; first = false) {
        if (position > m_nFileSize || fseeko(m_pFile, static_cast<off_t>(position), SEEK_SET) != 0) {
            SetError("GetTagData: [Error] Failed to seek file. Error(%d)", ferror(m_pFile));
            return false;
        }
        unsigned char head[2];
        if (fread(head, 1, sizeof(head), m_pFile) != sizeof(head)) {
            SetError("GetTagData: [Error] Failed to Read file1. Error(%d)", ferror(m_pFile));
            return false;
        }
        // The length is a single byte, so at most 255, and fits into name. The name is not
        // terminated and is therefore compared by length below.
        size_t nameLength = head[1];
        char name[256];
        if (fread(name, 1, nameLength, m_pFile) != nameLength) {
            SetError("GetTagData: [Error] Failed to Read file2. Error(%d)", ferror(m_pFile));
            return false;
        }
        unsigned char sizeField[8];
        if (fread(sizeField, 1, sizeof(sizeField), m_pFile) != sizeof(sizeField)) {
            SetError("GetTagData: [Error] Failed to Read TagDataSize. Error(%d)", ferror(m_pFile));
            return false;
        }
        unsigned char padding[10];
        // These bytes are not evaluated; reading them moves the file position to the tag's data,
        // where the read below starts.
        if (fread(padding, 1, sizeof(padding), m_pFile) != sizeof(padding)) {
            SetError("GetTagData: [Error] Failed to Read TagDataSize-Padding. Error(%d)", ferror(m_pFile));
            return false;
        }
        uint64_t dataSize = ReadLE64(sizeField);
        // A tag at 1000 with a 7-character name has its data at 1000 + 20 + 7 = 1027.
        uint64_t dataStart = position + c_nTagFixedSize + nameLength;  // within the file: it was just read
        uint64_t left = m_nFileSize - dataStart;

        if (nameLength == tag.size() && memcmp(name, tag.data(), nameLength) == 0) {
            // Checked before the allocation, so a damaged size field is reported and does not
            // become a huge request for memory.
            if (dataSize > left || dataSize > c_nMaxTagDataSize) {
                SetError("GetTagData: [Error] Invalid tag data size (%llu) with %llu bytes left in the file",
                         static_cast<unsigned long long>(dataSize), static_cast<unsigned long long>(left));
                return false;
            }
            // A tag without data still gets one byte, so success comes with a valid pointer even
            // when size is 0. With nothrow a failed allocation gives null and reaches the error
            // below.
            std::unique_ptr<char[]> buffer(new (std::nothrow) char[dataSize ? dataSize : 1]);
            if (!buffer) {
                m_strError = "GetTagData: [Error] Failed to allocate data bufferer";
                return false;
            }
            if (fread(buffer.get(), 1, dataSize, m_pFile) != dataSize) {
                SetError("GetTagData: [Error] Failed to Read Tag-Data Error(%d)", ferror(m_pFile));
                return false;
            }
            data = buffer.release();
            size = static_cast<unsigned int>(dataSize);
            return true;
        }
        // A tag without a name ends the group; data past the file's end
        // leaves nothing to walk.
        if (nameLength == 0 || dataSize > left) break;
        // Moves on by at least 21 bytes, as the name is not empty here, and not past the file's
        // end, as dataSize is at most left. The walk therefore ends.
        position = dataStart + dataSize;
    }
    m_strError = "GetTagData: [Error] Unable to find Tag [" + tag + "]";
    return false;
}

void VmWareVMSNParser::FreeDataBlobBuffer(char* data) { delete[] data; }

bool VmWareVMSNParser::SaveDataBlobToFile(const std::string& fileName, const std::string& folder,
                                          const std::string& section, const std::string& tag) {
    if (!CheckNames(section, tag)) return false;
    char* raw = nullptr;
    unsigned int size = 0;
    if (!GetDataBlob(section, tag, raw, size)) return false;
    std::unique_ptr<char, BlobDeleter> data(raw);

    std::string path = CWqPath::Append(folder, fileName);
    // The text ends at the first zero byte and what follows is not written: a blob of 100 bytes
    // with its first zero at 60 gives a file of 60 bytes. A blob without a zero, or an empty one,
    // is refused.
    const char* zero = size ? static_cast<const char*>(memchr(data.get(), 0, size)) : nullptr;
    if (!zero) {
        // Checked before the file is created, so no empty file is left.
        SetError("[Error] Invalid size (%d) Failed to Write file %s", static_cast<int>(size), path.c_str());
        return false;
    }
    CAtomicFileWriter writer;
    if (!writer.Open(path)) {
        SetError("[Error] Failed to Create file %s. errno:%u Error:[%s]", path.c_str(),
                 static_cast<unsigned>(writer.Errno()), writer.ErrorText().c_str());
        return false;
    }
    // The writer gets the text without its zero byte, and a failed Write skips Commit.
    if (!writer.Write(data.get(), static_cast<size_t>(zero - data.get())) || !writer.Commit()) {
        SetError("[Error] Failed to Write file %s Error(%d)", path.c_str(), writer.Errno());
        return false;
    }
    return true;
}

// Uses the one pair of names that CheckNames lets through.
bool VmWareVMSNParser::SaveAsVMXFile(const std::string& fileName, const std::string& folder) {
    return SaveDataBlobToFile(fileName, folder, "Snapshot", "cfgFile");
}
