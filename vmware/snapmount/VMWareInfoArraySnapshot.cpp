// The array snapshot of a job through the snapshot manager: taking it,
// recording the job's metadata document, reading a job's (or the test
// clones') snapshot volume records back, rebuilding the volume list from the
// metadata document, and logging a record.
#include <climits>
#include <cstdlib>

#include "platform/base/FXPath.h"
#include "platform/base/FXString.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "snap/SnapCtxRoles.h"
#include "snap/VMSnapUtils.h"
#include "vmware/LiveMountCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {
// Request flags of the test clones' records.
const unsigned int kTestCloneRetrieveFlags = 0x48020;
const unsigned int kTestCloneActionFlags = 0xA00;

// A decimal number that fits 32 bits.
bool ReadNumber(const std::string& text, unsigned int& value) {
    // Ten digits reach at most 9999999999, which strtoull holds in 64 bits, so the range test
    // below sees the true value. 4294967295 passes and 4294967296 is refused. An empty text, a
    // sign or a blank also gives false, and then value is left untouched.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long wide = strtoull(text.c_str(), nullptr, 10);
    if (wide > UINT_MAX) return false;
    value = static_cast<unsigned int>(wide);
    return true;
}

// Keeps empty pieces and returns at least one piece: "7:1,,9:2" split at the comma gives "7:1", ""
// and "9:2", and an empty text gives one empty piece. The caller has to check what the pieces
// hold.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}
}  // namespace

// The snapshot itself is taken by TakeArraySnapshot, which gets two callbacks: one runs the job's
// pre and post commands for a phase, the other records the metadata document's path. Both capture
// locals by reference, so they may run only while this call is still on the stack.
int CVMWareInfo::_CreateHWSnapshot(const MountCtx& ctx) {
    const char* const sig = __PRETTY_FUNCTION__;
    const int result = CVMSnapUtil::TakeArraySnapshot(
        m_evDebug, sig, ctx, m_volSnapInfo,
        [&](ZXPrePostSnapCmdPhase phase, int status) { return ExecutePrePostSnapOperation(ctx, phase, status); },
        [&] {
            if (_SetSnapMetadaFile(ctx)) return true;
            m_evDebug.Error(sig, "_SetSnapMetadaFile() Failed");
            return false;
        });
    // Called after a failed snapshot as well as a good one, with the result as argument; the
    // caller of this method gets that same result either way.
    if (!SnapRoles::AppAware(ctx)) _DoFinalizeOrAbort(ctx, result);
    return result;
}

void CVMWareInfo::_DoFinalizeOrAbort(const MountCtx&, int) {}

// Settles the name only and writes no document. Job 41 with the results folder /jr gives
// /jr/backup_41.xml. The path is appended on each call, so a repeated call for one job lists it
// again.
int CVMWareInfo::_SetSnapMetadaFile(const MountCtx& ctx) {
    m_strSnapshotJobID = std::to_string(ctx.m_nJobID);
    const std::string path = SnapRoles::JobResultsFolder(ctx) + "/" + "backup_" + m_strSnapshotJobID + ".xml";
    m_lstMetadataFiles.push_back(path);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Metadata File Name:[%s]", path.c_str());
    return 1;
}

// Loads the records into m_volSnapInfo, then leaves early where no metadata document is needed:
// for a snapshot backup, and for an Indexing V2 job on a snapshot source that is not a restore.
// Otherwise it walks the volumes, stores their ids in the context and looks for the document in
// the job results folder.
int CVMWareInfo::_GetVOLSNAPInfo(const MountCtx& ctx) {
    if (!_GetVolSnapInfo(ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the volsnapInfo Information");
        return 0;
    }
    _DumpVolSnapInfo(m_volSnapInfo);
    if (SnapRoles::SnapshotBackup(ctx)) return 1;
    if (SnapRoles::SnapshotSource(ctx) && SnapRoles::IndexingV2(ctx) && !SnapRoles::SnapshotRestore(ctx)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Setting snapjob:[%llu]", ctx.m_nSnapshotJobID);
        m_strSnapshotJobID = std::to_string(ctx.m_nSnapshotJobID);
        return 1;
    }
    const bool perVMEngine = IsVMCentricSnapEngine(static_cast<int>(SnapRoles::SnapEngineId(ctx)));
    const std::string& folder = SnapRoles::JobResultsFolder(ctx);
    for (const SMVolumeInfo& volume : m_volSnapInfo.getVolumes()) {
        // The context is const, yet these accessors can be assigned through, so each volume
        // overwrites the ids of the one before it. After a full walk the last volume's ids remain;
        // after an early return, those of the volume that ended it.
        SnapRoles::ZenfoldIdOut(ctx) = volume.getZenfoldId();
        SnapRoles::AppIdOut(ctx) = volume.getAppId();
        if (SnapRoles::LookUpByArchiveFile(ctx)) {
            SnapRoles::SnapshotJobIdOut(ctx) = static_cast<unsigned int>(volume.getJobId());
            m_strSnapshotJobID = std::to_string(ctx.m_nSnapshotJobID);
        }
        // With a per-VM engine the walk goes on only for the ids stored above; no document is
        // looked for and the method ends with 1.
        if (perVMEngine) continue;
        // The check and the download form one step for every reader of the
        // object's documents.
        ZxCriticalSectionLock hold(&m_metadataLock);
        const std::string name = CVMSnapUtil::GetSnapMetadataFileName(std::to_string(ctx.m_nSnapshotJobID));
        const std::string path = folder + "/" + name;
        // A document already on disk ends the walk for the remaining volumes too, as a success.
        // The test stands before the Indexing V2 one, so that such a job also stops here when the
        // file exists and merely moves on to the next volume when it does not.
        if (FXPath::DoesPathExist(path) == 1) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Metadata file [%s] already exists", path.c_str());
            return 1;
        }
        if (SnapRoles::IndexingV2(ctx)) continue;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Downloading Metadata File Name:[%s]", name.c_str());
        // A failed download ends the method with 0, but the ids already put into the context and
        // m_strSnapshotJobID stay as they are. After a good one the loop continues with the next
        // volume.
        if (!DownloadMetadataFiles(ctx, folder, {name})) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Download Metadata file failed");
            return 0;
        }
    }
    return 1;
}

// "12:3,x:4,15:6" adds two volumes, 12 and 15, with 3 and 6 in the second reserve field and the
// same zenfold id in both. A piece that is not exactly two numbers is passed over without a
// message, so a malformed string can add nothing at all.
void CVMWareInfo::ParseTestCloneVolumes(const std::string& cleanup, unsigned int zenfoldId, SMVolSnapInfo& record) {
    for (const std::string& piece : Split(cleanup, ',')) {
        const std::vector<std::string> parts = Split(piece, ':');
        unsigned int volumeId = 0;
        unsigned int second = 0;
        if (parts.size() != 2 || !ReadNumber(parts[0], volumeId) || !ReadNumber(parts[1], second)) continue;
        SMVolumeInfo volume;
        volume.reset();
        volume.setSMVolumeId(volumeId);
        volume.setZenfoldId(zenfoldId);
        volume.setReserveField2(second);
        record.addVolume(volume, false);
    }
}

// The request is built in a local record that the client fills in place. It reaches m_volSnapInfo
// only after the call succeeded, so a failure leaves the earlier volume records untouched.
int CVMWareInfo::_GetVOLSNAPInfoTestClones(const MountCtx& ctx) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Cleanup String : [%s]", ctx.m_strCleanupString.c_str());
    SMVolSnapInfo record;
    ParseTestCloneVolumes(ctx.m_strCleanupString, ctx.m_nZenfoldID, record);
    record.setJobId(static_cast<int>(ctx.m_nJobID));
    // Flags are bits: OR'ed in, never added.
    record.setRetrieveValidFlags(record.getRetrieveValidFlags() | kTestCloneRetrieveFlags);
    record.setSnapActionFlags(record.getSnapActionFlags() | kTestCloneActionFlags);
    ZXSnapClientAPI client;
    if (!client.getVolumeSnaps(record)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get test clones");
        return 0;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "%s",
                    record.dump("_GetVOLSNAPInfoTestClones : Test Clone to delete : ").c_str());
    m_volSnapInfo = record;
    return 1;
}

// Appends to m_vecJobVolumes without clearing it, so a second call adds the volumes again. A
// document that was read but names no datastore counts as a failure.
int CVMWareInfo::_UpdateVMList(const MountCtx& ctx) {
    const int read = ReadSnapMetadataXML(m_vecMetadataDatastores, ctx);
    if (read != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ReadSnapMetadataXML Failed");
        return 0;
    }
    if (m_vecMetadataDatastores.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No Volumes Found");
        return 0;
    }
    for (const VMInfoStructs::SDatastoreInfo& ds : m_vecMetadataDatastores) {
        SVolSnap volume = CVMSnapUtil::VolumeFromDatastore(ds);
        if (LiveMountRoles::DRMount(ctx) && m_pBridge) {
            std::string name = ds.strName;
            // The map is searched by value, ignoring case, and its key becomes the name to look
            // up. With an entry "snap_A" to "DS1", a document naming "ds1" leads to a lookup of
            // "snap_A". The first match in key order wins; without a match the document's name is
            // used.
            if (LiveMountRoles::TestFailover(ctx))
                for (const auto& entry : m_mapMountedDatastoreNames)
                    if (FXString::CompareNoCase(entry.second, ds.strName) == 0) {
                        name = entry.first;
                        break;
                    }
            VMInfoStructs::SDatastoreInfo mounted;
            // Filled into a separate object, so a failed lookup leaves the volume with the
            // datastore from the document. The volume is listed in both cases.
            if (m_pBridge->GetDSInfoForDS(name, std::string(), std::string(), 0, 0, mounted)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Orig DS GUID [%s] <==> Mounted DS GUID [%s]", ds.strUuid.c_str(),
                                mounted.strUuid.c_str());
                volume.datastore = mounted;
            }
        }
        m_vecJobVolumes.push_back(volume);
    }
    return 1;
}

int CVMWareInfo::_DumpVolSnapInfo(SMVolSnapInfo& info) {
    static const char* const kLabel = "_DumpVolSnapInfo::DumpInfo";
    const std::vector<SMVolumeInfo>& volumes = info.getVolumes();
    for (size_t i = 0; i < volumes.size(); ++i) {
        const SMVolumeInfo& v = volumes[i];
        m_evDebug.Debug(kLabel, "volume Id:[%u]", v.getSMVolumeId());
        m_evDebug.Debug(kLabel, "volume GUID:[%s]", v.getSourceGUID().c_str());
        m_evDebug.Debug(kLabel, "volume Name:[%s]", v.getSourceDevice().c_str());
        // The type is looked up by position, so i must stay the index into getVolumes(); the map
        // entries below are matched by volume id instead.
        m_evDebug.Debug(kLabel, "volume Type:[%lld]", info.getKELQDatastoreTypeForVol(static_cast<int>(i)));
        m_evDebug.Debug(kLabel, "App ID:[%u]", v.getAppId());
        m_evDebug.Debug(kLabel, "App Type:[%u]", v.getAppTypeId());
        m_evDebug.Debug(kLabel, "Archive FileId:[%llu]", v.getArchFileId());
        m_evDebug.Debug(kLabel, "MountDevice:[%s]", v.getMountDevice().c_str());
        for (const SMVolSnapMapInfo& entry : info.getVolSnapMapList()) {
            // The map list joins volumes to snaps: an entry with this volume's id gives a snap id,
            // and the snaps with that id supply the device path. A volume without an entry logs no
            // path.
            if (entry.getSMVolumeId() != v.getSMVolumeId()) continue;
            for (const SMSnapInfo& snap : info.getSnapList())
                if (snap.getSnapId() == entry.getSnapId())
                    m_evDebug.Debug(kLabel, "Snap Device Path:[%s]\n", snap.getSnapDevice().c_str());
        }
    }
    return 1;
}
