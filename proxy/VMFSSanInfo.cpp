/*
 * Finds the VMFS volumes on the disks a proxy can see by reading their raw headers, answers
 * queries about them and can give a volume a new label and new ids. Discovery lists the devices
 * and runs each through the partition table, the LVM header and the file system header into three
 * maps: disks by device, datastores by file system uuid, and LVM uuid to file system uuid, which
 * links the two. The header steps share one open descriptor and one block buffer, so each read
 * replaces the block before it. Queries see the last successful scan, and a resignature needs its
 * disk in that scan. The SCSI name lookup uses neither maps nor buffer.
 */
#include "proxy/VMFSSanInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>

#include "common/GuidUtils.h"
#include "platform/base/ZxException.h"
#include "platform/devtree/ZxDeviceTree.h"

namespace {
// Everything on disk is little-endian; offsets are from the partition start.
constexpr uint64_t kLvmHeaderOffset = 0x100000;
// 19 MiB into the partition; the LVM header above lies at 1 MiB. For a partition that starts at
// sector 2048 (1 MiB) the two are read at 2 MiB and 20 MiB of the device.
constexpr uint64_t kFsHeaderOffset = 0x1300000;
constexpr uint64_t kLvmSecondBlock = 4096;
constexpr uint32_t kLvmMagic = 0xC001D00D;
constexpr uint32_t kFsMagic = 0x2FABF15E;
constexpr const char* kGptVmfsType = "aa31e02a-400f-11db-9590-000c2911d1b8";
constexpr size_t kDeviceUuidAt = 130;
constexpr size_t kLvmUuidAt = 84;
constexpr size_t kExtentsAt = 144;
constexpr size_t kFsUuidAt = 9;
constexpr size_t kLabelAt = 29;
constexpr size_t kLabelField = 128;
constexpr size_t kBlockSizeAt = 161;
constexpr size_t kUuidBytes = 16;
// The farthest a header block lies beyond the partition start.
constexpr uint64_t kHeaderReach = kFsHeaderOffset + VMFSSanInfo::c_nBlockSize;

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: the bytes
// 5E F1 AB 2F give 0x2FABF15E. Each byte is widened to unsigned first, because shifting a promoted
// int by 24 could reach the sign bit.
uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Le64(const unsigned char* p) { return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

// 16 bytes as lower-case hex in the given byte order, with a dash before
// each position listed in dashes.
std::string UuidText(const unsigned char* p, const int (&order)[kUuidBytes], std::initializer_list<int> dashes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < static_cast<int>(kUuidBytes); ++i) {
        if (std::find(dashes.begin(), dashes.end(), i) != dashes.end()) text += '-';
        text += digits[p[order[i]] >> 4];
        text += digits[p[order[i]] & 0x0F];
    }
    return text;
}

// GUID layout of a GPT entry: the first three groups are stored little-endian, the rest in reading
// order. The bytes 2A E0 31 AA 0F 40 DB 11 95 90 ... read as aa31e02a-400f-11db-9590-..., the form
// of kGptVmfsType.
std::string GuidFormUuid(const unsigned char* p) {
    static const int order[kUuidBytes] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    return UuidText(p, order, {4, 6, 8, 10});
}

// Groups of 8, 8, 4 and 12 digits, with the first three byte-reversed: the bytes 00 01 02 ... 0F
// read as 03020100-07060504-0908-0a0b0c0d0e0f. The map keys are made of this text, so a change of
// form must reach every user of the keys.
std::string VmfsFormUuid(const unsigned char* p) {
    static const int order[kUuidBytes] = {3, 2, 1, 0, 7, 6, 5, 4, 9, 8, 10, 11, 12, 13, 14, 15};
    return UuidText(p, order, {4, 8, 10});
}

std::string HexBytes(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += digits[p[i] >> 4];
        text += digits[p[i] & 0x0F];
    }
    return text;
}

// The first NAA (type 3) or EUI-64 (type 2) designator of a device-
// identification page, looking only at bytes the device sent and the page
// length covers.
bool NameFromIdentificationPage(const unsigned char* page, size_t received, std::string& name) {
    if (received < 4) return false;
    // Bytes 2 and 3 are the big-endian length of what follows the 4-byte page header. With a
    // length of 0x0102 the page covers 262 bytes, but 255 received bytes end the walk at 255.
    const size_t end = std::min(received, 4 + (static_cast<size_t>(page[2]) << 8 | page[3]));
    for (size_t at = 4; at + 4 <= end;) {
        const size_t length = page[at + 3];
        // A designator cut off by the end fails the whole lookup, since a shortened name would
        // look like a valid name of another disk.
        if (at + 4 + length > end) return false;
        const int type = page[at + 1] & 0x0F;
        if (type == 3 || type == 2) {
            name = (type == 3 ? "naa." : "eui.") + HexBytes(page + at + 4, length);
            return true;
        }
        // Other designator types are stepped over by their 4-byte header plus their length: one of
        // 20 bytes at offset 4 puts the next at 28. The step is at least 4, so the loop ends even
        // on zero lengths.
        at += 4 + length;
    }
    return false;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }
}  // namespace

// What the headers of one device say.
struct VMFSSanInfo::SVolumeHeader {
    uint32_t nVersion = 0;
    uint32_t nExtents = 0;
    std::string sDeviceUuid;
    std::string sLvmUuid;
    uint64_t nLvmUuidBlock = 0;  // the block holding the LVM uuid
    size_t nLvmBase = 0;         // where the LVM fields start in it
    // While this is false the three fields below keep their defaults. ReadFsHeader still reports
    // success then, so callers must test it before they use them.
    bool bHasFs = false;
    std::string sFsUuid;
    std::string sLabel;
    uint64_t nBlockSize = 0;
};

// The descriptor -1 stands for no open device, and both iterators start at the end, so a GetNext
// call before the first scan returns false.
VMFSSanInfo::VMFSSanInfo(std::string sysBlockDir, std::string devDir)
    : m_bDiscovered(false),
      m_fd(-1),
      m_bVerbose(false),
      m_nPartitionOffset(0),
      m_eScanAPI(VMFSSanInfo_ScanDeviceTree),
      m_diskIter(m_diskMap.end()),
      m_datastoreIter(m_datastoreMap.end()),
      m_sSysBlockDir(std::move(sysBlockDir)),
      m_sDevDir(std::move(devDir)) {}

VMFSSanInfo::~VMFSSanInfo() { CloseDevice(); }

// The filter is a plain, case-sensitive part of the device path and takes effect at the next
// Discovery; the maps already filled stay as they are.
void VMFSSanInfo::SetDiskFilter(const std::string& filter) {
    ZxCriticalSectionLock lock(&m_lock);
    m_sDiskFilter = filter;
}

void VMFSSanInfo::SetScanAPI(VMFSSanInfo_ScanAPI api) {
    ZxCriticalSectionLock lock(&m_lock);
    if (api != VMFSSanInfo_ScanSysBlock && api != VMFSSanInfo_ScanDeviceTree) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid scan api [%d] keeping [%d]", static_cast<int>(api),
                        static_cast<int>(m_eScanAPI));
        return;
    }
    m_eScanAPI = api;
}

void VMFSSanInfo::EnableVerboseLogging() {
    ZxCriticalSectionLock lock(&m_lock);
    m_bVerbose = true;
}

// Holds the lock for the whole scan, so queries wait and never see half-filled maps. A device that
// cannot be opened or read is passed over; the result is false only when the buffer or the device
// list cannot be had, and then the previous maps stay. True with empty maps means that no VMFS
// disk was found.
bool VMFSSanInfo::Discovery() {
    ZxCriticalSectionLock lock(&m_lock);
    // The buffer is allocated once and kept at this size. The header readers index into it without
    // further checks, and SetUuidString takes the size as the sign that it exists.
    if (m_block.size() != c_nBlockSize) {
        try {
            m_block.assign(c_nBlockSize, 0);
        } catch (const std::bad_alloc&) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to allocate memory for disk header array");
            return false;
        }
    }
    std::vector<VMFSSanInfo_DeviceInfo> devices;
    if (!GetDeviceList(devices)) return false;
    // The maps say what this scan found: a device that went away since the
    // last scan must not be offered to readers any more.
    m_lvmMap.clear();
    m_diskMap.clear();
    m_datastoreMap.clear();
    // Clearing the maps invalidates iterators to their elements, so both walks have to be put back
    // to the end. A caller in the middle of a walk gets false from its next GetNext call.
    m_diskIter = m_diskMap.end();
    m_datastoreIter = m_datastoreMap.end();
    for (const VMFSSanInfo_DeviceInfo& device : devices) {
        if (m_sDiskFilter.empty() || Contains(device.m_sPath, m_sDiskFilter.c_str())) ProcessDevice(device);
    }
    m_bDiscovered = true;
    return true;
}

bool VMFSSanInfo::IsDiscovered() const {
    ZxCriticalSectionLock lock(&m_lock);
    return m_bDiscovered;
}

std::string VMFSSanInfo::ReadSysFile(const std::string& device, const char* file) const {
    const std::string path = m_sSysBlockDir + "/" + device + "/device/" + file;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    std::string value = text.str();
    // Cuts the padding and the newline from the end. For a missing, empty or all-blank file
    // find_last_not_of returns npos, npos + 1 wraps to 0, and the value becomes empty.
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    m_evDebug.DebugLvl(7, __PRETTY_FUNCTION__, "Read %s => %s", path.c_str(), value.c_str());
    return value;
}

bool VMFSSanInfo::GetDeviceList(std::vector<VMFSSanInfo_DeviceInfo>& devices) {
    std::vector<std::string> paths;
    if (m_eScanAPI == VMFSSanInfo_ScanSysBlock) {
        if (DIR* dir = opendir(m_sSysBlockDir.c_str())) {
            while (dirent* e = readdir(dir)) {
                const std::string name = e->d_name;
                // Leaves out the dot entries and names that contain dm- or zxblk. An entry whose
                // node is absent from m_sDevDir is dropped by the stat below.
                if (name[0] == '.' || Contains(name, "dm-") || Contains(name, "zxblk")) continue;
                const std::string node = m_sDevDir + "/" + name;
                struct stat st;
                if (stat(node.c_str(), &st) == 0) paths.push_back(node);
            }
            closedir(dir);
        }
        // readdir gives no fixed order; sorting makes scans of the same disks run in the same
        // order. That matters where two devices carry the same volume, as the later one overwrites
        // the datastore entry.
        std::sort(paths.begin(), paths.end());
    } else if (m_eScanAPI == VMFSSanInfo_ScanDeviceTree) {
        try {
            for (const SP<ZxDevice>& device : ZxDeviceTree::getDevices(ZxDeviceTree::DEVICE_TYPE_DISK)) {
                if (device) paths.push_back(device->getPath());
            }
        } catch (const ZxException& e) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Exception caught in GetDeviceList - %s", e.getMessage().c_str());
            return false;
        }
    } else {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Scan api [%d] lists no devices on this platform",
                        static_cast<int>(m_eScanAPI));
        return false;
    }
    for (const std::string& path : paths) {
        VMFSSanInfo_DeviceInfo device;
        device.m_sPath = path;
        // The sysfs name is the part after the last slash, sda for /dev/sda. Without a slash npos
        // + 1 wraps to 0 and the whole path is used.
        const std::string name = path.substr(path.find_last_of('/') + 1);
        device.m_sFriendlyName = ReadSysFile(name, "vendor") + " " + ReadSysFile(name, "model");
        devices.push_back(device);
    }
    return true;
}

// Closes the device of an earlier call first, so at most one is open. CloseDevice also clears
// m_sDevicePath, so that member must not be passed in as the path. On failure m_fd is negative and
// m_sDevicePath empty.
bool VMFSSanInfo::OpenDevice(const std::string& path, bool writable) {
    CloseDevice();
    m_fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (m_fd < 0) return false;
    m_sDevicePath = path;
    return true;
}

// May be called again at no cost: the descriptor is reset to -1, so a second call does not close a
// number the process has since given to another file.
void VMFSSanInfo::CloseDevice() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_sDevicePath.clear();
}

bool VMFSSanInfo::SeekTo(uint64_t offset) {
    // The range is tested before the cast, since a larger value would turn into a negative offset.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off64_t>::max()) ||
        lseek64(m_fd, static_cast<off64_t>(offset), SEEK_SET) < 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to seek in file %s to offset %llu, %d", m_sDevicePath.c_str(),
                        static_cast<unsigned long long>(offset), errno);
        return false;
    }
    return true;
}

// Discovery passes false and accepts a short block, whose tail reads as zeros. The resignature
// passes true, because it writes the block back and those zeros would overwrite what is on the
// disk.
bool VMFSSanInfo::ReadHeaderBlock(uint64_t offset, bool wholeBlock) {
    const long long n = ReadBlock(offset);
    if (n < 0) return false;
    if (wholeBlock && n != static_cast<long long>(c_nBlockSize)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Short read in file %s at offset %llu: %lld bytes", m_sDevicePath.c_str(),
                        static_cast<unsigned long long>(offset), n);
        return false;
    }
    return true;
}

// Returns the number of bytes read, less than a block when the device ends early, or -1 on
// failure. Reads go on until the block is full, since a single read may return less than was asked
// for.
long long VMFSSanInfo::ReadBlock(uint64_t offset) {
    // Bytes the device does not give read as zeros, never as what the buffer
    // held from another block or device.
    std::fill(m_block.begin(), m_block.end(), 0);
    const unsigned long long at = offset;
    if (!SeekTo(offset)) return -1;
    size_t total = 0;
    while (total < m_block.size()) {
        const ssize_t n = read(m_fd, m_block.data() + total, m_block.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to read in file %s to offset %llu, %d",
                            m_sDevicePath.c_str(), at, errno);
            return -1;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    return static_cast<long long>(total);
}

bool VMFSSanInfo::WriteBlock(uint64_t offset) {
    const unsigned long long at = offset;
    if (!SeekTo(offset)) return false;
    size_t total = 0;
    while (total < m_block.size()) {
        const ssize_t n = write(m_fd, m_block.data() + total, m_block.size() - total);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno and would keep the loop going forever, so it is
        // treated as a full device and logged as ENOSPC.
        if (n <= 0) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to write in file %s to offset %llu, %d",
                            m_sDevicePath.c_str(), at, n < 0 ? errno : ENOSPC);
            return false;
        }
        total += static_cast<size_t>(n);
    }
    return true;
}

// Looks at the first partition entry only, of the MBR or of the GPT, and sets offset only on
// success. A disk without VMFS is an ordinary result and logged at debug level.
bool VMFSSanInfo::FindVmfsPartition(uint64_t& offset) {
    if (ReadBlock(0) < 0) return false;
    const unsigned char* b = m_block.data();
    // The boot signature closes the 512-byte MBR. Its first partition entry starts at 446, so the
    // type is at 450 and the 32-bit start sector at 454.
    if (b[510] != 0x55 || b[511] != 0xAA) return false;
    uint64_t sector = 0;
    if (b[450] == 0xFB) {
        m_evDebug.DebugLvl(7, __PRETTY_FUNCTION__, "Found MBR VMFS partition");
        sector = Le32(b + 454);
    } else if (b[450] == 0xEE && GuidFormUuid(b + 1024) == kGptVmfsType) {
        m_evDebug.DebugLvl(7, __PRETTY_FUNCTION__, "Found GPT VMFS partition");
        sector = Le64(b + 1056);
    } else {
        m_evDebug.DebugLvl(7, __PRETTY_FUNCTION__, "No VMFS partition on %s", m_sDevicePath.c_str());
        return false;
    }
    // Every header read must stay addressable by a signed 64-bit offset.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<off64_t>::max()) - kHeaderReach;
    // Dividing the limit instead of multiplying the sector keeps the test itself from overflowing;
    // a GPT start sector may be any 64-bit value. After it, sector * 512 and the header offsets
    // added later fit.
    if (sector > limit / 512) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VMFS partition of %s starts beyond the device's reach at sector %llu",
                        m_sDevicePath.c_str(), static_cast<unsigned long long>(sector));
        return false;
    }
    offset = sector * 512;
    return true;
}

// Fills the LVM part of header and records where the LVM uuid was found, so that
// ResignatureDatastore can change it in place. False means a failed read or a wrong magic number.
bool VMFSSanInfo::ReadLvmHeader(uint64_t partitionOffset, bool wholeBlocks, SVolumeHeader& header) {
    const uint64_t at = partitionOffset + kLvmHeaderOffset;
    if (!ReadHeaderBlock(at, wholeBlocks)) return false;
    const unsigned char* b = m_block.data();
    const uint32_t magic = Le32(b);
    if (magic != kLvmMagic) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Magic # not found on VMFS partition read from %llu, found 0x%x expected 0x%x",
                        static_cast<unsigned long long>(at), magic, kLvmMagic);
        return false;
    }
    header.nVersion = Le32(b + 4);
    m_evDebug.DebugLvl(7, __PRETTY_FUNCTION__, "Found VMFS version %d", static_cast<int>(header.nVersion));
    // Has to be taken before the second read below, which replaces the buffer's contents for
    // versions above 5.
    header.sDeviceUuid = VmfsFormUuid(b + kDeviceUuidAt);
    header.nLvmUuidBlock = at;
    header.nLvmBase = 512;
    // Up to version 5 the LVM fields start 512 bytes into the same block, with the uuid at 596 and
    // the extent count at 656. Later versions hold them at the start of the block 4096 bytes on,
    // at 84 and 144.
    if (header.nVersion > 5) {
        header.nLvmUuidBlock = at + kLvmSecondBlock;
        header.nLvmBase = 0;
        if (!ReadHeaderBlock(header.nLvmUuidBlock, wholeBlocks)) return false;
    }
    // The pointer b is still good after the second read, because ReadBlock refills the buffer
    // without resizing it; it now shows the newer block.
    header.sLvmUuid = VmfsFormUuid(b + header.nLvmBase + kLvmUuidAt);
    header.nExtents = Le32(b + header.nLvmBase + kExtentsAt);
    m_evDebug.DebugLvl(7, __PRETTY_FUNCTION__, "LVM UUID %s/%s with %d extents", header.sDeviceUuid.c_str(),
                       header.sLvmUuid.c_str(), static_cast<int>(header.nExtents));
    return true;
}

// Run it after ReadLvmHeader, whose extent count chooses the message. A missing magic number is no
// failure: it returns true with bHasFs false, and the caller decides by the extent count. On
// success the file system block stays in m_block, which ResignatureDatastore edits there.
bool VMFSSanInfo::ReadFsHeader(uint64_t partitionOffset, bool wholeBlocks, SVolumeHeader& header) {
    if (!ReadHeaderBlock(partitionOffset + kFsHeaderOffset, wholeBlocks)) return false;
    const unsigned char* b = m_block.data();
    header.bHasFs = Le32(b) == kFsMagic;
    if (!header.bHasFs) {
        if (header.nExtents < 2) {
            m_evDebug.DebugLvl(7, __PRETTY_FUNCTION__, "Did not find VMFS File System header");
        } else {
            m_evDebug.DebugLvl(7, __PRETTY_FUNCTION__,
                               "Did not find VMFS File System header; this may not be the first extent");
        }
        return true;
    }
    header.sFsUuid = VmfsFormUuid(b + kFsUuidAt);
    // The whole label field, as a resignature writes it.
    const char* label = reinterpret_cast<const char*>(b + kLabelAt);
    // The length is bounded by the field, so a label that fills all 128 bytes without a
    // terminating zero does not run into the fields behind it.
    header.sLabel.assign(label, strnlen(label, kLabelField));
    header.nBlockSize = Le64(b + kBlockSizeAt);
    m_evDebug.DebugLvl(7, __PRETTY_FUNCTION__, "Found VMFS volume %s %s block Size %llu", header.sLabel.c_str(),
                       header.sFsUuid.c_str(), static_cast<unsigned long long>(header.nBlockSize));
    return true;
}

void VMFSSanInfo::ProcessDevice(const VMFSSanInfo_DeviceInfo& device) {
    m_evDebug.DebugLvl(7, __PRETTY_FUNCTION__, "Processing %s %s", device.m_sPath.c_str(),
                       device.m_sFriendlyName.c_str());
    // Discovery only reads; the resignature alone opens for writing.
    if (!OpenDevice(device.m_sPath, false)) {
        // A proxy without the SAN's LUNs lists only disks it may not open
        // (its own system disk): passing one over is expected, not an error.
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Unable to open the disk %s", device.m_sPath.c_str());
        return;
    }
    DeviceCloser closer(this);
    std::string key = device.m_sPath;
    if (!device.m_sAltName.empty()) {
        m_evDebug.DebugLvl(7, __PRETTY_FUNCTION__, "%s => %s", device.m_sPath.c_str(), device.m_sAltName.c_str());
        key = device.m_sAltName;
    }
    if (!FindVmfsPartition(m_nPartitionOffset)) return;
    SVolumeHeader header;
    if (!ReadLvmHeader(m_nPartitionOffset, false, header)) return;
    if (!ReadFsHeader(m_nPartitionOffset, false, header)) return;
    // Without a file system header the disk can only be a further extent of a larger volume. With
    // an extent count of 0 or 1 that is ruled out and the disk is not recorded.
    if (!header.bHasFs && header.nExtents < 2) return;

    VMFSSanInfo_DiskInfo disk;
    int readOnly = 0;
    // A failed query does not drop the disk: it is recorded with the default of m_bReadOnly.
    if (ioctl(m_fd, BLKROGET, &readOnly) == 0) {
        disk.m_bReadOnly = readOnly != 0;
    } else {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ioctl failed on device %s, %d", device.m_sPath.c_str(), errno);
    }
    disk.m_sDevice = key;
    disk.m_sFriendlyName = device.m_sFriendlyName;
    disk.m_sLvmUuid = header.sLvmUuid;
    disk.m_nPartitionOffset = m_nPartitionOffset;
    // Stored before the file system test, so that further extents get a disk entry too. They reach
    // their datastore through the LVM uuid, in whatever order the extents are scanned.
    m_diskMap[key] = disk;
    if (!header.bHasFs) return;

    VMFSSanInfo_DatastoreInfo datastore;
    datastore.m_sLabel = header.sLabel;
    datastore.m_sFsUuid = header.sFsUuid;
    datastore.m_sDeviceUuid = header.sDeviceUuid;
    datastore.m_sLvmUuid = header.sLvmUuid;
    datastore.m_nVersion = header.nVersion;
    datastore.m_nExtents = header.nExtents;
    datastore.m_nBlockSize = header.nBlockSize;
    m_lvmMap[header.sLvmUuid] = header.sFsUuid;
    // Keyed by the file system uuid, so two devices showing the same volume give one datastore,
    // with the values of the later one, but two disk entries.
    m_datastoreMap[header.sFsUuid] = datastore;
}

size_t VMFSSanInfo::CountDatastores() const {
    ZxCriticalSectionLock lock(&m_lock);
    return m_datastoreMap.size();
}

// Appends to labels, and the result tells whether the list holds anything afterwards. Pass an
// empty list to learn whether the scan found a datastore.
bool VMFSSanInfo::GetDatastores(std::list<std::string>& labels) const {
    ZxCriticalSectionLock lock(&m_lock);
    for (const auto& entry : m_datastoreMap) labels.push_back(entry.second.m_sLabel);
    return !labels.empty();
}

bool VMFSSanInfo::GetFirstDatastore(std::string& label, std::string& fsUuid) {
    ZxCriticalSectionLock lock(&m_lock);
    m_datastoreIter = m_datastoreMap.begin();
    // GetNextDatastore takes m_lock again in the same thread, so the lock has to be recursive. The
    // position belongs to the object: two callers walking at once would take entries from each
    // other.
    return GetNextDatastore(label, fsUuid);
}

bool VMFSSanInfo::GetNextDatastore(std::string& label, std::string& fsUuid) {
    ZxCriticalSectionLock lock(&m_lock);
    if (m_datastoreIter == m_datastoreMap.end()) return false;
    label = m_datastoreIter->second.m_sLabel;
    fsUuid = m_datastoreIter->second.m_sFsUuid;
    ++m_datastoreIter;
    return true;
}

// Compares labels without regard to case. Pass fsUuid empty: it carries the match from one round
// to the next, and a second datastore of that label with another uuid makes the result false. It
// then still holds the first uuid.
bool VMFSSanInfo::GetDatastoreUuid(const std::string& label, std::string& fsUuid) const {
    ZxCriticalSectionLock lock(&m_lock);
    for (const auto& entry : m_datastoreMap) {
        const VMFSSanInfo_DatastoreInfo& ds = entry.second;
        if (strcasecmp(ds.m_sLabel.c_str(), label.c_str()) != 0) continue;
        if (!fsUuid.empty() && fsUuid != ds.m_sFsUuid) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Duplicate datastore named [%s] detected", label.c_str());
            return false;
        }
        fsUuid = ds.m_sFsUuid;
    }
    return !fsUuid.empty();
}

bool VMFSSanInfo::GetDatastoreDisks(const std::string& fsUuid, std::list<std::string>& devices, bool& readOnly,
                                    int& extents) const {
    ZxCriticalSectionLock lock(&m_lock);
    auto ds = m_datastoreMap.find(fsUuid);
    if (ds == m_datastoreMap.end()) return false;
    readOnly = false;
    for (const auto& entry : m_diskMap) {
        if (entry.second.m_sLvmUuid != ds->second.m_sLvmUuid) continue;
        devices.push_back(entry.first);
        readOnly = readOnly || entry.second.m_bReadOnly;
    }
    // The count comes from the LVM header, not from the disks found: a header that says 3 while
    // two disks match gives two devices and extents 3. The device list is appended to, and
    // readOnly is true when at least one matching disk is read-only.
    extents = static_cast<int>(ds->second.m_nExtents);
    return true;
}

bool VMFSSanInfo::GetFirstDisk(std::string& device, std::string& label, std::string& fsUuid, bool& readOnly) {
    ZxCriticalSectionLock lock(&m_lock);
    m_diskIter = m_diskMap.begin();
    return GetNextDisk(device, label, fsUuid, readOnly);
}

bool VMFSSanInfo::GetNextDisk(std::string& device, std::string& label, std::string& fsUuid, bool& readOnly) {
    ZxCriticalSectionLock lock(&m_lock);
    if (m_diskIter == m_diskMap.end()) return false;
    const VMFSSanInfo_DiskInfo& disk = m_diskIter->second;
    device = disk.m_sDevice;
    readOnly = disk.m_bReadOnly;
    // Cleared first because a disk may have no known datastore, for example when the first extent
    // of its volume was not found. The call still returns true, with label and uuid empty.
    fsUuid.clear();
    label.clear();
    auto lvm = m_lvmMap.find(disk.m_sLvmUuid);
    if (lvm != m_lvmMap.end()) {
        fsUuid = lvm->second;
        auto ds = m_datastoreMap.find(fsUuid);
        if (ds != m_datastoreMap.end()) label = ds->second.m_sLabel;
    }
    ++m_diskIter;
    return true;
}

bool VMFSSanInfo::GetDiskFriendlyName(const std::string& device, std::string& name) const {
    ZxCriticalSectionLock lock(&m_lock);
    auto it = m_diskMap.find(device);
    if (it == m_diskMap.end()) return false;
    name = it->second.m_sFriendlyName;
    return true;
}

// Answers from the disk entry when the name is known, otherwise asks the device and stores the
// answer. A failed inquiry is not stored, so the next call tries again.
bool VMFSSanInfo::GetDiskCanonicalName(const std::string& device, std::string& name) {
    {
        ZxCriticalSectionLock lock(&m_lock);
        auto it = m_diskMap.find(device);
        if (it == m_diskMap.end()) return false;
        if (!it->second.m_sCanonicalName.empty()) {
            name = it->second.m_sCanonicalName;
            return true;
        }
    }
    // The inquiry may take seconds: readers of the maps do not wait for it.
    std::string found;
    const bool ok = LookupDiskCanonicalName(device, found);
    name = found;
    if (!ok) return false;
    ZxCriticalSectionLock lock(&m_lock);
    // Searched again, since a Discovery may have cleared the map while the lock was free; the
    // earlier iterator must not be kept across the inquiry. If the disk is gone the name is still
    // returned, just not stored.
    auto it = m_diskMap.find(device);
    if (it != m_diskMap.end()) it->second.m_sCanonicalName = found;
    return true;
}

// Takes no lock and touches neither the maps nor the block buffer, so it works without a
// Discovery, for any device the device tree can open. name is empty after a failure.
bool VMFSSanInfo::LookupDiskCanonicalName(const std::string& device, std::string& name) const {
    name.clear();
    ZxDeviceError error;
    SP<ZxDevice> scsiDevice;
    try {
        scsiDevice = ZxDeviceTree::getDevice(device, &error);
    } catch (const ZxException& e) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Exception caught opening device [%s] - %s", device.c_str(),
                        e.getMessage().c_str());
        return false;
    }
    if (!scsiDevice) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open scsi device [%s] - %s", device.c_str(),
                        error.getText().c_str());
        return false;
    }
    auto* scsi = dynamic_cast<ZxDeviceScsiIface*>(scsiDevice->getInterface(ZxDeviceScsiIface::c_szName));
    if (!scsi) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "'%s' is not a SCSI device", device.c_str());
        return false;
    }
    // INQUIRY, vital product data, page 0x83 (device identification).
    const unsigned char cdb[6] = {0x12, 0x01, 0x83, 0x00, 0xFF, 0x00};
    // The size matches the allocation length 0xFF in the command above; change the two together.
    unsigned char page[255] = {};
    int received = -1;
    try {
        received = scsi->sendCommand(cdb, sizeof(cdb), page, sizeof(page), ZxDeviceScsiIface::DIR_FROM_DEVICE, 1,
                                     nullptr, 0, 10, error);
    } catch (const ZxException& e) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Exception caught sending scsi command to device [%s] - %s",
                        device.c_str(), e.getMessage().c_str());
        return false;
    }
    if (received < 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to send scsi command to device [%s] - %s", device.c_str(),
                        error.getText().c_str());
        return false;
    }
    return NameFromIdentificationPage(page, std::min(static_cast<size_t>(received), sizeof(page)), name);
}

// Gives the volume on this disk a new label and changes its file system and LVM uuids. The maps
// are not updated and show the old values until the next Discovery. For a further extent of a
// larger volume nothing is written and the result is true.
bool VMFSSanInfo::ResignatureDatastore(const std::string& device, const std::string& newLabel) {
    ZxCriticalSectionLock lock(&m_lock);
    auto disk = m_diskMap.find(device);
    if (disk == m_diskMap.end()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "[%s] is not present in the disk map", device.c_str());
        return false;
    }
    if (!OpenDevice(device, true)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Cannot open disk [%s]", device.c_str());
        return false;
    }
    DeviceCloser closer(this);
    const uint64_t partition = disk->second.m_nPartitionOffset;
    // Only whole blocks are written back: a short read fails before any write.
    SVolumeHeader header;
    // Both headers are read and checked before the first write. The file system header has to come
    // second, because the edits below work on the block it leaves in the buffer.
    if (!ReadLvmHeader(partition, true, header)) return false;
    if (!ReadFsHeader(partition, true, header)) return false;
    if (!header.bHasFs) {
        if (header.nExtents < 2) return false;
        m_evDebug.DebugLvl(1, __PRETTY_FUNCTION__, "Disk [%s] is not the first extent for datastore", device.c_str());
        return true;
    }
    // Leaves room for the terminating zero: a label of 200 bytes is cut to 127. Old bytes behind
    // the zero stay in the field, but ReadFsHeader stops at the zero.
    const size_t length = std::min(newLabel.size(), kLabelField - 1);
    std::memcpy(m_block.data() + kLabelAt, newLabel.data(), length);
    m_block[kLabelAt + length] = 0;
    // Each byte goes up by one by itself, without a carry: 0x2A becomes 0x2B and 0xFF becomes
    // 0x00. All 16 bytes differ afterwards, so the new uuid cannot equal the old one.
    for (size_t i = 0; i < kUuidBytes; ++i) ++m_block[kFsUuidAt + i];
    if (!WriteBlock(partition + kFsHeaderOffset)) return false;

    // The buffer still holds the file system block, so the LVM block must be read again before its
    // uuid is changed. Its place comes from ReadLvmHeader: byte 596 up to version 5, byte 84 of
    // the second block after that.
    if (!ReadHeaderBlock(header.nLvmUuidBlock, true)) return false;
    for (size_t i = 0; i < kUuidBytes; ++i) ++m_block[header.nLvmBase + kLvmUuidAt + i];
    if (!WriteBlock(header.nLvmUuidBlock)) return false;
    // Success means the new signature is on the device.
    if (fsync(m_fd) != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to flush %s, %d", m_sDevicePath.c_str(), errno);
        return false;
    }
    return true;
}

// Changes the buffer in memory only; nothing goes to a device, and the next ReadBlock wipes it. It
// needs the buffer that Discovery allocates.
bool VMFSSanInfo::SetUuidString(int offset, const std::string& guid) {
    ZxCriticalSectionLock lock(&m_lock);
    // The sign is tested before the cast, which would turn a negative offset into a huge one. The
    // last offset allowed is the block size less 16.
    if (m_block.size() != c_nBlockSize || offset < 0 ||
        static_cast<size_t>(offset) + kUuidBytes > m_block.size()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No room for a uuid at offset [%d]", offset);
        return false;
    }
    unsigned int bytes[kUuidBytes];
    // Converts into a separate array first, so a text that cannot be converted leaves the buffer
    // unchanged.
    if (!ConvertGUIDStringToBuffer(guid, bytes, static_cast<int>(kUuidBytes))) return false;
    for (size_t i = 0; i < kUuidBytes; ++i) m_block[static_cast<size_t>(offset) + i] = static_cast<unsigned char>(bytes[i]);
    return true;
}

// Needs no scan, as the member it calls uses only the device tree. The linkage is C but the
// parameters are std::string references, so the caller must be C++ built with a matching library.
// Returns 1 on success and 0 on failure.
extern "C" ZX_EXPORT int LookupDiskCanonicalName(const std::string& device, std::string& name) {
    VMFSSanInfo scanner;
    return scanner.LookupDiskCanonicalName(device, name) ? 1 : 0;
}
