/*
 * Reads and writes a raw disk by byte offset, block or sector through a single open file. OpenDisk
 * opens the device and asks the kernel for its size; the setters can supply the size and geometry
 * instead. ReadBlock converts a block number to an offset for ReadData, which keeps to the disk's
 * end and reads the file in whole, aligned sectors. Writes go to the file at the offset given or
 * computed, without alignment. CloseDisk clears the disk and sector sizes, and the next open puts
 * the default sector size back.
 */
#include "proxy/PhysicalDiskReader.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/base/ZxEnv.h"

#define LOC FX_CODE_LOCATION("PhysicalDiskReader")

namespace {
const unsigned long long kDefaultSectorSize = 512;
// Together with the pause of 5000 ms after each miss, a node that never appears holds the caller
// for 25 seconds before the error comes back.
const int kOpenAttempts = 5;
const unsigned long kMissingNodePauseMs = 5000;
}  // namespace

// A null file is replaced by a new CWqFile, so m_pFile is never null and the methods use it
// unchecked.
CPhysicalDiskReader::CPhysicalDiskReader(std::unique_ptr<CWqFile> file)
    : m_ullDiskSize(0),
      m_ullSectorSize(kDefaultSectorSize),
      m_ullBlockSize(0),
      m_pFile(file ? std::move(file) : std::unique_ptr<CWqFile>(new CWqFile())) {}

// The class is named in the call because virtual dispatch no longer reaches a derived class during
// destruction.
CPhysicalDiskReader::~CPhysicalDiskReader() { CPhysicalDiskReader::CloseDisk(); }

// Only a missing path is retried. Any other error, such as a refused permission, is returned at
// once, since waiting would not help.
CWqError CPhysicalDiskReader::_open(const char* path, bool writable) {
    CWqError err;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        err = m_pFile->Open(path, writable ? O_RDWR : O_RDONLY, 0);
        if (!err.IsError()) return err;
        // A hot-added disk's node may not have been made yet.
        if (err.GetErrorCode() != CWqError::FromSystemCode(ENOENT)) return err.Push(LOC);
        WQSLEEP(kMissingNodePauseMs);
    }
    return err.Push(LOC);
}

CWqError CPhysicalDiskReader::OpenDisk(const char* path, bool writable) {
    if (!path) return FXErrorUtil::ErrorWin32(LOC, SystemErrorCodes::kInvalidParameter, "Disk name is NULL");
    // One object serves one disk at a time. Opening over an open file would mix the size of the
    // old disk with the data of the new one.
    if (m_pFile->IsOpen()) return FXErrorUtil::ErrorWin32(LOC, SystemErrorCodes::kInvalidState, "Object already has an open disk");
    CWqError err = _open(path, writable);
    if (err.IsError()) return err.Push(LOC);
    m_strDevicePath = path;
    // A size given through SetDiskSize before the open is kept and the device is not asked. For
    // anything but a block device the size stays 0, which means unknown and turns off the range
    // checks in ReadData and WriteBlock.
    if (m_ullDiskSize == 0) {
        struct stat st;
        if (fstat(m_pFile->GetHandle(), &st) != 0) {
            err = FXErrorUtil::ErrorErrno(LOC, errno, "Failed to stat file");
        } else if (S_ISBLK(st.st_mode)) {
            // BLKGETSIZE64 stores the size in bytes as a 64-bit value, so the variable must have
            // exactly that width.
            uint64_t bytes = 0;
            if (ioctl(m_pFile->GetHandle(), BLKGETSIZE64, &bytes) != 0)
                err = FXErrorUtil::ErrorErrno(LOC, errno, "Failed to get device size");
            else
                m_ullDiskSize = bytes;
        }
        // A failed open leaves nothing open behind, so the next open can
        // succeed.
        if (err.IsError()) {
            m_pFile->Close();
            return err;
        }
    }
    // CloseDisk leaves 0 here. ReadData computes its mask as size minus 1, and with 0 that would
    // be all ones.
    if (m_ullSectorSize == 0) m_ullSectorSize = kDefaultSectorSize;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Opened [%s] successfully, DiskSize = %llu  SectorSize = %llu", path,
                    m_ullDiskSize, m_ullSectorSize);
    return CWqError::Success();
}

// Opens an existing path for writing; no flag to create it is passed. The device is not asked for
// its size, so WriteBlock checks against the end of the disk only if SetDiskSize was called.
CWqError CPhysicalDiskReader::CreateDisk(const char* path) {
    if (!path) return FXErrorUtil::ErrorWin32(LOC, SystemErrorCodes::kInvalidParameter, "Disk name is NULL");
    if (m_pFile->IsOpen()) return FXErrorUtil::ErrorWin32(LOC, SystemErrorCodes::kInvalidState, "Object already has an open disk");
    CWqError err = _open(path, true);
    if (err.IsError()) return err.Push(LOC);
    if (m_ullSectorSize == 0) m_ullSectorSize = kDefaultSectorSize;
    return CWqError::Success();
}

// Syncs before closing so that written data reaches the disk. Clearing the size makes the next
// OpenDisk ask the new device instead of using the old value. The block size is kept, and with
// nothing open only the reset takes place.
CWqError CPhysicalDiskReader::CloseDisk() {
    if (m_pFile->IsOpen()) {
        m_pFile->Sync();
        m_pFile->Close();
    }
    m_ullDiskSize = 0;
    m_ullSectorSize = 0;
    return CWqError::Success();
}

// With no disk open there is nothing to write out, which counts as success.
CWqError CPhysicalDiskReader::Flush() {
    if (!m_pFile->IsOpen()) return CWqError::Success();
    CWqError err = m_pFile->Sync();
    if (err.IsError()) return err.Push(LOC);
    return err;
}

CWqError CPhysicalDiskReader::MarkDiskOffline(const char*) {
    return FXErrorUtil::ErrorErrno(LOC, ENOSYS, "MarkDiskOffline not implemented");
}

// Works in up to three steps: a leading partial sector, then either single sectors through the
// bounce buffer or one direct read. With 512-byte sectors, offset 1000 and size 600, the first
// step copies 24 bytes from the sector at 512. The remaining 576 bytes are no whole number of
// sectors, so 512 come from offset 1024 and the last 64 from 1536.
CWqError CPhysicalDiskReader::ReadData(unsigned long long offset, char* buf, unsigned size) {
    if (!m_pFile->IsOpen())
        return FXErrorUtil::ErrorWin32(LOC, SystemErrorCodes::kInvalidState,
                                       "Object is in invalid state; Make sure OpenDisk succeeded");
    // Compares with the space that is left rather than adding offset and size, which could
    // overflow.
    if (m_ullDiskSize && (offset >= m_ullDiskSize || size > m_ullDiskSize - offset)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "llOffset: [%llu], lSize: [%u], disk size: [%llu]", offset, size,
                        m_ullDiskSize);
        if (offset >= m_ullDiskSize)
            return FXErrorUtil::ErrorWin32(LOC, c_nErrorEndOfData, "Offset [%llu] is at or past the end of the disk",
                                           offset);
        // On a disk of 10240 bytes, a read of 512 at offset 10000 has 240 bytes inside; the other
        // 272 are filled with zeros. The cast loses nothing, since the value is smaller than size
        // here.
        unsigned inside = static_cast<unsigned>(m_ullDiskSize - offset);
        // What lies past the end reads as zeros, never as the caller's old
        // bytes.
        memset(buf + inside, 0, size - inside);
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Reading [%u] of [%u] bytes up to the end of the disk", inside, size);
        size = inside;
    }
    const unsigned long long sector = m_ullSectorSize;
    // Works only for powers of two, which SetSectorSize enforces. For 512 the mask is 511, and
    // offset 1000 lies 488 bytes into its sector.
    const unsigned long long mask = sector - 1;
    std::unique_ptr<char[]> bounce(new (std::nothrow) char[sector]);
    if (!bounce) return FXErrorUtil::ErrorWin32(LOC, SystemErrorCodes::kOutOfMemory, "Out of memory");

    CWqError err;
    if (offset & mask) {
        unsigned long long aligned = offset & ~mask;
        err = ReadFileAt(*m_pFile, static_cast<long long>(aligned), SEEK_SET, bounce.get(),
                         static_cast<unsigned>(sector), nullptr);
        if (err.IsError()) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "1>. ReadData failed, llOffset=%llu, llOffsetAligned=%llu, lSize=%u, dwSizeAligned=%llu, "
                            "error=%s",
                            offset, aligned, size, sector, err.AsString().c_str());
            return err.Push(LOC);
        }
        unsigned long long inSector = offset - aligned;
        // The smaller of what remains in this sector and what was asked for, so a request that
        // lies within one sector is finished by this step.
        unsigned long long n = sector - inSector < size ? sector - inSector : size;
        memcpy(buf, bounce.get() + inSector, n);
        buf += n;
        offset += n;
        size -= static_cast<unsigned>(n);
        if (size == 0) return CWqError::Success();
    }
    // The offset is aligned by now, but the length is not. Each sector passes through the bounce
    // buffer so that the last read still fetches a whole sector without writing past the end of
    // buf.
    if (size & mask) {
        while (size > 0) {
            err = ReadFileAt(*m_pFile, static_cast<long long>(offset), SEEK_SET, bounce.get(),
                             static_cast<unsigned>(sector), nullptr);
            if (err.IsError()) {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "2>. ReadData failed, llOffsetAligned=%llu, lSize=%u, dwSizeAligned=%llu, error=%s",
                                offset, size, sector, err.AsString().c_str());
                return err.Push(LOC);
            }
            unsigned long long n = sector < size ? sector : size;
            memcpy(buf, bounce.get(), n);
            buf += n;
            offset += n;
            size -= static_cast<unsigned>(n);
        }
        return CWqError::Success();
    }
    // Offset and length are both whole sectors here, so the data can go straight into the caller's
    // buffer in one read.
    err = ReadFileAt(*m_pFile, static_cast<long long>(offset), SEEK_SET, buf, size, nullptr);
    if (err.IsError()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "3>. ReadData failed, llOffset %llu, lSize=%u, error=%s", offset, size,
                        err.AsString().c_str());
        return err.Push(LOC);
    }
    return CWqError::Success();
}

// A block size set earlier fixes the distance between blocks even when fewer sectors are read.
// With 128 sectors of 512 bytes per block, 16 sectors of block 3 are 8192 bytes from offset
// 196608. Without a block size the distance is the length read, so the same call starts at 24576.
CWqError CPhysicalDiskReader::ReadBlock(unsigned long long block, char* buf, unsigned sectors) {
    unsigned length = static_cast<unsigned>(sectors * m_ullSectorSize);
    unsigned long long stride = m_ullBlockSize ? m_ullBlockSize * m_ullSectorSize : length;
    CWqError err = ReadData(block * stride, buf, length);
    if (err.IsError()) return err.Push(LOC);
    return err;
}

// Passes offset and size on as they are: the disk size is not consulted, and keeping to sector
// boundaries is up to the caller.
CWqError CPhysicalDiskReader::WriteData(unsigned long long offset, char* buf, unsigned size) {
    if (!m_pFile->IsOpen())
        return FXErrorUtil::ErrorWin32(LOC, SystemErrorCodes::kInvalidState,
                                       "Object is in invalid state; Make sure CreateDisk succeeded");
    CWqError err = WriteFileAt(*m_pFile, static_cast<long long>(offset), SEEK_SET, buf, size, nullptr);
    if (err.IsError()) return err.Push(LOC);
    return err;
}

// Blocks lie sectors times sector size apart, whatever SetBlockSize was given. Data shorter than
// that is written at the start of the block, and longer data is refused because it would run into
// the next one.
CWqError CPhysicalDiskReader::WriteBlock(unsigned long long block, unsigned sectors, CAutoMemory<char>& data) {
    if (!m_pFile->IsOpen())
        return FXErrorUtil::ErrorWin32(LOC, SystemErrorCodes::kInvalidState,
                                       "Object is in invalid state; Make sure CreateDisk succeeded");
    unsigned long long grain = sectors * m_ullSectorSize;
    unsigned long long size = data.Size();
    if (size > grain) return FXErrorUtil::ErrorWin32(LOC, SystemErrorCodes::kInvalidState, "Data size is greater than grain size");
    unsigned long long offset = block * grain;
    if (m_ullDiskSize) {
        if (offset >= m_ullDiskSize)
            return FXErrorUtil::ErrorWin32(LOC, c_nErrorEndOfData, "Block [%llu] is at or past the end of the disk",
                                           block);
        // The last block may reach past the end. With 65536-byte blocks and a disk of 150000
        // bytes, block 2 starts at 131072 and is cut to 18928 bytes.
        if (size > m_ullDiskSize - offset) {
            unsigned long long cut = m_ullDiskSize - offset;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "DiskSize [%llu]  Data size was [%u] changed to [%u]", m_ullDiskSize,
                            static_cast<unsigned>(size), static_cast<unsigned>(cut));
            size = cut;
        }
    }
    // Only empty data gets here with size 0, because a cut always leaves at least one byte.
    if (size == 0) return CWqError::Success();
    CWqError err = WriteFileAt(*m_pFile, static_cast<long long>(offset), SEEK_SET, data.Ptr(),
                               static_cast<unsigned>(size), nullptr);
    if (err.IsError()) return err.Push(LOC);
    return err;
}

CWqError CPhysicalDiskReader::WriteSector(unsigned long long sector, char* buf, unsigned size) {
    if (!m_pFile->IsOpen())
        return FXErrorUtil::ErrorWin32(LOC, SystemErrorCodes::kInvalidState,
                                       "Object is in invalid state; Make sure CreateDisk succeeded");
    // The size must match exactly; a shorter buffer is refused as well as a longer one.
    if (size != m_ullSectorSize)
        return FXErrorUtil::ErrorWin32(LOC, SystemErrorCodes::kInvalidState, "Data size is greater than sector size");
    CWqError err = WriteFileAt(*m_pFile, static_cast<long long>(sector * m_ullSectorSize), SEEK_SET, buf, size, nullptr);
    if (err.IsError()) return err.Push(LOC);
    return err;
}

// Writes one record of fixed size: the name in the first 1024 bytes, then nine hexadecimal numbers
// as text, each ended by a zero byte. The fields take 129 bytes, so c_nSparseInfoRecordSize must
// be at least 1153. Bytes after them stay zero.
CWqError CPhysicalDiskReader::DumpSparseInfo(CWqFile& file, const char* name, unsigned long long size) {
    char record[c_nSparseInfoRecordSize];
    memset(record, 0, sizeof(record));
    // A longer name is cut to 1023 characters, which leaves room for the terminating zero.
    if (name) snprintf(record, 1024, "%s", name);
    size_t at = 1024;
    // The width counts the terminating zero: 16 digits need 17 and 8 digits need 9. A smaller
    // width would cut off digits, and a changed one would shift every field after it.
    auto put = [&record, &at](const char* fmt, unsigned long long v, size_t width) {
        snprintf(record + at, width, fmt, v);
        at += width;
    };
    put("%016llx", 0, 17);
    put("%016llx", ~0ULL, 17);
    // The size appears in two consecutive fields; 1048576 is written as "0000000000100000" in
    // both.
    put("%016llx", size, 17);
    put("%016llx", size, 17);
    put("%08llx", 0, 9);
    put("%016llx", 0, 17);
    put("%016llx", 0, 17);
    put("%08llx", 0, 9);
    put("%08llx", 0, 9);
    size_t written = 0;
    // A write may take only part of the record, so the rest is offered again. A write that takes
    // nothing ends in EIO, or the loop would never finish.
    while (written < sizeof(record)) {
        unsigned done = 0;
        CWqError err = file.Write(record + written, static_cast<unsigned>(sizeof(record) - written), &done);
        if (err.IsError()) return err.Push(LOC);
        if (done == 0) return FXErrorUtil::ErrorErrno(LOC, EIO, "Failed to write the sparse information record");
        written += done;
    }
    return CWqError::Success();
}

// Set before OpenDisk, this takes the place of the size reported by the device. A value of 0 means
// unknown: the range checks stop, and the next OpenDisk asks the device.
CWqError CPhysicalDiskReader::SetDiskSize(unsigned long long size) {
    m_ullDiskSize = size;
    return CWqError::Success();
}

// A power of two shares no bit with the number below it: 512 & 511 is 0, while 520 & 519 is 512
// and is refused. Zero passes that test too, so it is accepted only while no disk is open, where
// the next open turns it into 512.
CWqError CPhysicalDiskReader::SetSectorSize(unsigned long long size) {
    // Alignment is computed with the mask size - 1; any other size would
    // read the wrong bytes.
    if ((size & (size - 1)) || (size == 0 && m_pFile->IsOpen()))
        return FXErrorUtil::ErrorWin32(LOC, SystemErrorCodes::kInvalidParameter, "Sector size [%llu] is not a power of two", size);
    m_ullSectorSize = size;
    return CWqError::Success();
}

// Counted in sectors, not bytes, and used by ReadBlock. With 0, the state after construction,
// blocks are as long as each read.
void CPhysicalDiskReader::SetBlockSize(unsigned long long sectors) { m_ullBlockSize = sectors; }

// Recognises the code that ReadData and WriteBlock return for a start at or past the end of the
// disk. A read that starts inside and runs over the end succeeds with zeros, so a loop sees this
// error only on the following read.
bool CPhysicalDiskReader::IsErrorEOF(CWqError& error) const {
    return error.GetErrorCode() == CWqError::FromSystemCode(c_nErrorEndOfData);
}
