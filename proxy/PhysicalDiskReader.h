// CPhysicalDiskReader: whole-sector reads and writes of a raw block device
// or a disk image file of the proxy. Offsets are byte offsets on the device;
// the device only ever sees sector-aligned transfers of whole sectors.
#pragma once

#include <memory>
#include <string>

#include "platform/base/AutoMemory.h"
#include "platform/base/CWqError.h"
#include "platform/file/CWqFile.h"
#include "platform/log/EvDebug.h"

class CPhysicalDiskReader {
public:
    // file: the handle to read through (tests pass one that watches the
    // calls); null makes a plain one.
    explicit CPhysicalDiskReader(std::unique_ptr<CWqFile> file = nullptr);
    virtual ~CPhysicalDiskReader();
    CPhysicalDiskReader(const CPhysicalDiskReader&) = delete;
    CPhysicalDiskReader& operator=(const CPhysicalDiskReader&) = delete;

    // Opens the device or file; a block device's size is read unless a size
    // was set. A failed open leaves the reader closed.
    virtual CWqError OpenDisk(const char* path, bool writable);
    virtual CWqError CloseDisk();
    // Reads exactly size bytes at offset. A read that crosses the disk size
    // reads up to it and zeroes the rest of buf; one that starts at or past
    // it fails with the end-of-data code.
    virtual CWqError ReadData(unsigned long long offset, char* buf, unsigned size);
    // Reads sectors sectors of block number block.
    virtual CWqError ReadBlock(unsigned long long block, char* buf, unsigned sectors);
    virtual CWqError CreateDisk(const char* path);
    // Writes the data at block × (sectors × sector size), cut at the disk size.
    virtual CWqError WriteBlock(unsigned long long block, unsigned sectors, CAutoMemory<char>& data);
    virtual CWqError WriteSector(unsigned long long sector, char* buf, unsigned size);
    virtual CWqError WriteData(unsigned long long offset, char* buf, unsigned size);
    // Writes one sparse-information record at the file's position.
    virtual CWqError DumpSparseInfo(CWqFile& file, const char* name, unsigned long long size);
    virtual CWqError SetDiskSize(unsigned long long size);
    // Must be a power of two; 0 (before an open) stands for 512.
    virtual CWqError SetSectorSize(unsigned long long size);
    // In sectors.
    virtual void SetBlockSize(unsigned long long sectors);
    // True for the end-of-data error of ReadData and WriteBlock.
    virtual bool IsErrorEOF(CWqError& error) const;

    CWqError Flush();
    static CWqError MarkDiskOffline(const char* path);

    unsigned long long GetDiskSize() const { return m_ullDiskSize; }
    unsigned long long GetSectorSize() const { return m_ullSectorSize; }
    unsigned long long GetBlockSize() const { return m_ullBlockSize; }
    bool IsOpen() const { return m_pFile->IsOpen(); }
    const std::string& GetDevicePath() const { return m_strDevicePath; }

    // Library code of the end of data.
    static const uint32_t c_nErrorEndOfData = 10002;
    // Size of one sparse-information record.
    static const size_t c_nSparseInfoRecordSize = 1153;

protected:
    CWqError _open(const char* path, bool writable);
    int GetHandle() const { return m_pFile->GetHandle(); }

    EvDebug m_evDebug;

private:
    unsigned long long m_ullDiskSize;
    unsigned long long m_ullSectorSize;
    unsigned long long m_ullBlockSize;
    std::unique_ptr<CWqFile> m_pFile;
    std::string m_strDevicePath;
};
