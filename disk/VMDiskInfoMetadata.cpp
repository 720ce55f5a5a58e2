// Key-value metadata of open disks: read from the kit, queued by the agent
// and written when the disk is closed. Keys beginning with "fcd." mark a
// first-class disk instead of being written.
#include <strings.h>

#include <cstring>

#include <vector>

#include "disk/VMDiskInfo.h"
#include "disk/VixDiskLibFunctions.h"

namespace {
const size_t kFirstBufferBytes = 1024;
// The kit is asked again with the size it names, a few times and within a
// bound, so a long list or value is neither dropped nor allowed to grow
// without limit.
const int kBufferAttempts = 5;
const size_t kMaxBufferBytes = 16u << 20;

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}
}  // namespace

// One kit query into a buffer that grows to the size the kit asks for.
// On success buffer holds the answer (and a terminating zero beyond it).
static VixError QueryGrowing(EvDebug& log, const char* what, std::vector<char>& buffer,
                             const std::function<VixError(char*, size_t, size_t*)>& query) {
    size_t size = kFirstBufferBytes;
    VixError error = ZXVDDK_E_FAIL;
    for (int attempt = 0; attempt < kBufferAttempts; ++attempt) {
        buffer.assign(size + 1, '\0');
        size_t required = 0;
        error = query(buffer.data(), size, &required);
        if (ZXVDDK_ERROR_CODE(error) != ZXVDDK_E_BUFFER_TOO_SMALL) return error;
        log.Debug(__PRETTY_FUNCTION__, "%s failed %d bytes are required, %d bytes available", what,
                  static_cast<int>(required), static_cast<int>(size));
        if (required <= size || required > kMaxBufferBytes) break;
        size = required;
    }
    return error;
}

bool CVMDiskInfo::GetDiskMetadata(const VmdkHandle& handle, std::vector<VMInfoStructs::SDiskMetadataInfo>& metadata) {
    if (!_VerifyDiskHandle(handle)) return _RefuseDiskHandle(handle, __PRETTY_FUNCTION__);
    CVMDiskInfoDiskHandle* disk = _DiskOfHandle(handle);
    // Block-info metadata, or metadata queued and not yet written.
    if (!disk->m_metadata.empty()) {
        metadata = disk->m_metadata;
        return true;
    }
    if (disk->m_nKind != eDiskAccessKit) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "invalid mode [%d] to get disk metadata", static_cast<int>(disk->m_nKind));
        return false;
    }
    VixDiskLibHandle kit = GetVIXDiskHandle(disk);
    if (!kit || !g_vixDiskLib.VixDiskLib_GetMetadataKeys || !g_vixDiskLib.VixDiskLib_ReadMetadata) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No disk kit handle to read the metadata of disk [%s]",
                        disk->m_sDiskName.c_str());
        return false;
    }
    std::vector<char> keys;
    VixError error = QueryGrowing(m_evDebug, "VixDiskLib_GetMetadataKeys", keys, [&](char* buf, size_t len, size_t* req) {
        return g_vixDiskLib.VixDiskLib_GetMetadataKeys(kit, buf, len, req);
    });
    if (error != ZXVDDK_OK) {
        VixDiskLibErrWrapper wrapped(error, __LINE__);
        m_evDebug.Error(__PRETTY_FUNCTION__, "VixDiskLib_GetMetadataKeys failed Err=%x %s", wrapped.ErrorCode(),
                        wrapped.Description().c_str());
        return false;
    }
    metadata.clear();
    // Texts each ended by a zero byte; an empty text ends the list.
    for (const char* key = keys.data(); *key && key < keys.data() + keys.size(); key += strlen(key) + 1) {
        std::vector<char> value;
        error = QueryGrowing(m_evDebug, "VixDiskLib_ReadMetadata", value, [&](char* buf, size_t len, size_t* req) {
            return g_vixDiskLib.VixDiskLib_ReadMetadata(kit, key, buf, len, req);
        });
        if (error != ZXVDDK_OK) {
            VixDiskLibErrWrapper wrapped(error, __LINE__);
            m_evDebug.Error(__PRETTY_FUNCTION__, "VixDiskLib_ReadMetadata failed for [%s] Err=%x %s", key,
                            wrapped.ErrorCode(), wrapped.Description().c_str());
            continue;
        }
        VMInfoStructs::SDiskMetadataInfo entry;
        entry.strKey = key;
        entry.strValue = value.data();
        metadata.push_back(entry);
    }
    return !metadata.empty();
}

bool CVMDiskInfo::SetDiskMetadata(const VmdkHandle& handle,
                                  const std::vector<VMInfoStructs::SDiskMetadataInfo>& metadata) {
    if (!_VerifyDiskHandle(handle)) return _RefuseDiskHandle(handle, __PRETTY_FUNCTION__);
    CVMDiskInfoDiskHandle* disk = _DiskOfHandle(handle);
    for (const VMInfoStructs::SDiskMetadataInfo& entry : metadata) {
        if (StartsWithNoCase(entry.strKey, "fcd.")) {
            disk->m_bFirstClassDisk = true;
            if (StartsWithNoCase(entry.strKey, "fcd.name")) disk->m_sFirstClassDiskName = entry.strValue;
        } else {
            disk->m_metadata.push_back(entry);
        }
    }
    return true;
}

bool CVMDiskInfo::_WriteDiskMetadata(CVMDiskInfoDiskHandle* disk) {
    if (!disk) return false;
    if (disk->m_sNFSMountPath.empty()) {
        const std::string mode = disk->m_sTransportMode;
        if (mode != "nbd" && mode != "nbdssl") {
            // Hot-add and SAN handles cannot write metadata.
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Reopening disk handle in NBD to apply disk metadata");
            if (!ReopenDiskUsingNBD(disk)) return false;
        } else {
            OpenHostDiskHandle(disk, disk->m_bVolumeMount, false, false);
        }
    }
    VixDiskLibHandle kit = GetVIXDiskHandle(disk);
    if (!kit || !g_vixDiskLib.VixDiskLib_WriteMetadata) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No disk kit handle to write the metadata of disk [%s]",
                        disk->m_sDiskName.c_str());
        return false;
    }
    for (const VMInfoStructs::SDiskMetadataInfo& entry : disk->m_metadata) {
        VixError error = g_vixDiskLib.VixDiskLib_WriteMetadata(kit, entry.strKey.c_str(), entry.strValue.c_str());
        if (error != ZXVDDK_OK) {
            VixDiskLibErrWrapper wrapped(error, __LINE__);
            m_evDebug.Error(__PRETTY_FUNCTION__, "VixDiskLib_WriteMetadata failed Err=%x %s", wrapped.ErrorCode(),
                            wrapped.Description().c_str());
            // The close reports it: a restore whose disk metadata is missing is not a success.
            m_sLastErrorDetails = "The metadata of disk [" + disk->m_sDiskName + "] could not be written (key [" +
                                  entry.strKey + "]: " + wrapped.Description() + ")";
            return false;
        }
    }
    return true;
}
