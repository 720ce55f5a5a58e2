// A small file shared through mmap(MAP_SHARED) by every handle in every
// process, so updates are seen at once without reopening: one header page and
// a table of fixed-size entries after it. Grain maps and change tracking use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/vdisk/VDiskStatus.h"

namespace ZxVDisk {

constexpr size_t kHeaderBytes = 4096;

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Creates the file (it must not exist): header page, then entries*entryBytes
    // bytes of zeros (sparse).
    Status Create(const std::string& path, size_t entries, size_t entryBytes);
    // Maps an existing file; writable only if asked.
    Status Open(const std::string& path, bool writable);

    bool IsOpen() const { return m_base != nullptr; }
    const std::string& Path() const { return m_path; }
    unsigned char* Header() const { return m_base; }
    unsigned char* Table() const { return m_base + kHeaderBytes; }
    size_t TableBytes() const { return m_size - kHeaderBytes; }

    // Exclusive or shared lock on the file, across handles and processes.
    void Lock(bool exclusive) const;
    void Unlock() const;
    // Zeros the table, giving its pages back where the file system can.
    void ZeroTable();
    // Byte ranges of the table that may hold other than zeros (the file's
    // data, skipping its holes), relative to the table's start.
    void TableDataRanges(std::vector<Range>* out) const;

private:
    void Close();
    std::string m_path;
    int m_fd = -1;
    unsigned char* m_base = nullptr;
    size_t m_size = 0;
};

// flock() held for a scope.
class FileLockHolder {
public:
    FileLockHolder(const MappedFile& f, bool exclusive) : m_f(f) { m_f.Lock(exclusive); }
    ~FileLockHolder() { m_f.Unlock(); }
    FileLockHolder(const FileLockHolder&) = delete;
    FileLockHolder& operator=(const FileLockHolder&) = delete;

private:
    const MappedFile& m_f;
};

// Copies a file keeping its holes (only the data ranges are written).
Status CopySparseFile(const std::string& from, const std::string& to);

}  // namespace ZxVDisk
