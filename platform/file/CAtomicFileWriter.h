// Replaces a file only once its new content is completely written: the
// content goes to a temporary file in the same folder, which is flushed to
// disk and then renamed over the target. A writer that is destroyed without
// a successful Commit removes its temporary file and leaves the target as it
// was.
#pragma once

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
    // that is a symbolic link is written through the link.
    bool Open(const std::string& path, const std::string& tempBase = std::string());
    bool Write(const void* data, size_t length);
    bool Write(const std::string& text) { return Write(text.data(), text.size()); }
    // For writers that stream into the file; errors show in Commit.
    FILE* Stream() { return m_pFile; }
    // Flushes, syncs and closes the temporary file, gives it the target's
    // permissions and renames it over the target.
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

    FILE* m_pFile = nullptr;
    std::string m_strTarget;
    std::string m_strTemp;
    EStage m_eStage = eNone;
    int m_nErrno = 0;
};
