// In-house file handle of the base library: one open descriptor, positioned
// reads and writes that report the bytes moved, and a whole-file reader.
// Read, Write and Seek are virtual so tests can watch or fail them.
#pragma once

#include <ctime>
#include <string>

#include "platform/base/CWqError.h"

class CWqFile {
public:
    CWqFile();
    virtual ~CWqFile();
    CWqFile(const CWqFile&) = delete;
    CWqFile& operator=(const CWqFile&) = delete;

    // POSIX open flags and creation mode; an open handle is closed first.
    virtual CWqError Open(const std::string& path, int flags, int mode = 0644);
    // Moves up to count bytes; *done gets the bytes moved (0 at end of file).
    virtual CWqError Read(void* buffer, unsigned int count, unsigned int* done);
    virtual CWqError Write(const void* buffer, unsigned int count, unsigned int* done);
    // origin: SEEK_SET, SEEK_CUR or SEEK_END.
    virtual CWqError Seek(long long offset, int origin);
    // Flushes the file's data to the device.
    virtual CWqError Sync();
    CWqError Close();

    bool IsOpen() const { return m_nFd >= 0; }
    int GetHandle() const { return m_nFd; }
    const std::string& GetPath() const { return m_strPath; }

    // Reads the whole file into a buffer allocated with new[] (one NUL byte
    // after the content); the caller frees it with delete[]. An empty file
    // gives no buffer (null) and length 0.
    static CWqError ReadWholeFile(const std::string& path, char*& buffer, unsigned long long& length);

    // Sets a file's times, in seconds since the epoch; 0 leaves a time as it
    // is. The creation time cannot be set on Linux and is ignored.
    static CWqError SetTimes(const std::string& path, time_t createTime, time_t modifyTime, time_t accessTime);

private:
    int m_nFd;
    std::string m_strPath;
};
