// Sources of one disk's upload during an OVF deployment: a disk file beside
// the descriptor, or an entry of the ".ova" archive. Each hands out at most
// the disk's recorded size, and reports its progress to the server.
#pragma once

#include <cstdint>
#include <string>

#include "common/AutoHolders.h"
#include "platform/log/EvDebug.h"

struct archive;

namespace VISDKCppBridge {
class CVISDKCppBridge;
}

class VMwareOVFImportUploader {
public:
    VMwareOVFImportUploader(VISDKCppBridge::CVISDKCppBridge* bridge, const std::string& importId);
    virtual ~VMwareOVFImportUploader();
    VMwareOVFImportUploader(const VMwareOVFImportUploader&) = delete;
    VMwareOVFImportUploader& operator=(const VMwareOVFImportUploader&) = delete;

    // Puts at most length bytes of the disk into buffer: their number, 0
    // once the recorded size is sent, kReadError when the source fails or
    // ends before its recorded size.
    virtual uint64_t Upload(void* buffer, uint64_t length) = 0;

    // Adds sent bytes; the first report goes to the server at once, later
    // ones when more than 30 seconds have passed.
    void UpdateProgress(uint64_t bytes);
    uint64_t GetSize() const { return m_ullSize; }
    uint64_t GetUploaded() const { return m_ullUploaded; }

    static constexpr uint64_t kReadError = ~static_cast<uint64_t>(0);

protected:
    // What is still to send of the recorded size, at most length.
    uint64_t Remaining(uint64_t length) const;

    EvDebug m_evDebug;
    VISDKCppBridge::CVISDKCppBridge* m_pBridge;
    std::string m_strImportId;
    long long m_llLastReport = 0;  // seconds since the epoch; 0: never
    uint64_t m_ullSize = 0;
    uint64_t m_ullUploaded = 0;
};

class VMwareOVFImportFileUploader : public VMwareOVFImportUploader {
public:
    using VMwareOVFImportUploader::VMwareOVFImportUploader;
    bool Open(const std::string& path);
    uint64_t Upload(void* buffer, uint64_t length) override;

private:
    auto_fileptr m_file;
};

class VMwareOVFImportArchiveUploader : public VMwareOVFImportUploader {
public:
    using VMwareOVFImportUploader::VMwareOVFImportUploader;
    ~VMwareOVFImportArchiveUploader() override;
    // Stands the archive's reader at the data of the entry named diskName
    // (compared without regard to case).
    bool Open(const std::string& ovaPath, const std::string& diskName);
    uint64_t Upload(void* buffer, uint64_t length) override;

    // Opens an archive for reading: tar, plain or gzip-compressed, with no
    // outside decompressor. Null when it cannot be opened.
    static struct archive* OpenArchive(const std::string& path);

private:
    struct archive* m_pArchive = nullptr;
};
