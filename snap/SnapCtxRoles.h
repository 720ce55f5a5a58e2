// Roles of the mount context's members that the storage-array snapshot
// backup and its metadata documents read and write, under the names those
// flows use. The context is a binary record whose layout the agent fixes,
// so these are accessors over its places rather than members of their own.
#pragma once

#include <string>

#include "include/VMInfoContexts.h"

namespace SnapRoles {
// Folder of the job's results on the proxy: the snapshot metadata document
// lives here.
inline const std::string& JobResultsFolder(const MountCtx& c) { return c.m_strMetadataFolder; }
// Folder into which a backup copy fetched the snapshot job's metadata.
inline const std::string& BackupCopyMetadataFolder(const MountCtx& c) { return c.m_strLocalMountPath; }
// Folder holding the parent backup's documents of a backup copy.
inline const std::string& ParentBackupFolder(const MountCtx& c) { return c.m_strField94; }
// The job uses the second indexing version (per-VM documents, datastores
// mounted one by one).
inline bool IndexingV2(const MountCtx& c) { return c.m_bIndexed; }
inline UINT64 VMLevelJobId(const MountCtx& c) { return c.m_nCentricJobID; }
inline unsigned int VMLevelAppId(const MountCtx& c) { return c.m_nCentricAppID; }

// Identities of the job that the snapshot manager and the archive manager
// are told.
inline unsigned int OriginClientId(const MountCtx& c) { return c.m_nArchiveQueryId; }
inline unsigned int AppTypeId(const MountCtx& c) { return c.m_nArchiveCreateId4; }
inline bool AppAware(const MountCtx& c) { return c.m_bField99; }
// The snapshot volumes are looked up by archive file rather than by job.
inline bool LookUpByArchiveFile(const MountCtx& c) { return c.m_bArchiveFileGiven; }

// Identities that the snapshot-volume look-up of a mount copies into the
// context from the snapshot job's records. The agent hands its own context
// over as a constant reference and reads them back afterwards.
inline UINT64& SnapshotJobIdOut(const MountCtx& c) { return const_cast<MountCtx&>(c).m_nSnapshotJobID; }
inline unsigned int& ZenfoldIdOut(const MountCtx& c) { return const_cast<MountCtx&>(c).m_nZenfoldID; }
inline unsigned int& AppIdOut(const MountCtx& c) { return const_cast<MountCtx&>(c).m_nAppID; }

// Job kinds.
inline bool SnapshotBackup(const MountCtx& c) { return c.m_bSnapBackup; }
// The mount reads from an array snapshot: a backup copy or a restore from it.
inline bool SnapshotSource(const MountCtx& c) { return c.m_bBackupCopy; }
inline bool SnapshotRestore(const MountCtx& c) { return c.m_bSnapMount; }
inline bool LiveBrowse(const MountCtx& c) { return c.m_bLiveBrowse; }
inline bool LiveBrowseRestore(const MountCtx& c) { return c.m_bLiveBrowseRestore; }
// This proxy owns the mount; on a snapshot-source mount a proxy without it
// is a controller node that relies on the coordinator's mount.
inline bool CoordinatorNode(const MountCtx& c) { return c.m_bPreferMountMode1; }
// A live mount from the snapshot, and one with the short test-environment
// reservation.
inline bool LiveMount(const MountCtx& c) { return c.m_bLiveMountField101; }
inline bool ShortReservation(const MountCtx& c) { return c.m_bField117; }

// Backup properties that the metadata document carries and gives back.
inline bool& CollectMetadata(const MountCtx& c) { return c.m_bCollectMetadata; }
inline unsigned int& BackupType(const MountCtx& c) { return c.m_nField29; }
inline unsigned int& BackupLevel(const MountCtx& c) { return c.m_nBackupLevel; }
inline unsigned int& MountMethod(const MountCtx& c) { return c.m_nMountMethod; }
inline bool& CrashConsistent(const MountCtx& c) { return c.m_bCrashConsistent; }
inline unsigned int& SnapEngineId(const MountCtx& c) { return c.m_nSnapEngineID; }
inline bool& DiskBlockInfoCollected(const MountCtx& c) { return c.m_bDiskBlockInfoCollected; }
// Each machine takes its own snapshot in its mount step.
inline bool& PerVMSnapshot(const MountCtx& c) { return c.m_bVMCentric; }
// The per-VM step of an IndexingV2 job leaves the machine's configuration
// files uncollected.
inline bool ConfigCollectionSkipped(const MountCtx& c) { return c.m_bField132; }
// The job feeds a live-sync copy; the snapshot manager is told.
inline bool LiveSync(const MountCtx& c) { return c.m_bField74; }
// Time of the backup (seconds since 1970), set by the per-VM step when the
// agent left it 0.
inline UINT64& BackupTime(const MountCtx& c) { return c.m_nReferenceTime; }
// The guest's file systems are to be quiesced; a per-VM step clears it for a
// guest whose tools cannot serve.
inline bool& QuiesceGuest(const MountCtx& c) { return const_cast<MountCtx&>(c).m_bQuiesce; }
inline std::string& DocumentVersion(const MountCtx& c) { return c.m_strSnapMetadataField64; }
inline std::string& ServicePackVersion(const MountCtx& c) { return c.m_strNasCheckField120; }
// The log-truncation flag and the two option flags after it, written into
// the document's header.
inline bool TruncateLogsFlag(const MountCtx& c) { return c.m_bLinuxProxy; }
inline bool TruncateLogsOption1(const MountCtx& c) { return c.m_bLinuxProxyOption; }
inline bool TruncateLogsOption2(const MountCtx& c) { return c.m_bMetadataField35; }
}  // namespace SnapRoles
