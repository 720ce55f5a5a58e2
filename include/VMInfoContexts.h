// Job contexts: the parameter blocks the agent fills for one job and hands
// to the interface by constant reference.
//
// A few flows report results back through the context they were given
// (mount method, per-VM identity, failures, restore identities and the
// like). Exactly those members are mutable, so the flows write them without
// casting constness away. Everything else is input.
#pragma once

#include <list>
#include <map>
#include <string>
#include <vector>

#include "ZXVMInfoExport.h"
#include "VMInfoStructs.h"
#include "VMInfoNoCase.h"

// Restore types of RestoreCtx::m_eRestoreFlavor.
enum EVMRestoreFlavor : unsigned int {
    VM_RESTORE_FLAVOR_NONE = 0,
    VM_RESTORE_FLAVOR_FULL_VM = 1,
    VM_RESTORE_FLAVOR_DISKS = 2,
    VM_RESTORE_FLAVOR_INSTANT = 3,
    VM_RESTORE_FLAVOR_REPLICATION = 4,
};

// NFS export of backed-up data by the storage node's file server, mounted on
// an ESX host as a datastore.
struct ZX_EXPORT PxfsCtx {
    ZX_VALUE_RECORD(PxfsCtx);
    unsigned int m_nExportId = 0;          // 1 what is exported
    unsigned int m_nExportTime = 0;        // 2 the point in time exported
    std::string m_strHostName;             // 3 host that mounts the export
    std::string m_strServerName;           // 4 storage node
    std::string m_strField5;
    std::string m_strDatastoreName;        // 6
    std::string m_strDatastoreUuid;        // 7 read when mounted on one host
    std::string m_strShareName;            // 8
    std::string m_strAccessPath;           // 9
    std::string m_strStagingPath;          // 10 live mount, instant recovery, registration
    std::string m_strRedirectDatastore;    // 11
    unsigned int m_nCopyNumber = 0;        // 12
    unsigned int m_nExportHandle = 0;      // 13 filled by the file server
    UINT64 m_nAppID = 0;                   // 14
    UINT64 m_nServerKey = 0;               // 15 handed to the configuration client
    UINT64 m_nField16 = 0;
    std::map<std::string, std::string> m_mapOptions;  // 17
    std::string m_strField18;
    std::string m_strField19;
    std::string m_strField20;
    unsigned int m_nField21 = 0;
    unsigned int m_nField22 = 0;
    unsigned int m_nField23 = 0;
    bool m_bField24 = false;
    bool m_bField25 = false;
    bool m_bField26 = false;
};

// vCloud Director part of a restore.
struct ZX_EXPORT VCloudCtx {
    ZX_VALUE_RECORD(VCloudCtx);
    std::string m_strField1;           // read by the vCloud restore
    std::string m_strOrgVdc;           // 2
    std::string m_strVApp;             // 3
    std::string m_strField4;           // read by the vCloud restore
    std::string m_strStorageProfile;   // 5
    std::string m_strStorageProfileRef;  // 6 read by the vCloud and full-VM restores
    std::vector<VMInfoStructs::SVMNetworkCard> m_vecNetworkCards;  // 7
    bool m_bField8 = false;            // read by the vCloud restore
    std::string m_strField9;
    std::string m_strField10;
    std::string m_strField11;
    unsigned int m_nField12 = 0;
    unsigned int m_nField13 = 0;
    unsigned int m_nField14 = 0;
    bool m_bField15 = false;
    bool m_bField16 = false;
    bool m_bField17 = false;
};

// Where a restored machine came from.
struct ZX_EXPORT RestoreCtxOriginalInfo {
    ZX_VALUE_RECORD(RestoreCtxOriginalInfo);
    std::string m_strVMName;     // 1
    std::string m_strHostName;   // 2
    std::string m_strClusterName;  // 3 read when the restore location moves to the source cluster
    std::string m_strField4;
    std::string m_strField5;
    std::string m_strDatacenterField6;  // read when the restore location moves to a host
    std::string m_strField7;
    bool m_bField8 = false;
    std::string m_strField9;
    std::string m_strFirmware;  // 10 the source's firmware, given to a converted standby at its creation
    std::vector<VMInfoStructs::SVMNetworkCard> m_vecNetworkCards;  // 11
    std::string m_strField12;
    std::string m_strField13;
    std::string m_strField14;
    std::string m_strField15;
    unsigned int m_nField16 = 0;
    unsigned int m_nField17 = 0;
    unsigned int m_nField18 = 0;
    bool m_bField19 = false;
    bool m_bField20 = false;
    bool m_bField21 = false;
};

// Volume record of a restore, filled from the snapshot metadata document.
struct ZX_EXPORT SVolume {
    ZX_VALUE_RECORD(SVolume);
    std::string m_strField1;
    std::string m_strField2;
    std::string m_strField3;
    std::string m_strField4;
    std::string m_strField5;
    std::string m_strField6;
    std::string m_strField7;
    std::string m_strField8;
    std::string m_strField9;
};

// One element of the change-id list of a restore.
struct ZX_EXPORT SChangeId {
    ZX_VALUE_RECORD(SChangeId);
    std::string m_strField1;
    std::string m_strField2;
};

// One IP address rule of a restore, handed whole to the guest customisation.
struct ZX_EXPORT SIPAddressTranslation {
    ZX_VALUE_RECORD(SIPAddressTranslation);
    std::string m_strField1;
    std::string m_strField2;
    std::string m_strField3;
    std::string m_strField4;
    std::string m_strField5;
    std::string m_strField6;
    UINT64 m_nField7 = 0;
    std::vector<std::string> m_vecField8;
    std::vector<std::string> m_vecField9;
};

// Context of a backup, snapshot job or mount.
struct ZX_EXPORT MountCtx {
    ZX_VALUE_RECORD(MountCtx);
    unsigned int m_nMountVolumesMode = 0;   // 1 (1: volumes of opened disks may be mounted)
    mutable std::string m_strVMName;        // 2 filled by the streaming mount when empty
    mutable std::string m_strVMGuid;        // 3 the vCloud mount puts the vCenter GUID here
    std::string m_strHostName;              // 4
    std::string m_strMountPath;             // 5
    std::string m_strMetadataFolder;        // 6
    UINT64 m_nJobID = 0;                    // 7 (-123456 for a DR snapshot mount as primary)
    UINT64 m_nSnapshotJobID = 0;            // 8
    unsigned int m_nArchiveQueryId = 0;     // 9 first id of the archive-file query
    mutable unsigned int m_nBackupLevel = 0;  // 10 set to 1 (full) before a tracking reset
    unsigned int m_nAppID = 0;              // 11
    unsigned int m_nArchiveCreateId4 = 0;   // 12
    unsigned int m_nArchiveCreateId5 = 0;   // 13
    unsigned int m_nZenfoldID = 0;          // 14
    mutable unsigned int m_nSnapEngineID = 0;  // 15 also read back from the snapshot metadata
    UINT64 m_nArchiveFileID = 0;            // 16
    bool m_bArchiveFileGiven = false;       // 17
    std::string m_strBackupStatus1;         // 18
    std::string m_strBackupStatus2;         // 19
    std::string m_strBackupStatus3;         // 20
    std::string m_strField21;
    bool m_bSnapBackup = false;             // 22 job kind
    bool m_bBackupCopy = false;             // 23 job kind
    bool m_bField24 = false;
    mutable std::vector<SVolSnap> m_vecVolSnaps;  // 25
    mutable std::string m_strCentricVMGuid;  // 26
    mutable std::string m_strCentricVMName;  // 27
    mutable bool m_bCollectMetadata = false;  // 28 cleared for VM-centric engines
    mutable unsigned int m_nField29 = 0;    // backup type (1 full), read by the streaming mount and the snapshot metadata
    std::string m_strSnapMountPath;         // 30
    std::string m_strLocalMountPath;        // 31 local files and metadata of proxy-less and local-metadata mounts
    bool m_bSnapMount = false;              // 32 job kind
    bool m_bLinuxProxy = false;             // 33
    bool m_bLinuxProxyOption = false;       // 34 read with m_bLinuxProxy
    bool m_bMetadataField35 = false;
    unsigned int m_eInstanceType = 0;       // 36 VirtualServerInstanceType
    std::string m_strField37;
    std::string m_strField38;
    int m_nTransportMode = -1;              // 39 EVcbTransportMode, -1 none
    mutable std::string m_strTransportMode;  // 40
    mutable unsigned int m_nMountMethod = 0;  // 41 0 none yet, 1 VCB, 2 disk kit
    std::vector<SVMBasicInfo> m_vecVMs;     // 42
    SHostCredentials m_hostCredentials;     // 43
    mutable VMInfoStructs::SVMInfo m_vmInfo;  // 44
    mutable std::map<std::string, VMInfoStructs::SVMInfo> m_mapVMInfo;  // 45
    mutable std::vector<SFailure> m_vecFailures;  // 46
    mutable bool m_bQuiesceFailed = false;  // 47
    mutable bool m_bDisksSkipped = false;   // 48
    mutable std::string m_strCleanupString;  // 49
    mutable std::string m_strCBTStatus;     // 50
    bool m_bOpenReadWrite = false;          // 51
    bool m_bLiveBrowse = false;             // 52 job kind
    bool m_bMountVolumes = false;           // 53
    unsigned int m_nCopyID = 0;             // 54
    unsigned int m_nCopyPrecedence = 0;     // 55
    bool m_bCopyPrecedenceKind = false;     // 56
    bool m_bQuiesce = false;                // 57
    bool m_bField58 = false;
    unsigned int m_nSourceClientID = 0;     // 59
    unsigned int m_nSnapSpaceThreshold = 0;  // 60 percent, 1-99 checked
    std::string m_strField61;
    std::string m_strField62;
    bool m_bField63 = false;
    mutable std::string m_strSnapMetadataField64;  // document version of the snapshot metadata, read by registration
    bool m_bLiveBrowseRestore = false;      // 65 job kind
    bool m_bLiveRecovery = false;           // 66 job kind
    mutable bool m_bCrashConsistent = false;  // 67 also read back from the snapshot metadata
    std::vector<SDiskFilter> m_vecDiskFilters;  // 68
    std::map<std::string, std::vector<std::string>> m_mapField69;
    bool m_bWindowsOnly = false;            // 70
    mutable bool m_bSkippedNotWindows = false;  // 71
    std::string m_strField72;
    bool m_bReplication = false;            // 73
    bool m_bField74 = false;
    mutable UINT64 m_nReferenceTime = 0;    // 75 Unix seconds
    std::string m_strField76;
    bool m_bField77 = false;
    std::string m_strField78;
    mutable bool m_bVMCentric = false;      // 79 also read back from the snapshot metadata
    bool m_bField80 = false;
    bool m_bField81 = false;
    std::vector<unsigned long> m_vecArchiveFileIDs;  // 82
    mutable unsigned int m_nSnapClientError = 0;  // 83
    mutable std::string m_strSnapClientError;     // 84
    bool m_bCopySingleArchiveFile = false;  // 85
    int m_nOpSource = -1;                   // 86
    mutable bool m_bField87 = false;        // changed-block tracking used; cleared by the mount
    bool m_bPreferMountMode1 = false;       // 88 snapshot mount mode choice
    mutable bool m_bESXProxyLessBackup = false;  // 89
    bool m_bField90 = false;                // mounted from the array snapshot
    UINT64 m_nSnapMetadataJobID = 0;        // 91
    unsigned int m_nField92 = 0;
    std::string m_strExportFolder;          // 93
    std::string m_strField94;
    unsigned int m_nCBTResetField95 = 0;    // read by the CBT reset and the snapshot operation
    bool m_bField96 = false;
    mutable PxfsCtx m_pxfsCtx;              // 97 the backup-store mount writes its names
    std::string m_strField98;
    bool m_bField99 = false;                // application-aware backup
    std::string m_strField100;  // ESX host a DR mount registers the machine on
    bool m_bLiveMountField101 = false;      // read by live mount, registration, volume mount
    bool m_bDRTestFailover = false;         // 102
    bool m_bDRSnapMountAsPrimary = false;   // 103
    mutable unsigned int m_nSkippedDiskCount = 0;  // 104
    bool m_bField105 = false;  // live mount: the mounted machine's adapters are disconnected
    unsigned int m_nCentricAppID = 0;       // 106
    UINT64 m_nCentricJobID = 0;             // 107
    bool m_bIndexed = false;                // 108
    std::string m_strField109;  // live mount: network of the mounted machine's adapters; empty: unchanged
    bool m_bRDMSnapEnabled = false;         // 110
    bool m_bIndependentDiskSnapEnabled = false;  // 111
    mutable bool m_bVMotionDisabled = false;  // 112
    bool m_bBLRSnapshotMount = false;       // 113
    std::string m_strBLRSnapshotId;         // 114
    bool m_bField115 = false;  // the array snapshot is presented through the snapshot manager's live-mount service
    mutable bool m_bDiskBlockInfoCollected = false;  // 116 also read back from the snapshot metadata
    bool m_bField117 = false;
    mutable UINT64 m_nField118 = 0;         // guest used size, written by the mount
    bool m_bRegisterField119 = false;       // read by registration and volume mount
    mutable std::string m_strNasCheckField120;  // service-pack text of the snapshot metadata, NAS transport check
    bool m_bRevertVSSShadow = false;        // 121
    mutable unsigned int m_nProxylessMountMode = 0;  // 122 (3 ESX host, 1 skip checks)
    std::string m_strField123;
    std::string m_strField124;
    bool m_bSkipMountFolder = false;        // 125 the mount neither prepares nor removes the mount folder
    std::string m_strField126;
    std::string m_strField127;
    std::string m_strField128;
    unsigned int m_nField129 = 0;
    unsigned int m_nField130 = 0;
    unsigned int m_nField131 = 0;
    bool m_bField132 = false;
    bool m_bField133 = false;
    bool m_bField134 = false;
};

// Network rules of a restore compare their keys without regard to case.
typedef std::map<std::string, std::string, __less_nocase_cmp> NetworkRuleMap;

// Context of a restore or replication.
struct ZX_EXPORT RestoreCtx {
    ZX_VALUE_RECORD(RestoreCtx);
    unsigned int m_eRestoreFlavor = 0;      // 1 EVMRestoreFlavor
    bool m_bConvert = false;                // 2
    bool m_bField3 = false;  // the restore brings a machine back to its original site after a failover
    mutable std::string m_strVMName;        // 4
    std::string m_strStagingFolder;         // 5
    std::string m_strField6;
    mutable std::string m_strDestHost;      // 7 rewritten by the location fall-backs
    std::string m_strDestCluster;           // 8
    bool m_bPowerOn = false;                // 9
    bool m_bOverwrite = false;              // 10
    std::string m_strDestInventoryPath;     // 11 handed after the resource pool
    mutable std::string m_strDestResourcePool;  // 12
    mutable std::string m_strDestDatastore;  // 13 rewritten by the location fall-backs
    std::string m_strField14;
    UINT64 m_nRequiredSpace = 0;            // 15 bytes checked against the datastore
    std::string m_strSnapMountPath;         // 16 instant recovery from a snapshot
    bool m_bInstantFromSnap = false;        // 17
    UINT64 m_nSnapJobId = 0;                // 18
    unsigned int m_nInstantSnapField19 = 0;  // 19
    SVolume m_volume;                       // 20
    mutable std::vector<VMInfoStructs::SVMNetworkCard> m_vecNetworkCards;  // 21
    std::vector<SIPAddressTranslation> m_vecIPAddressTranslations;  // 22
    std::string m_strNewHostName;           // 23 read with the IP rules
    std::string m_strField24;  // client name of the recovery appliance that customises the guest
    VMInfoStructs::SRoleInfo m_role;        // 25
    std::vector<VMInfoStructs::SSecurityGroupInfo> m_vecSecurityGroups;  // 26
    NetworkRuleMap m_mapNetworkRules;       // 27
    bool m_bField28 = false;
    int m_nTransportMode = -1;              // 29 requested transport, -1 none (replication: 2 hot-add, 0 none)
    mutable std::string m_strTransportMode;  // 30 transport text used
    unsigned int m_nField31 = 0;
    std::string m_strVMSize;                // 32
    std::string m_strGuestOS;               // 33
    std::string m_strField34;
    std::string m_strField35;
    mutable std::string m_strOldVMName;     // 36
    std::string m_strOldVMGuid;             // 37
    mutable std::string m_strNewVMGuid;     // 38
    mutable bool m_bKeepNewGuid = false;    // 39
    mutable std::string m_strProxyVMName;   // 40
    mutable std::string m_strProxyVMGuid;   // 41
    mutable bool m_bVMCreated = false;      // 42 the restore (or the replication's first run) created the machine
    mutable std::string m_strExistingVMGuid;  // 43
    mutable std::string m_strReplicationSnapshot;  // 44 protective snapshot; replication: the integrity snapshot
    mutable VMInfoStructs::SVMInfo m_newVMInfo;  // 45
    mutable std::vector<VMInfoStructs::SDisk> m_vecDisks;  // 46
    mutable std::vector<SFailure> m_vecFailures;  // 47
    mutable bool m_bArchivedVM = false;     // 48
    mutable UINT64 m_nClientID = 0;         // 49
    bool m_bField50 = false;
    bool m_bField51 = false;
    bool m_bField52 = false;
    std::string m_strConfigFolder;          // 53
    bool m_bInPlace = false;                // 54
    bool m_bKeepPresentEntries = false;     // 55
    mutable std::string m_strOldBiosUuid;   // 56
    mutable std::string m_strOldInstanceUuid;  // 57
    mutable std::string m_strNewBiosUuid;   // 58
    mutable std::string m_strNewInstanceUuid;  // 59
    std::vector<std::string> m_vecField60;  // client names of the recovery appliances to share the work between
    std::vector<std::string> m_vecField61;
    std::string m_strField62;
    std::string m_strField63;
    std::string m_strField64;
    mutable bool m_bCBTRestore = false;     // 65
    bool m_bNoCBTRestore = false;           // 66
    mutable bool m_bCBTRestoreRunning = false;  // 67
    mutable bool m_bDestVMDeleted = false;  // 68
    bool m_bRelocateVM = false;             // 69
    unsigned int m_nRelocateDelayMinutes = 0;  // 70
    mutable std::string m_strRelocationTask;  // 71
    mutable PxfsCtx m_pxfsCtx;              // 72 the backup-store mount writes its names
    mutable UINT64 m_nPowerOnTime = 0;      // 73 Unix seconds, written by the instant recovery
    VCloudCtx m_vcloudCtx;                  // 74
    unsigned int m_nField75 = 0;
    std::list<SChangeId> m_listChangeIds;   // 76
    mutable unsigned int m_nSyncKind = 0;   // 77 replication: 1 full synchronisation, 2 incremental
    mutable bool m_bDestVMExists = false;   // 78 replication: a standby of this replication exists
    bool m_bField79 = true;
    bool m_bReplicateToSnapshot = false;    // 80 replication writes below a named snapshot (recovery points)
    bool m_bMustOverwriteExisting = false;  // 81 replication: an existing standby is refused unless overwritten
    mutable bool m_bFirstReplication = false;  // 82 replication: no standby existed when the run started
    bool m_bAllowExistingDest = false;      // 83 replication: failback towards the production machine
    mutable unsigned int m_nDestCheckStatus = 0;  // 84 validation: 1 booted, 2 failed, 5 skipped, 6 not asked, 7 rolled back
    std::string m_strField85;
    std::string m_strField86;
    std::string m_strField87;
    unsigned int m_nSnapEngineID = 0;       // 88
    bool m_bField89 = false;
    std::vector<VMInfoStructs::SKeyPairInfo> m_vecKeyPairs;  // 90
    std::string m_strField91;
    bool m_bField92 = true;
    std::string m_strField93;
    std::string m_strField94;
    bool m_bBLRRestore = false;             // 95
    bool m_bField96 = false;
    bool m_bField97 = false;
    bool m_bField98 = false;
    std::string m_strField99;
    std::string m_strField100;
    std::string m_strField101;
    std::string m_strField102;
    bool m_bField103 = true;
    std::string m_strSnapshotName;          // 104 replication: name of the recovery-point snapshot
    mutable std::string m_strExistingSnapshot;  // 105 replication: reference of the recovery-point snapshot
    unsigned int m_nMaxRecoveryPoints = 0;  // 106
    bool m_bFinishReplication = false;      // 107 replication: the post-restore phase finishes the standby
    bool m_bRecreateVM = false;             // 108
    std::string m_strField109;
    std::vector<std::string> m_vecField110;
    RestoreCtxOriginalInfo m_originalInfo;  // 111
    bool m_bInstantSnapField112 = false;    // 112 read by the instant recovery from a snapshot
    bool m_bField113 = true;
    bool m_bField114 = false;
    bool m_bField115 = false;
    bool m_bField116 = false;
    std::string m_strField117;
    std::string m_strField118;
    std::string m_strField119;
    std::string m_strField120;
    unsigned int m_nField121 = 0;
    unsigned int m_nField122 = 0;
    unsigned int m_nField123 = 0;
    bool m_bField124 = false;
    bool m_bField125 = false;
    bool m_bField126 = false;
};

// Restore or mount from a storage-array snapshot: a whole RestoreCtx first,
// so it can be read wherever a RestoreCtx is.
struct ZX_EXPORT SnapRestoreCtx : public RestoreCtx {
    ZX_VALUE_RECORD(SnapRestoreCtx);
    std::vector<VMInfoStructs::SDatastoreInfo> m_vecDatastores;
    bool m_bAppAwareCleanup = false;   // read by the snapshot unmount
    bool m_bVVolSnapshot = false;      // read by the snapshot unmount
    bool m_bField3 = false;
    bool m_bField4 = true;
    bool m_bField5 = false;
};

// An operation on one virtual machine.
struct ZX_EXPORT OperationCtx {
    ZX_VALUE_RECORD(OperationCtx);
    unsigned int m_eOperation = 0;          // 1 VMInfoStructs::EVMOperation
    mutable VMInfoStructs::SVMInfo m_vmInfo;  // 2 refreshed by some operations
    std::string m_strVMName2;               // 3
    std::string m_strVMGuid2;               // 4 or the OVF / OVA package path
    bool m_bField5 = false;
    bool m_bField6 = false;
    bool m_bField7 = false;
    bool m_bField8 = false;
    bool m_bStartTaskOnly = false;          // 9
    mutable std::string m_strTaskId;        // 10
    mutable unsigned int m_nTaskProgress = 0;  // 11
    mutable bool m_bTaskFinished = false;   // 12
    mutable bool m_bTaskFailed = false;     // 13
    bool m_bWait = false;                   // 14
    unsigned int m_nWaitTimeoutSecs = 0;    // 15
    mutable std::string m_strSnapshotName;  // 16 output of the snapshot query
    std::string m_strSnapshotDescription;   // 17
    mutable std::string m_strSnapshotMoref;  // 18 output of a create
    mutable bool m_bQuiesce = false;        // 19 output of the snapshot query
    bool m_bEnableCBT = false;              // 20
    std::string m_strField21;
    std::string m_strCustomizationSpec;     // 22
    std::vector<VMInfoStructs::SVMOptionValue> m_vecOptions;  // 23
    std::string m_strIPCustomizationField24;  // read when IP customisation starts
    std::string m_strTargetHost;            // 25
    unsigned int m_nSnapEngineID = 0;       // 26
    std::string m_strField27;
    std::string m_strField28;
    std::string m_strField29;
    unsigned int m_nField30 = 0;
    unsigned int m_nField31 = 0;
    unsigned int m_nField32 = 0;
    bool m_bField33 = false;
    bool m_bField34 = false;
    bool m_bField35 = false;
};

// A guest file or process operation. The guest password never goes into a log.
struct ZX_EXPORT GuestCtx {
    ZX_VALUE_RECORD(GuestCtx);
    std::string m_strVMName;
    std::string m_strVMGuid;
    std::string m_strField3;
    std::string m_strGuestUser;
    std::string m_strGuestPassword;
    bool m_bField6 = false;
    bool m_bField7 = false;
};

// Archiving (stubbing) of a machine, handed whole to the bridge.
struct ZX_EXPORT StubVMCtx {
    ZX_VALUE_RECORD(StubVMCtx);
    UINT64 m_nField1 = 0;
    UINT64 m_nField2 = 0;
    std::string m_strVMName;
    std::string m_strVMGuid;
    std::string m_strHostName;        // host whose datastore receives the configuration copy
    std::string m_strCopyVMXPath;
    std::string m_strDatacenterName;
    UINT64 m_nField8 = 0;
    UINT64 m_nField9 = 0;
    std::string m_strField10;
};

// Relocation of a machine to another host, datastore or resource pool
// (empty targets stay), handed to the bridge's relocation.
struct ZX_EXPORT VMRelocateCtx {
    ZX_VALUE_RECORD(VMRelocateCtx);
    std::string m_strVMName;
    std::string m_strVMGuid;
    std::string m_strHostName;
    std::string m_strDatastoreName;
    std::string m_strResourcePool;
    int m_nRelocationKind = 0;        // 2 sets the bridge's relocation flag
};

namespace VMInfoStructs {
// One machine of a VM-centric snapshot job.
struct ZX_EXPORT SVMCentricContext {
    ZX_VALUE_RECORD(SVMCentricContext);
    std::vector<SDatastoreInfo> vecDatastores;
    std::string strKey;
    SVMInfo vmInfo;
    std::string strMetadataFile;
};
}  // namespace VMInfoStructs

// What a storage-array snapshot mount made of one source datastore device.
struct ZX_EXPORT SVMwareSnapMountInfo {
    ZX_VALUE_RECORD(SVMwareSnapMountInfo);
    std::string strName;  // the mounted device
    std::map<std::string, std::string> mapMountedToSourceDevice;
    std::map<std::string, std::string> mapSourceToMountedLun;     // LUN UUIDs
    std::map<std::string, std::string> mapCanonicalToMountedLun;  // LUN-backed datastores
    std::map<std::string, std::string> mapSourceToMountedHost;    // file-server datastores
};

// An open machine handle and an open disk handle of the disk access layer
// (owned there).
struct VmdkHandle {
    void* pVMHandle;
    void* pDiskHandle;
};
