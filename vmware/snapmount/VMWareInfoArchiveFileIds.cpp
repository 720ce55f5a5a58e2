// Which archive file of an array snapshot job holds a machine's file or
// disk: every snapshot volume has one (a raw device mapping's LUN too), and
// a per-VM engine keeps one per machine.
#include <strings.h>

#include <climits>

#include "platform/log/EvDebug.h"
#include "vmware/VMWareInfo.h"

namespace {
bool EqualNoCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The length test comes first because the subtraction is unsigned and would wrap for a text
// shorter than the tail.
bool EndsWithNoCase(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && EqualNoCase(text.substr(text.size() - tail.size()), tail);
}

// The output is 32 bits wide: an id past that would name another archive file.
bool Fits(UINT64 id) { return id <= UINT_MAX; }

// Hands out the archive file id when it fits the output; a wider id is
// refused rather than cut.
int AnswerAFileID(EvDebug& log, const char* signature, UINT64 id, const std::string& what,
                         unsigned int& archiveFileId) {
    // 4294967295 is the largest id that passes; 4294967296 would be cut to 0. On refusal the
    // output keeps its earlier value.
    if (!Fits(id)) {
        log.Error(signature, "Archive file ID [%llu] of [%s] does not fit in 32 bits",
                  static_cast<unsigned long long>(id), what.c_str());
        return 0;
    }
    archiveFileId = static_cast<unsigned int>(id);
    return 1;
}

// The archive file of the base disk's datastore when a disk's chain spans
// two datastores: 1 found, 0 not such a disk, -1 its id does not fit.
int BaseDiskAFileID(EvDebug& log, const char* signature, const MountCtx& ctx, const std::string& disk,
                    const std::string& baseDisk, unsigned int& archiveFileId) {
    // Only the two datastores matter here; folder and file are there for the parser and are
    // overwritten by the second call.
    CWqString diskDatastore, baseDatastore, folder, file;
    if (!VMwareUtils::ParseVMFileName(disk.c_str(), diskDatastore, folder, file)) {
        log.Error(signature, "Failed to parse path: [%s]", disk.c_str());
        // A path that can't be parsed is reported as "not such a disk", so GetAFileID carries on
        // with its other tests.
        return 0;
    }
    if (!VMwareUtils::ParseVMFileName(baseDisk.c_str(), baseDatastore, folder, file)) {
        log.Error(signature, "Failed to parse parent path: [%s]", baseDisk.c_str());
        return 0;
    }
    if (EqualNoCase(diskDatastore.str(), baseDatastore.str())) return 0;
    // For the disk "[ds2] vm/a-000001.vmdk" with the base "[ds1] vm/a.vmdk" the volume named ds1
    // answers. When no volume has the base's datastore, the result is 0.
    for (const SVolSnap& volume : ctx.m_vecVolSnaps) {
        if (!EqualNoCase(volume.strVolumeName, baseDatastore.str())) continue;
        // Kept apart from 0 so that the caller stops, instead of going on and handing out another
        // volume's id.
        if (!AnswerAFileID(log, signature, volume.nArchiveFileId, baseDisk, archiveFileId)) return -1;
        log.Debug(signature, "Overwriting archive file ID to: [%u]", archiveFileId);
        return 1;
    }
    return 0;
}
}  // namespace

// Tries three sources in order: the machine's own archive file with a per-VM engine, the LUN's
// volume for a raw device mapping, and then the volumes that list the machine. The first that
// applies decides; the result is 1 with the id in archiveFileId, or 0.
int CVMWareInfo::GetAFileID(const MountCtx& ctx, const std::string& fileName, DiskType_t kind,
                            unsigned int& archiveFileId) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "strFileName:[%s]", fileName.c_str());
    // The walk over the volumes recognises the machine by this GUID alone, so without it there is
    // nothing to compare.
    if (ctx.m_strVMGuid.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Missing VM GUID in mount context");
        return 0;
    }
    if (IsVMBasedSnapEngine(ctx)) {
        // One archive file covers the whole machine, so file name and disk type play no part. An
        // id of 0 means that none was recorded and is an error.
        const unsigned int vmFileId = ctx.m_vmInfo.nArchiveFileId;
        if (!vmFileId) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get VM[%s] Guid[%s] snap archive file",
                            ctx.m_strVMName.c_str(), ctx.m_strVMGuid.c_str());
            return 0;
        }
        archiveFileId = vmFileId;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Using VM[%s] Guid[%s] snap archive file [%u] for sending indexing info",
                        ctx.m_strVMName.c_str(), ctx.m_strVMGuid.c_str(), vmFileId);
        return 1;
    }
    // For these types fileName is compared with the volume's GUID and not with a path. When no
    // volume matches, the search goes on with the datastore volumes below.
    if (kind == VwDiskTypeVmfsRawDeviceMap || kind == VwDiskTypeVmfsPassThroughRawDeviceMap) {
        for (const SVolSnap& volume : ctx.m_vecVolSnaps) {
            if (!EqualNoCase(volume.strVolumeGuid, fileName)) continue;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Found archive file ID for RDM [%s] Archive File ID [%llu]",
                            fileName.c_str(), static_cast<unsigned long long>(volume.nArchiveFileId));
            return AnswerAFileID(m_evDebug, __PRETTY_FUNCTION__, volume.nArchiveFileId, fileName, archiveFileId);
        }
    }
    // "[ds1] vm/vm.vmdk" is both a disk and a path, "vm.vmdk" only a disk and "vm.vmx" neither.
    // The two flags choose which part of the layout is searched and whether a datastore can be
    // read from the name.
    const bool isDisk = EndsWithNoCase(fileName, ".vmdk");
    const bool isPath = !fileName.empty() && fileName[0] == '[';
    for (const SVolSnap& volume : ctx.m_vecVolSnaps) {
        // Left in the output when nothing matches; the result tells.
        archiveFileId = Fits(volume.nArchiveFileId) ? static_cast<unsigned int>(volume.nArchiveFileId) : 0;
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Vol [%s] with GUID [%s] with AFileID [%llu]",
                           volume.strVolumeName.c_str(), volume.strVolumeGuid.c_str(),
                           static_cast<unsigned long long>(volume.nArchiveFileId));
        for (const SVMBasicInfo& entry : volume.vecVMs) {
            if (!EqualNoCase(entry.strVMGuid, ctx.m_strVMGuid)) continue;
            // The GUIDs were matched without regard to case, but the map may hold either spelling,
            // so the volume's is tried first and then the context's. A machine without a layout is
            // passed over.
            auto found = ctx.m_mapVMInfo.find(entry.strVMGuid);
            if (found == ctx.m_mapVMInfo.end()) found = ctx.m_mapVMInfo.find(ctx.m_strVMGuid);
            if (found == ctx.m_mapVMInfo.end()) continue;
            const VMInfoStructs::SFilelayout& layout = found->second.fileLayout;
            if (!isDisk) {
                const VMInfoStructs::SVMFile* file = nullptr;
                // A partial match is enough, so "vm.vmx" finds "[ds1] vm/vm.vmx"; the first hit in
                // the layout is used.
                for (const auto& f : layout.vecFiles)
                    if (f.strFileName.find(fileName) != std::string::npos) {
                        file = &f;
                        break;
                    }
                if (!file) continue;
                // Without indexing, the first volume that lists the machine and whose layout has
                // the file gives the answer. With indexing, the file's datastore must also be the
                // volume's, so a machine spread over ds1 and ds2 gets the archive file of the
                // right one.
                if (!ctx.m_bIndexed)
                    return AnswerAFileID(m_evDebug, __PRETTY_FUNCTION__, volume.nArchiveFileId, fileName,
                                         archiveFileId);
                CWqString datastore, folder, name;
                if (!VMwareUtils::ParseVMFileName(file->strFileName.c_str(), datastore, folder, name)) {
                    m_evDebug.Error(__PRETTY_FUNCTION__, "Cannot parse [%s]", file->strFileName.c_str());
                    return 0;
                }
                m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "File [%s] on Datastore [%s]", file->strFileName.c_str(),
                                   datastore.c_str());
                if (EqualNoCase(datastore.str(), volume.strVolumeName))
                    return AnswerAFileID(m_evDebug, __PRETTY_FUNCTION__, volume.nArchiveFileId, fileName,
                                         archiveFileId);
                m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "File [%s] is not on Datastore:[%s].",
                                   file->strFileName.c_str(), volume.strVolumeName.c_str());
                continue;
            }
            for (const VMInfoStructs::SDisk& disk : layout.vecDisks) {
                if (!EqualNoCase(disk.strFileName, fileName)) continue;
                // A disk without a parent is its own base, which lets the test for a disk without
                // a chain succeed below.
                const std::string& base = disk.strParentPath.empty() ? disk.strFileName : disk.strParentPath;
                m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Disk Name :[%s] Parent Disk Name: [%s]",
                                   disk.strFileName.c_str(), base.c_str());
                CWqString datastore, folder, name;
                // For a bare file name nothing is parsed and the datastore stays empty, so it
                // matches no named volume. A failed parse is only logged, and the chain test can
                // still find an answer.
                if (isPath && !VMwareUtils::ParseVMFileName(disk.strFileName.c_str(), datastore, folder, name))
                    m_evDebug.Error(__PRETTY_FUNCTION__, "Cannot parse [%s]", disk.strFileName.c_str());
                // A disk without a snapshot chain on the volume's datastore.
                if (base.find(fileName) != std::string::npos && EqualNoCase(datastore.str(), volume.strVolumeName))
                    return AnswerAFileID(m_evDebug, __PRETTY_FUNCTION__, volume.nArchiveFileId, fileName,
                                         archiveFileId);
                // A chain that spans two datastores belongs to its base
                // disk's; one on a single datastore goes on below.
                if (ctx.m_bIndexed) {
                    // Kept apart from archiveFileId, which holds the current volume's id and must
                    // change only when a base disk's volume was found.
                    unsigned int baseFileId = 0;
                    const int multiple =
                        BaseDiskAFileID(m_evDebug, __PRETTY_FUNCTION__, ctx, disk.strFileName, base, baseFileId);
                    if (multiple < 0) return 0;
                    if (multiple > 0) {
                        archiveFileId = baseFileId;
                        return 1;
                    }
                }
                // Reached by a chain on one datastore: "[ds1] vm/vm-000001.vmdk" with the base
                // "[ds1] vm/vm.vmdk" gets the id of volume ds1. Without indexing, a chain over two
                // datastores comes here too and is answered by the datastore of the disk itself,
                // not its base's.
                if (isPath) {
                    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Datastore Name:[%s]", datastore.c_str());
                    if (datastore.str() == volume.strVolumeName)
                        return AnswerAFileID(m_evDebug, __PRETTY_FUNCTION__, volume.nArchiveFileId, fileName,
                                             archiveFileId);
                }
            }
        }
    }
    return 0;
}

// Folds the three-way answer into one: false covers both a disk that needs no other archive file
// and an id that is too wide. archiveFileId is written only when the result is true.
bool CVMWareInfo::GetAfileIDForDiskWithMultipleDatastores(const MountCtx& ctx, const std::string& disk,
                                                          const std::string& baseDisk, unsigned int& archiveFileId) {
    return BaseDiskAFileID(m_evDebug, __PRETTY_FUNCTION__, ctx, disk, baseDisk, archiveFileId) == 1;
}
