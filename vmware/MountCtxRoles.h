// Roles of the mount context's members that the streaming mount reads and
// writes, under the names its flow uses. The context is a binary record
// whose layout the agent fixes, so these are accessors over its places
// rather than members of their own.
#pragma once

#include "include/VMInfoContexts.h"

namespace MountRoles {
// 0 backup mount, 1 browse mount.
inline unsigned int MountType(const MountCtx& c) { return c.m_nMountVolumesMode; }
inline unsigned int BackupType(const MountCtx& c) { return c.m_nField29; }
inline const std::string& LocalMountPath(const MountCtx& c) { return c.m_strLocalMountPath; }
// The local folder of the machine's files: the local one when given.
inline const std::string& LocalFolder(const MountCtx& c) {
    return c.m_strLocalMountPath.empty() ? c.m_strMountPath : c.m_strLocalMountPath;
}
inline bool& UseCBT(const MountCtx& c) { return c.m_bField87; }
inline bool MountFromSnap(const MountCtx& c) { return c.m_bField90; }
inline bool AppAwareBackup(const MountCtx& c) { return c.m_bField99; }
inline bool SkipMountFolder(const MountCtx& c) { return c.m_bSkipMountFolder; }
inline bool MountDisksLocally(const MountCtx& c) { return c.m_bMountVolumes; }
inline UINT64& SnapshotCreationTime(const MountCtx& c) { return c.m_nReferenceTime; }
// A full backup: backup type 1 of a backup mount.
inline bool IsFullBackup(const MountCtx& c) { return c.m_nField29 == 1 && c.m_nMountVolumesMode == 0; }
// The job runs on a Linux proxy, where a machine's log truncation is dropped,
// and the option the snapshot step reads with it.
inline bool LogTruncationOption(const MountCtx& c) { return c.m_bLinuxProxy; }
inline bool LogTruncationOption2(const MountCtx& c) { return c.m_bLinuxProxyOption; }
inline UINT64& GuestSize(const MountCtx& c) { return c.m_nField118; }
// Local folder where a backup-store mount downloads and edits the
// machine's configuration file and catalog.
inline const std::string& PxfsStagingPath(const MountCtx& c) { return c.m_strMountPath; }
// The job's forced transport mode, -1 when none.
inline int TransportMode(const MountCtx& c) { return c.m_nTransportMode; }
}  // namespace MountRoles

namespace VMRoles {
// Connection state of a machine record: 0 connected.
inline unsigned int ConnectionState(const VMInfoStructs::SVMInfo& vm) { return vm.nField64; }
// Non-empty for an archived (stubbed) machine.
inline const std::string& ArchiveText(const VMInfoStructs::SVMInfo& vm) { return vm.strStubData; }
// A controller shared between machines (the bridge's value, non-zero).
inline bool BusSharing(const VMInfoStructs::SVMDiskController& c) { return c.llBridgeValue != 0; }
// The datastore a disk of a machine copied from an array snapshot came from.
inline std::string& OriginalDatastore(VMInfoStructs::SDisk& disk) { return disk.strField41; }
}  // namespace VMRoles
