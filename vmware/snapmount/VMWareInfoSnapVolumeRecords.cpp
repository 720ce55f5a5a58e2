// The snapshot-manager volume records of an array snapshot job: one record
// and one reserved archive file per volume, the job's metadata document
// written datastore by datastore, one array vendor per job and the vendor
// text of NFS datastores.
#include <strings.h>

#include <limits>

#include "common/VMInfoErrorCodes.h"
#include "snap/SnapCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {
inline VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// This is bit 32, the first bit an unsigned int cannot hold. Passed through a 32-bit variable the
// flag would become 0, so it stays an unsigned long long.
const unsigned long long kIndexingV2Volume = 0x100000000ULL;

bool IsMultiStorageEngine(unsigned int engine) { return engine == 23 || engine == 24; }
}  // namespace

// Works volume by volume and stops at the first failure, with kVolSnapInfo set and 0 returned. A
// volume's record joins m_volSnapInfo only after its archive file, vendor check and metadata have
// succeeded, so a failing volume adds no record, while the volumes before it keep theirs.
int CVMWareInfo::_UpdateVolSnapInfo(const MountCtx& ctx, std::vector<SVolSnap>& volumes) {
    // _VerifySnapMountParams compares LUNs with the vendor found so far, across the volumes of
    // this call. A vendor left over from an earlier call would make the first LUN of another array
    // fail.
    m_strStorageVendor.clear();
    for (SVolSnap& volume : volumes) {
        SMVolumeInfo record;
        record.setSourcePath(volume.strField3);
        record.setSourceGUID(volume.strVolumeGuid);
        record.setSourceDevice(volume.strVolumeName);
        record.setJobId(static_cast<int>(ctx.m_nJobID));
        record.setZenfoldId(ctx.m_nZenfoldID);
        record.setAppId(ctx.m_nAppID);
        record.setAppTypeId(SnapRoles::AppTypeId(ctx));
        record.setOriginClientId(SnapRoles::OriginClientId(ctx));
        record.setSourceClientId(ctx.m_nSourceClientID);
        if (SnapRoles::IndexingV2(ctx)) {
            record.setVolumeFlagsEx(kIndexingV2Volume);
            record.setMasterJobId(ctx.m_nJobID);
        }

        unsigned long archiveFileId = 0;
        if (!CreateArchiveFileForSnapBackup(ctx, archiveFileId, std::string())) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create snap archive file for device [%s]",
                            volume.strVolumeName.c_str());
            SetLastVMError(Code(ErrorCodes::kVolSnapInfo));
            return 0;
        }
        // The datastore's record carries the id into the document, whose
        // readers tell datastores apart by it; an id its record cannot hold
        // whole would merge datastores there.
        if (archiveFileId > std::numeric_limits<unsigned int>::max()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Archive file id [%lu] of device [%s] does not fit its record",
                            archiveFileId, volume.strVolumeName.c_str());
            SetLastVMError(Code(ErrorCodes::kVolSnapInfo));
            return 0;
        }
        record.setArchFileId(archiveFileId);
        // The datastore must carry its id before GenerateMetadataXML runs below, since that call
        // is handed the datastore and not the record.
        volume.nArchiveFileId = archiveFileId;
        volume.datastore.nArchiveFileId = static_cast<unsigned int>(archiveFileId);

        if (!_VerifySnapMountParams(ctx, volume.datastore)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "\n\nMULTIPLE VENDOR SUPPORT IN SAME SNAP JOB IS NOT SUPPORTED !\n");
            m_evDebug.Error(__PRETTY_FUNCTION__, "_VerifySnapMountParams Failed.Job will go to pending state!!");
            SetLastVMError(Code(ErrorCodes::kVolSnapInfo));
            return 0;
        }
        // NFS datastores pass the vendor check unread, so their vendor text is settled here. It
        // has to happen before GenerateMetadataXML, which gets the same datastore with the changed
        // extent.
        if (VMwareUtils::IsNFSDatastore(volume.datastore) && !GetControlHostInfoList(volume.datastore, ctx)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to get the control Host Information");
            SetLastVMError(Code(ErrorCodes::kVolSnapInfo));
            return 0;
        }
        if (!GenerateMetadataXML(ctx, volume.datastore, volumes)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "GenerateMetadataXML Failed");
            SetLastVMError(Code(ErrorCodes::kVolSnapInfo));
            return 0;
        }
        // The index returned for the new record is what ties the datastore type to it. A type that
        // cannot be set is only logged, and the volume still counts as done.
        const int index = m_volSnapInfo.addVolume(record, true);
        if (!m_volSnapInfo.setKELQDatastoreTypeForVol(index, GetSMDatastoreType(volume.datastore.strType)))
            m_evDebug.Error(__PRETTY_FUNCTION__, "Datastore type could not be set");
    }
    return 1;
}

// Returns 1 when the datastore fits the job's one vendor. The first LUN with a vendor text fills
// m_strStorageVendor and later calls compare against it, so the result depends on the volumes
// checked before.
int CVMWareInfo::_VerifySnapMountParams(const MountCtx& ctx, const VMInfoStructs::SDatastoreInfo& datastore) {
    if (VMwareUtils::IsNFSDatastore(datastore)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "This is NFS datastore.Returning success");
        return 1;
    }
    // Engines 23 and 24 are exempt from the one-vendor rule. Returning before the loop also leaves
    // m_strStorageVendor as it was.
    if (IsMultiStorageEngine(ctx.m_nSnapEngineID)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "This is MultiStorage Job.Returning success");
        return 1;
    }
    // Case is ignored: "ACME" followed by "Acme" passes, "ACME" followed by "Other" returns 0. An
    // empty text on the first LUN leaves the member empty, so the next LUN sets it.
    for (const VMInfoStructs::SSCSILunInfo& lun : datastore.vecLuns) {
        if (m_strStorageVendor.empty()) {
            m_strStorageVendor = lun.strVendor;
        } else if (strcasecmp(m_strStorageVendor.c_str(), lun.strVendor.c_str()) != 0) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Vendor1: [%s] Vendor2:[%s]", m_strStorageVendor.c_str(),
                            lun.strVendor.c_str());
            return 0;
        }
    }
    const std::string engine = GetEngineStringFromType(static_cast<int>(ctx.m_nSnapEngineID));
    // A lone LUN is also matched with the engine by two characters: vendor "ACME" and engine text
    // "Acme Snap" give "AC" and "Ac", which agree. Datastores with several LUNs, or an engine
    // without a text, rest on the loop alone.
    if (datastore.vecLuns.size() == 1 && !engine.empty()) {
        // Two characters at most: a shorter vendor text compares what it has.
        const std::string fromVMware = m_strStorageVendor.substr(0, 2);
        const std::string fromEngine = engine.substr(0, 2);
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VendorFromVMware: [%s] VendorFromEngine:[%s]", fromVMware.c_str(),
                        fromEngine.c_str());
        if (strcasecmp(fromVMware.c_str(), fromEngine.c_str()) != 0) return 0;
    }
    return 1;
}

// Returns 1 if the job's engine is in the table, after giving the first extent the table's vendor
// text. The empty check must come first, because front() on an empty list is undefined.
int CVMWareInfo::GetControlHostInfoList(VMInfoStructs::SDatastoreInfo& datastore, const MountCtx& ctx) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start>>");
    if (datastore.vecLuns.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ExtentInfo list is empty for NFS datastore");
        return 0;
    }
    static const struct {
        unsigned int engine;
        const char* vendor;  // null: the extent keeps its vendor
    } kVendors[] = {{3, "NETAPP"},  {19, "celerra"}, {27, "Isilon"},  {42, "INFINIDAT"},
                    {43, "INFINIDAT"}, {55, "Nutanix"}, {56, "Nutanix"}, {58, nullptr},
                    {59, nullptr},  {65, "unity"},   {68, "Tegile"},  {76, "Oracle ZFS Storage (REST)"}};
    for (const auto& entry : kVendors) {
        if (entry.engine != ctx.m_nSnapEngineID) continue;
        // Engines 58 and 59 have a null vendor and are still supported. The test keeps the null
        // pointer from being assigned to the string.
        if (entry.vendor) datastore.vecLuns.front().strVendor = entry.vendor;
        return 1;
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "SnapEngine ID [%d] is not supported for NFS",
                    static_cast<int>(ctx.m_nSnapEngineID));
    return 0;
}
