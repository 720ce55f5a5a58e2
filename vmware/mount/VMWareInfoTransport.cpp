// Transport choice and proxy preparation for a streaming backup: the
// one-time clean-up of the proxy, the transport limits for one machine and
// the index names under which disks are catalogued.
#include <set>
#include <string>

#include "common/FormatUtils.h"
#include "disk/VMDiskInfo.h"
#include "platform/base/FXString.h"
#include "platform/config/ZXPlatformInfo.h"
#include "vmware/VMWareInfo.h"

namespace {
const size_t kIndexNameLimit = 32;
const size_t kMaxExtensionLength = 9;
}  // namespace

void CVMWareInfo::_PrepareKELQProxy() {
    // Two jobs starting together clean up once.
    ZxCriticalSectionLock lock(&c_prepareKELQProxyCS);
    if (c_prepareKELQProxyComplete) return;
    // Empty names: what earlier kit sessions of any machine left.
    if (m_pDiskInfo) m_pDiskInfo->Cleanup("", "", "", "", "", "");
    CleanupOrphanedDisks();
    c_prepareKELQProxyComplete = true;
}

void CVMWareInfo::AdjustTransportModeForBackup(const MountCtx& ctx, const VMInfoStructs::SVMInfo& vm,
                                               EVcbTransportMode& mode, bool& allowSAN, bool& allowHotAdd) {
    (void)allowSAN;  // the disk layer's Connect makes the final choice
    if (vm.strBiosUuid == GetLocalVMGuid()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Forcing NBD transport mode for local VM");
        mode = VCB_TRANSPORT_NBD;
    }

    bool nfsUsed = false;
    std::set<std::string> looked;
    for (const auto& disk : vm.vecDisks) {
        if (disk.nDatastoreKind != 2 || looked.count(disk.strDatastoreName)) continue;
        VMInfoStructs::SDatastoreInfo ds;
        if (!GetDSInfoForDSFromCache(disk.strDatastoreName, vm.strHostName, ds)) {
            // Not marked: a later disk on it asks again.
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get datastore info for [%s]",
                            disk.strDatastoreName.c_str());
            continue;
        }
        if (ds.strType == "NFS") {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Datastore [%s] is NFS", disk.strDatastoreName.c_str());
            nfsUsed = true;
        }
        looked.insert(disk.strDatastoreName);
    }

    const std::string proxyHost = GetLocalVMHost();
    if (!proxyHost.empty() && FXString::CompareNoCase(proxyHost, vm.strHostName) != 0) {
        unsigned int skipHotAdd = ZXPlatformInfo().getNumber("VirtualServer", "SkipHotAddForNFSLock", 1u);
        if (skipHotAdd != 0 && nfsUsed) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Disabling Hotadd for VM [%s] on NFS storage hosted by [%s].  Proxy is hosted by [%s]",
                            vm.strVMName.c_str(), vm.strHostName.c_str(), proxyHost.c_str());
            allowHotAdd = false;
        }
    }

    if (ctx.m_bBackupCopy && (ctx.m_nSnapEngineID == 55 || ctx.m_nSnapEngineID == 56)) {
        VMInfoStructs::SDatastoreInfo ds;
        if (!GetDSInfoForDSFromCache(vm.strDatastoreName, vm.strHostName, ds)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get info for datastore [%s]", vm.strDatastoreName.c_str());
        } else if (ds.vecLuns.empty()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Datastore [%s] extents list is empty", vm.strDatastoreName.c_str());
        } else {
            const std::string& path = ds.vecLuns.front().strCanonicalName;
            if (path.find(".snapshot") != std::string::npos) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Forcing NBD mode for Nutanix backup copy from .snapshot [%s]",
                                path.c_str());
                mode = VCB_TRANSPORT_NBD;
            } else {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Not changing transport mode for Nutanix path [%s]", path.c_str());
            }
        }
    }
}

std::string CVMWareInfo::GetEncodedIndexingName(const std::string& name) {
    // Catalogs already written hold names cut at 32 characters; the cut
    // stays, even where it splits a multi-byte character.
    size_t limit = kIndexNameLimit;
    std::string extension;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.size() - dot <= kMaxExtensionLength) {
        extension = name.substr(dot);
        if (dot < limit) limit = dot;
    }
    std::string encoded;
    if (!Utf8ToBase64EncodeFromFirstUnicodeChar(name.substr(0, limit), encoded)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to convert [%s] to Base64.", name.c_str());
        return name;
    }
    for (char& c : encoded)
        if (c == '/') c = '_';
    encoded += extension;
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Generated Indexing Name : [%s]", encoded.c_str());
    return encoded;
}
