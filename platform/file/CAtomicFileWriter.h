// Replaces a file only once its new content is completely written: the
// content goes to a temporary file in the same folder, which is flushed to
// disk and then renamed over the target. A writer that is destroyed without
// a successful Commit removes its temporary file and leaves the target as it
// was.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

class CAtomicFileWriter {
public:
    enum EStage { eNone, eOpen, eWrite, eRename };

    CAtomicFileWriter() = default;
    ~CAtomicFileWriter();
    CAtomicFileWriter(const CAtomicFileWriter&) = delete;
    CAtomicFileWriter& operator=(const CAtomicFileWriter&) = delete;

    // Creates the temporary file, named tempBase (default: the target
    // followed by "_temp") with a unique ending, beside the target. A target
    // that is a symbolic link is written through the link. A new target gets
    // newFileMode (less the process's umask).
    bool Open(const std::string& path, const std::string& tempBase = std::string(), mode_t newFileMode = 0666);
    bool Write(const void* data, size_t length);
    bool Write(const std::string& text) { return Write(text.data(), text.size()); }
    // For writers that stream into the file; errors show in Commit.
    FILE* Stream() { return m_pFile; }
    // Flushes, syncs and closes the temporary file, gives it the target's
    // owner and permissions and renames it over the target. When the owner
    // cannot be kept (a process without the right to give files away), the
    // content is copied into the target in place instead.
    bool Commit();
    // Closes and removes the temporary file.
    void Abandon();

    // Whether Commit waits until the data is on disk (on by default; fuzz
    // runs turn it off for speed).
    static void SetSyncToDisk(bool sync);

    EStage FailedStage() const { return m_eStage; }
    int Errno() const { return m_nErrno; }
    std::string ErrorText() const;
    const std::string& TempPath() const { return m_strTemp; }
    const std::string& TargetPath() const { return m_strTarget; }

private:
    bool Fail(EStage stage, int err);
    bool CopyIntoTarget();

    FILE* m_pFile = nullptr;
    std::string m_strTarget;
    std::string m_strTemp;
    EStage m_eStage = eNone;
    int m_nErrno = 0;
};
