// Shared records of the hypervisor interface: virtual machines, disks,
// inventory objects and the small records the jobs pass around.
//
// Every record is a value: default construction gives every member its
// default, copies are deep, self-assignment changes nothing. Member order,
// types and defaults are part of the contract with the agent, the plug-ins
// and the bridges that share these records, so they must not be reordered.
// Members named ...FieldNN keep a place whose meaning this library does not
// fix (NN is the member's place in its record); the bridge or the agent may
// fill them and every copy keeps them.
#pragma once

#include <list>
#include <map>
#include <string>
#include <vector>

#include "ZXVMInfoExport.h"
#include "VMInfoDiskType.h"

class EvDebug;

// Unsigned 64-bit integer of the interface.
typedef unsigned long long UINT64;

// Property masks of the inventory requests: which properties a query fills.
constexpr UINT64 MIN_VM_PROPS = 0x0ULL;
constexpr UINT64 VM_PROP_ALL = 0xFFFFFFFFFFFFFFFFULL;
constexpr UINT64 VM_PROP_ALL_VM = 0xFFFFULL;
constexpr UINT64 VM_PROP_ALL_HOST = 0xFFFF0000ULL;
constexpr UINT64 VM_PROP_ALL_DS = 0xFFF00000000ULL;
constexpr UINT64 VM_PROP_ALL_OTHER = 0xFFF00000000000ULL;
constexpr UINT64 VM_PROP_ALL_SPECIAL = 0xFF00000000000000ULL;
constexpr UINT64 VM_PROP_VM_HOST_INFO = 0x1ULL;
constexpr UINT64 VM_PROP_VM_GUEST_INFO = 0x2ULL;
constexpr UINT64 VM_PROP_VM_CFG_FILE = 0x4ULL;
constexpr UINT64 VM_PROP_VM_SNAPSHOT_LIST = 0x8ULL;
constexpr UINT64 VM_PROP_VM_DISK_LIST = 0x10ULL;
constexpr UINT64 VM_PROP_VM_NW_LIST = 0x20ULL;
constexpr UINT64 VM_PROP_VM_HOSTDATACENTER = 0x40ULL;
constexpr UINT64 VM_PROP_VM_REPLICATION_INFO = 0x80ULL;
constexpr UINT64 VM_PROP_VM_DISK_LIST_ADVANCED = 0x100ULL;
constexpr UINT64 VM_PROP_VM_STUB_STATE = 0x200ULL;
constexpr UINT64 VM_PROP_VM_DS_FILE_LIST = 0x400ULL;
constexpr UINT64 VM_PROP_VM_POWER_OFF_TIME = 0x800ULL;
constexpr UINT64 VM_PROP_VM_OWNER_INFO = 0x1000ULL;
constexpr UINT64 VM_PROP_VM_ATTRIBUTES = 0x2000ULL;
constexpr UINT64 VM_PROP_HOST_KEY_PAIR_LIST = 0x800000ULL;
constexpr UINT64 VM_PROP_HOST_RP_VM_LIST = 0x1000000ULL;
constexpr UINT64 VM_PROP_HOST_DS_LIST = 0x2000000ULL;
constexpr UINT64 VM_PROP_HOST_NW_LIST = 0x4000000ULL;
constexpr UINT64 VM_PROP_HOST_ADAP_INFO = 0x8000000ULL;
constexpr UINT64 VM_PROP_HOST_RSC_POOL_INFO = 0x10000000ULL;
constexpr UINT64 VM_PROP_HOST_VM_LIST = 0x20000000ULL;
constexpr UINT64 VM_PROP_HOST_REPLICATION_INFO = 0x40000000ULL;
constexpr UINT64 VM_PROP_HOST_NW_ADAP_INFO = 0x80000000ULL;
constexpr UINT64 VM_PROP_DS_EXTENT_LIST = 0x100000000ULL;
constexpr UINT64 VM_PROP_DS_ALL_VMS = 0x200000000ULL;
constexpr UINT64 VM_PROP_DS_VM_LIST = 0x400000000ULL;
constexpr UINT64 VM_PROP_VAPP_VM_LIST = 0x100000000000ULL;
constexpr UINT64 VM_PROP_DATACENTER_CLUSTER_LIST = 0x1000000000000ULL;
constexpr UINT64 VM_PROP_DATACENTER_DS_LIST = 0x2000000000000ULL;
constexpr UINT64 VM_PROP_CLUSTER_VM_LIST = 0x10000000000000ULL;
constexpr UINT64 VM_PROP_CLUSTER_HOST_LIST = 0x20000000000000ULL;
constexpr UINT64 VM_PROP_INCLUDE_QY_BACKUP = 0x8000000000000000ULL;
constexpr UINT64 VM_PROP_INCLUDE_PUBLIC_TEMPLATES = 0x4000000000000000ULL;

// Provisioning of a disk that a restore creates.
enum DiskProvisioningType_t : unsigned int {
    DiskProvisioningNotGiven = 0,
    DiskProvisioningThin = 2,
    DiskProvisioningEagerZeroedThick = 3,
};

// Declares the value-type special members; their bodies are defined (as
// member-by-member defaults) in the library, so the layout stays the
// library's own.
#define ZX_VALUE_RECORD(T)               \
    T();                                 \
    T(const T& other);                   \
    T(T&& other) noexcept;               \
    T& operator=(const T& other);        \
    T& operator=(T&& other) noexcept;    \
    ~T()

namespace VMInfoStructs {

// Error code of the last failed operation (0: no error). The codes and their
// texts are those of the error catalogue; any 32-bit value may be stored.
enum EVMInfoError : int {
    VMINFO_ERROR_NONE = 0,
};

// Logger of the records' operations and printers.
extern EvDebug g_evEvent;

// Kind of a name filter over virtual machines.
enum EFilterType : int {
    FILTER_TYPE_VM_NAME = 1,
    FILTER_TYPE_GUEST_OS = 2,
    FILTER_TYPE_TEXT4 = 4,
};

// Operations of PerformVMOperation.
enum EVMOperation : int {
    VM_OP_NONE = 0,
    VM_OP_POWER_ON = 1,
    VM_OP_POWER_OFF = 2,
    VM_OP_GUEST_SHUTDOWN = 3,
    VM_OP_CREATE = 4,
    VM_OP_RECONFIGURE = 5,
    VM_OP_CLONE = 6,
    VM_OP_DELETE = 7,
    VM_OP_CUSTOMIZE = 8,
    VM_OP_SUSPEND = 9,
    VM_OP_SET_EXTRA_CONFIG = 11,
    VM_OP_GET_EXTRA_CONFIG = 12,
    VM_OP_CREATE_SNAPSHOT = 13,
    VM_OP_DELETE_SNAPSHOT = 14,
    VM_OP_REVERT_SNAPSHOT = 15,
    VM_OP_DELETE_DISK_FILES = 16,
    VM_OP_REMOVE_ALL_SNAPSHOTS = 19,
    VM_OP_MIGRATE = 20,
    VM_OP_MOUNT_TOOLS_INSTALLER = 21,
    VM_OP_REMOVE_EXPIRED_SNAPSHOTS = 22,
    VM_OP_CREATE_TASK_PROGRESS = 23,
    VM_OP_CONSOLIDATE_DISKS = 24,
    VM_OP_SET_MANAGED_BY = 25,
    VM_OP_REMOVE_MANAGED_BY = 26,
    VM_OP_SNAPSHOT_INFO = 27,
    VM_OP_START_IP_CUSTOMIZATION = 28,
    VM_OP_FINISH_IP_CUSTOMIZATION = 29,
};

// IO filter kinds.
enum EIOFilterType : int {
    IO_FILTER_HEAD = 1,  // replication
    IO_FILTER_TAIL = 2,  // cache
};

// Kinds of inventory tree nodes.
enum EInventoryType : int {
    INVENTORY_TYPE_UNKNOWN = 0,
    INVENTORY_TYPE_ROOT = 1,
    INVENTORY_TYPE_DATACENTER = 2,
    INVENTORY_TYPE_FOLDER = 3,
    INVENTORY_TYPE_CLUSTER = 4,
    INVENTORY_TYPE_HOST = 5,
    INVENTORY_TYPE_RESOURCE_POOL = 6,
    INVENTORY_TYPE_VAPP = 7,
    INVENTORY_TYPE_VM = 8,
    INVENTORY_TYPE_DATASTORE = 9,
    INVENTORY_TYPE_DATASTORE_CLUSTER = 10,
    INVENTORY_TYPE_CLUSTER_SHARED_VOLUMES = 11,
    INVENTORY_TYPE_LOCAL_DISK = 12,
    INVENTORY_TYPE_CLUSTER_DISK = 13,
    INVENTORY_TYPE_FILE_SERVER = 14,
    INVENTORY_TYPE_SMB_SHARE = 15,
    INVENTORY_TYPE_TYPES_FOLDER = 16,
    INVENTORY_TYPE_VM_FOLDER = 17,
    INVENTORY_TYPE_SERVER_FOLDER = 18,
    INVENTORY_TYPE_TEMPLATE_FOLDER = 19,
    INVENTORY_TYPE_STORAGE_REPOSITORY_FOLDER = 20,
    INVENTORY_TYPE_VAPP_FOLDER = 21,
    INVENTORY_TYPE_DATACENTER_FOLDER = 22,
    INVENTORY_TYPE_CLUSTER_FOLDER = 23,
    INVENTORY_TYPE_TAG = 24,
    INVENTORY_TYPE_TAG_CATEGORY = 25,
    INVENTORY_TYPE_PROTECTION_DOMAIN = 26,
    INVENTORY_TYPE_CONSISTENCY_GROUP = 27,
    INVENTORY_TYPE_INSTANCE_SIZE = 28,
    INVENTORY_TYPE_ORGANIZATION = 29,
    INVENTORY_TYPE_STORAGE_POLICY = 30,
    INVENTORY_TYPE_PROJECT = 31,
};

// Inventory flags of SInventoryInfo::nFlags.
constexpr unsigned int INVENTORY_INFO_FLAG_POWERED_ON = 1;
constexpr unsigned int INVENTORY_INFO_FLAG_TEMPLATE = 2;
constexpr unsigned int INVENTORY_INFO_FLAG_TOOLS_RUNNING = 4;
constexpr unsigned int INVENTORY_INFO_FLAG_MAINTAINANCE_MODE = 8;
// Disk backup flag: the disk is hidden.
constexpr UINT64 SDISK_BACKUP_FLAG_HIDDEN = 4;

// ---------------------------------------------------------------------------
// Two-text records.

struct ZX_EXPORT SVMOptionValue {
    ZX_VALUE_RECORD(SVMOptionValue);
    std::string strKey;    // option key of a machine's extra configuration
    std::string strValue;  // its value
};

struct ZX_EXPORT SDiskMetadataInfo {
    ZX_VALUE_RECORD(SDiskMetadataInfo);
    std::string strKey;    // metadata key (also a LUN canonical name)
    std::string strValue;  // its value (also the proxy disk)
};

struct ZX_EXPORT SKeyPairInfo {
    ZX_VALUE_RECORD(SKeyPairInfo);
    std::string strFirst;
    std::string strSecond;
};

struct ZX_EXPORT SSecurityGroupInfo {
    ZX_VALUE_RECORD(SSecurityGroupInfo);
    std::string strFirst;
    std::string strSecond;
};

struct ZX_EXPORT SRoleInfo {
    ZX_VALUE_RECORD(SRoleInfo);
    std::string strFirst;
    std::string strSecond;
};

// ---------------------------------------------------------------------------
// Network adapters, storage adapters, LUNs, networks.

struct ZX_EXPORT SVMNetworkCard {
    ZX_VALUE_RECORD(SVMNetworkCard);
    std::string strLabel;        // 1 adapter label
    std::string strNetworkName;  // 2 network the adapter is connected to
    std::string strNetworkId;    // 3 port group id or opaque network id
    std::string strField4;
    std::string strMacAddress;   // 5
    std::string strAdapterType;  // 6 virtual device type
    std::string strField7;       // kept in the neutral configuration document
    bool bConnectAtPowerOn = true;  // 8
    bool bField9 = false;
    unsigned int nField10 = 0;
    UINT64 llField11 = 0;
    UINT64 llField12 = 0;
    std::string strField13;
    bool bField14 = false;
    unsigned short nField15 = 0;
    unsigned short nField16 = 0;
    std::string strField17;
    std::string strField18;
    bool bField19 = false;
};

struct ZX_EXPORT SHostStorageAdapterInfo {
    ZX_VALUE_RECORD(SHostStorageAdapterInfo);
    std::string strAdapterType;
    std::string strRemoteHost;  // server of an NFS datastore
    std::string strRemotePath;  // exported path of an NFS datastore
    std::string strIscsiName;
    std::string strIscsiAlias;
    std::string strFCWWPN;
    std::string strFCNWWPN;

    static void DebugPrintAdapterList(const std::vector<SHostStorageAdapterInfo>& list, int indent);
};

struct ZX_EXPORT SHostNetworkAdapterInfo {
    ZX_VALUE_RECORD(SHostNetworkAdapterInfo);
    std::string strField1;
    std::string strField2;
    std::string strField3;
    std::string strField4;
    std::string strField5;
    std::string strField6;
    std::string strField7;
    bool bField8 = false;
    unsigned int nField9 = 0;
};

struct ZX_EXPORT SReplicaSource {
    ZX_VALUE_RECORD(SReplicaSource);
    std::string strField1;
    std::string strField2;
    std::string strField3;
};

struct ZX_EXPORT SHostReplicaSetting {
    ZX_VALUE_RECORD(SHostReplicaSetting);
    bool bEnabled = false;
    std::vector<SReplicaSource> vecReplicaSources;
};

struct ZX_EXPORT SSCSILunInfo {
    ZX_VALUE_RECORD(SSCSILunInfo);
    std::string strCanonicalName;  // 1 "naa." / "eui." name
    std::string strField2;
    std::string strLunUuid;        // 3
    std::string strField4;
    std::string strInquiryData;    // 5 volume lists skip LUNs where it is empty
    std::string strVendor;         // 6
    SHostStorageAdapterInfo storageAdapter;  // 7
};

struct ZX_EXPORT SSubnetInfo {
    ZX_VALUE_RECORD(SSubnetInfo);
    std::string strField1;
    std::string strField2;
    std::string strField3;
    std::vector<SVMNetworkCard> vecField4;
    std::string strField5;
    std::string strField6;
};

struct ZX_EXPORT SNetworkInfo {
    ZX_VALUE_RECORD(SNetworkInfo);
    std::string strName;
    std::string strField2;
    std::vector<SSubnetInfo> vecSubnets;
    std::vector<SSecurityGroupInfo> vecSecurityGroups;
};

// ---------------------------------------------------------------------------
// Virtual machine parts.

struct ZX_EXPORT SGuestOSInfo {
    ZX_VALUE_RECORD(SGuestOSInfo);
    int nGuestOSId = 0;
    std::string strGuestOSType = "Any";
    std::string strArchitecture = "Any";
    std::string strSubType = "Any";
    std::string strRawName = "Any";
    std::string strField6;
    std::string strVersion = "Any";
};

struct ZX_EXPORT SVMDiskController {
    ZX_VALUE_RECORD(SVMDiskController);
    std::string strControllerName;
    UINT64 llBridgeValue = 0;  // set by the bridge only
    std::string strScsiType;
};

struct ZX_EXPORT SVMOwnerInfo {
    ZX_VALUE_RECORD(SVMOwnerInfo);
    std::string strOwner;
    bool bField2 = false;
    bool bField3 = false;
    bool bField4 = false;
};

struct ZX_EXPORT SFCAdapterInfo {
    ZX_VALUE_RECORD(SFCAdapterInfo);
    std::string strField1;
    std::string strField2;
    std::string strField3;
    std::string strField4;
    std::string strField5;
};

struct ZX_EXPORT SVMFile {
    ZX_VALUE_RECORD(SVMFile);
    std::string strFileName;  // datastore path
    UINT64 llFileSize = 0;
    int nFileType = -1;       // -1 unknown, 1 configuration, 2 log, 6 disk descriptor
    UINT64 llModifyTime = 0;
    unsigned int nField5 = 0;
    std::string strField6;
    std::map<std::string, std::string> mapAttributes;
    bool bField8 = false;

    // 1 when a file of the list has that name (ASCII case ignored), else 0.
    static int IsFilePresentInList(const std::vector<SVMFile>& list, const std::string& fileName);
};

struct SDisk;

// One delta disk in the chain below an SDisk.
struct ZX_EXPORT SChildDisk {
    ZX_VALUE_RECORD(SChildDisk);
    std::string strFileName;        // 1
    DiskType_t eDiskType = DiskTypeUnknown;  // 2
    UINT64 llMaxSize = 0;           // 3
    UINT64 llCurrSize = 0;          // 4
    long long tField5 = 0;          // time value, not taken from the disk
    std::string strDiskGuid;        // 6
    std::string strParentPath;      // 7
    std::string strIndexName;       // 8
    std::string strDisplayName;     // 9
    std::string strBackupFileName;  // 10
    unsigned int nBackingKind = 1;  // 11
    std::string strBusType;         // 12
    unsigned int nBusNumber = 0;    // 13
    unsigned int nUnitNumber = 0;   // 14
    bool bSnapped = false;          // 15
    bool bField16 = true;           // from disk member 36
    long long llField17 = -1;       // from disk member 37
    unsigned int nField18 = 0;      // from disk member 40
    std::string strChangeId;        // 19
    std::string strField20;
    UINT64 llField21 = 0;
    unsigned int nSectorSize = 512;  // 22
    UINT64 llFlags = 0;             // 23, from disk member 28
    bool bField24 = false;          // from disk member 67
    std::string strField25;
    bool bField26 = false;
    std::string strField27;

    // Fills the members that have a source in the disk; the others keep
    // their current values.
    void InitFromDisk(const SDisk& disk);
};

// One virtual disk of a machine with its chain of delta disks.
struct ZX_EXPORT SDisk {
    ZX_VALUE_RECORD(SDisk);
    std::string strFileName;                 // 1 datastore path
    DiskType_t eDiskType = DiskTypeUnknown;  // 2
    std::string strDiskGuid;                 // 3
    std::string strField4;
    std::string strField5;
    std::string strChangeId;                 // 6
    unsigned int nDeviceKey = 0;             // 7
    bool bIndependent = false;               // 8
    bool bPersistent = false;                // 9
    UINT64 llMaxSize = 0;                    // 10 provisioned size
    UINT64 llCurrSize = 0;                   // 11 used size
    long long tDiskTime = 0;                 // 12 time value (Unix seconds)
    std::vector<SChildDisk> vecChildDisks;   // 13
    std::string strBusType;                  // 14 scsi, ide, sata, nvme
    unsigned int nBusNumber = 0;             // 15
    unsigned int nUnitNumber = 0;            // 16
    std::string strLabel;                    // 17
    unsigned int nDatastoreKind = 0;         // 18 (2: look the datastore up)
    std::string strDatastoreName;            // 19
    unsigned int nProvisioningType = 0;      // 20 DiskProvisioningType_t
    std::string strLunUuid;                  // 21
    std::string strIndexName;                // 22
    std::string strIndexName2;               // 23
    std::string strDisplayName;              // 24
    std::string strBackupFileName;           // 25
    std::string strRestoreFileName;          // 26
    unsigned int nBackingKind = 1;           // 27 (1 file-backed virtual disk)
    UINT64 llFlags = 0;                      // 28
    std::string strField29;
    std::string strField30;
    std::string strParentPath;               // 31
    std::string strNewFilePath;              // 32
    std::string strParentNameForMultidatastore;  // 33
    bool bSnapped = false;                   // 34
    unsigned int nDeviceKind = 1;            // 35 (1 hard disk, 2 CD-ROM)
    bool bField36 = true;
    long long llField37 = -1;
    bool bMultiWriter = false;               // 38
    bool bField39 = false;                   // kept in the neutral configuration document
    unsigned int nField40 = 0;
    std::string strField41;  // datastore a disk of a machine copied from an array snapshot came from
    std::string strField42;
    std::string strField43;
    std::string strField44;                  // read back from the snapshot metadata
    std::string strCloudField45;             // 45-51, 55: cloud disk tuples
    bool bCloudField46 = false;
    UINT64 llField47 = 0;
    std::string strCloudField48;
    unsigned int nCloudField49 = 0;
    bool bCloudField50 = false;
    std::string strCloudField51;
    bool bField52 = false;  // the disk holds the guest's operating system (boot disk)
    bool bField53 = false;
    bool bField54 = false;
    std::string strCloudField55;
    std::string strField56;
    std::string strField57;
    bool bLayoutInfoCollected = false;       // 58
    std::string strStoragePolicyName;        // 59
    std::string strStoragePolicyId;          // 60
    std::string strField61;
    std::string strField62;
    unsigned int nSectorSize = 512;          // 63
    unsigned int nField64 = 0;
    bool bField65 = false;
    bool bField66 = false;
    bool bField67 = false;
    std::string strField68;
    std::string strField69;
    std::string strField70;
    std::string strField71;
    std::string strField72;
    std::vector<std::string> vecField73;
    std::string strField74;
    std::string strField75;
    std::string strField76;
    std::string strField77;
    UINT64 llMountReportValue = 0;           // 78 handed to the mount report
    bool bMountReportFlag = false;           // 79 set with bLayoutInfoCollected
    std::string strField80;
    std::string strField81;
    std::string strField82;
    UINT64 llReservedTail[2] = {0, 0};       // bridge-owned tail, kept by copies

    // Appends the disk to this disk's chain when its parent is this disk or
    // one of the chain; 1 when added, else 0.
    int AddToChildList(const SDisk& disk);
    // 1 when a disk of the list has that file name (ASCII case ignored).
    static int IsDiskPresentInList(const std::vector<SDisk>& list, const std::string& fileName);
    // 1 and the first disk with that GUID (ASCII case ignored) copied into
    // out; 0 and out unchanged when none matches.
    static int FindDiskByGuid(const std::vector<SDisk>& list, const std::string& guid, SDisk& out);
    // Makes a text safe as a file name inside a folder: every character
    // that paths or shells treat specially becomes "_", and a name made only
    // of dots gets "_" for each dot so that it cannot name a parent folder.
    static void FixIndexName(std::string& name);
    // Applies the static form to strIndexName, then to strIndexName2.
    void FixIndexName();
    static void DebugPrintDiskList(const std::vector<SDisk>& list, int indent, int level);
};

struct ZX_EXPORT SFilelayout {
    ZX_VALUE_RECORD(SFilelayout);
    std::vector<SDisk> vecDisks;
    std::vector<SVMFile> vecFiles;

    static void DebugFileList(const SFilelayout& layout, int indent, int level);
};

struct ZX_EXPORT SSnapshot {
    ZX_VALUE_RECORD(SSnapshot);
    std::vector<std::string> vecField1;
    std::string strMoref;        // 2
    std::string strName;         // 3
    std::string strDescription;  // 4
    UINT64 llField5 = 0;
    std::string strField6;
    std::string strField7;
    std::vector<SKeyPairInfo> vecKeyPairs;  // 8
    std::vector<SSnapshot> vecChildren;     // 9
};

// One virtual machine.
struct ZX_EXPORT SVMInfo {
    ZX_VALUE_RECORD(SVMInfo);
    std::string strVMName;          // 1
    std::string strGuestOSName;     // 2
    std::string strVMGuid;          // 3
    std::string strBiosUuid;        // 4
    std::string strInstanceUuid;    // 5
    std::string strConfigFilePath;  // 6 "[datastore] path"
    std::string strMoref;           // 7
    std::string strMetadataField8;  // 8-10: snapshot metadata document only
    std::string strMetadataField9;
    std::string strMetadataField10;  // also read for volume names derived from the GUID
    std::string strDatastoreName;    // 11
    std::string strDatacenterName;   // 12
    std::string strFileDatacenterName;  // 13 datacenter of the datastore-file operations
    std::string strResourcePool;     // 14
    std::string strInventoryPath;    // 15 placement text (metadata; disk-restore creation)
    std::string strField16;
    std::string strField17;
    std::string strHardwareVersion;  // 18
    std::string strToolsStatus;      // 19
    std::string strFirmware;         // 20
    std::string strField21;
    std::string strFilterText4;      // 22
    std::string strHostName;         // 23
    std::string strMetadataField24;  // 24
    std::string strField25;
    std::string strHostVersion;      // 26
    std::string strHostBuild;        // 27
    std::string strHostFullVersion;  // 28
    std::string strMetadataField29;  // 29
    std::string strField30;
    std::string strField31;
    std::string strField32;
    std::string strField33;
    std::string strField34;
    bool bField35 = false;
    std::string strField36;          // VM-centric mount, snapshot datastore list
    unsigned int nClientId = 0;      // 37
    unsigned int nQuiesceRequest = 0;  // 38
    unsigned int nSnapErrorCode = 0;   // 39
    std::string strSnapErrorText;      // 40
    unsigned int nField41 = 0;
    int nField42 = -1;
    std::vector<SSnapshot> vecSnapshots;                // 43
    std::vector<SDisk> vecDisks;                        // 44
    std::vector<SVMDiskController> vecDiskControllers;  // 45
    std::vector<SVMNetworkCard> vecNetworkCards;        // 46
    SFilelayout fileLayout;                             // 47
    UINT64 llNumCPUs = 0;                               // 48
    unsigned int nField49 = 0;
    long long llMemorySizeMB = -1;  // 50
    long long llField51 = -1;
    long long llField52 = -1;
    UINT64 llField53 = 0;
    long long llField54 = -1;
    long long llField55 = -1;
    bool bField56 = false;
    UINT64 llVideoMemorySize = 0;      // 57
    UINT64 llNumDisks = 0;             // 58
    unsigned int nNumNetworkCards = 0;  // 59
    bool bCBTEnabled = false;          // 60
    bool bTemplate = false;            // 61
    unsigned int nField62 = 0;
    unsigned int nToolsRunningState = 99;  // 63 (99 unknown)
    unsigned int nField64 = 0;  // connection state of the machine, 0 connected
    unsigned int nPowerState = 0;      // 65 (0 off, 1 on, 2 suspended)
    std::string strField66;
    int nField67 = -1;
    std::string strField68;
    UINT64 llField69 = 0;
    UINT64 llMetadataField70 = 0;
    std::string strField71;
    std::string strField72;
    UINT64 llField73 = 0;
    std::string strField74;
    bool bConfigDocField75 = false;  // kept in the neutral configuration document
    bool bField76 = false;
    std::string strCustomizationIsoField77;  // read when the customisation ISO is attached
    std::string strField78;
    std::vector<SVMOptionValue> vecField79;
    std::vector<SVMOptionValue> vecExtraConfig;  // 80
    bool bDiskUuidEnabled = false;   // 81
    bool bHasSnapshot = false;       // 82
    std::vector<std::string> vecField83;
    std::vector<SKeyPairInfo> vecKeyPairs;              // 84
    std::vector<SSecurityGroupInfo> vecSecurityGroups;  // 85
    std::string strMetadataField86;  // also kept in the neutral configuration document
    std::string strStubData;         // 87
    bool bMetadataField88 = false;
    bool bField89 = false;
    bool bSnapshotCreated = false;   // 90
    unsigned int nSnapshotCount = 0;  // 91
    bool bTruncateLogs = false;      // 92
    int nSnapQuiesceMode = 0;        // set to -1 by the snapshot step of a Linux proxy
    UINT64 llField93 = 0;
    bool bField94 = false;
    bool bField95 = false;
    unsigned int nField96 = 0;
    bool bField97 = false;           // from SVMBasicInfo member 14
    bool bField98 = false;
    std::string strField99;
    std::string strMetadataField100;
    std::vector<SVMOwnerInfo> vecOwners;  // 101
    std::string strField102;
    std::string strVCloudField103;   // 103-106 handed to the vCloud bridge
    std::string strVCloudField104;
    std::string strVCloudField105;
    std::string strVCloudField106;
    std::vector<SVMNetworkCard> vecCloudNetworkCards;  // 107
    std::string strField108;         // from SVMBasicInfo member 16
    std::string strField109;
    std::vector<std::string> vecField110;
    std::vector<std::string> vecField111;
    SGuestOSInfo guestOSInfo;        // 112
    std::string strConfigDocField113;  // kept in the neutral configuration document
    std::string strField114;
    unsigned int nArchiveFileId = 0;  // 115
    unsigned int nAppId = 0;          // 116
    std::string strBackupsetGuid;     // 117
    unsigned int nJobId = 0;          // 118
    std::string strContentGroupGuid;  // 119
    bool bMetadataField120 = false;
    std::string strStoragePolicyName;  // 121
    std::string strStoragePolicyId;    // 122
    std::string strField123;
    std::string strField124;
    unsigned int nField125 = 0;
    std::vector<SFCAdapterInfo> vecFCAdapters;  // 126
    std::string strMetadataField127;
    std::string strField128;
    std::string strField129;
    std::string strField130;
    UINT64 llReservedTail[2] = {0, 0};  // bridge-owned tail, kept by copies

    // True when the GUIDs are equal ignoring ASCII case (two empty GUIDs are equal).
    bool IsEqualGUID(const SVMInfo& other) const;
    bool IsEqualGUID(const std::string& guid) const;
    static void DebugPrintVMList(const std::vector<SVMInfo>& list, int indent);
};

// ---------------------------------------------------------------------------
// Inventory records.

struct ZX_EXPORT SDatastoreInfo {
    ZX_VALUE_RECORD(SDatastoreInfo);
    bool bAccessible = true;       // 1 only these are chosen by free space
    std::string strName;           // 2
    std::string strType;           // 3 "VMFS", "NFS", "NFS41"
    std::string strUuid;           // 4
    std::string strPath;           // 5 URL
    std::string strHostName;       // 6
    std::string strField7;
    std::string strMoref;          // 8
    unsigned int nArchiveFileId = 0;  // 9
    UINT64 llCapacity = 0;         // 10
    UINT64 llFreeSpace = 0;        // 11 compared as signed
    std::vector<SVMInfo> vecVMs;   // 12
    std::vector<SSCSILunInfo> vecLuns;  // 13
    std::vector<std::string> vecField14;
    unsigned int nBlockSizeMB = 0;  // 15 read as signed; below 1 = unknown
    bool bField16 = false;
    std::string strField17;
    bool bSanDiscovered = false;   // 18 set by the proxy's SAN discovery
    bool bField19 = false;
    std::string strField20;
    std::string strField21;
    std::string strField22;
    UINT64 llReservedTail[2] = {0, 0};  // bridge-owned tail, kept by copies

    // First datastore of the list with that name (ASCII case ignored), or null.
    static SDatastoreInfo* FindDatastoreByName(const std::string& name, std::vector<SDatastoreInfo>& list);
    // Accessible, not SAN-discovered datastore with the most free space
    // (earliest on ties), or null when none has more than 0 bytes free.
    static SDatastoreInfo* FindDatastoreByFreeSpace(std::vector<SDatastoreInfo>& list);
    static void DebugPrintDataStoreList(const std::vector<SDatastoreInfo>& list, int indent);
};

struct ZX_EXPORT SHostInfo {
    ZX_VALUE_RECORD(SHostInfo);
    std::string strHostName;        // 1
    std::string strLiveMountField2;  // read by the live mount
    std::string strHostId;          // 3
    std::string strField4;
    std::string strRegisterField5;  // read when a machine is registered or its configuration copied
    std::string strField6;
    std::string strField7;
    std::string strField8;
    std::string strField9;
    unsigned int nConnectionState = 0;  // 10 (non-zero: not connected)
    bool bMaintenanceMode = false;      // 11
    int nField12 = -1;
    std::string strVersion;             // 13
    std::string strField14;
    std::string strBuild;               // 15
    std::vector<SVMInfo> vecVMs;                        // 16
    std::vector<SDatastoreInfo> vecDatastores;          // 17
    std::vector<SNetworkInfo> vecNetworks;              // 18
    std::vector<SSecurityGroupInfo> vecSecurityGroups;  // 19
    std::vector<SKeyPairInfo> vecKeyPairs;              // 20
    std::vector<SRoleInfo> vecRoles;                    // 21
    std::string strField22;
    std::string strField23;
    std::vector<SHostStorageAdapterInfo> vecStorageAdapters;  // 24
    std::vector<SHostNetworkAdapterInfo> vecNetworkAdapters;  // 25
    std::vector<SHostNetworkAdapterInfo> vecNetworkAdapters2;  // 26
    bool bInCluster = false;            // 27
    bool bField28 = false;
    SHostReplicaSetting replicaSetting;  // 29
    std::string strClusterName;         // 30
    std::string strFileServerField31;   // read with the file-server datastore and kernel addresses
    std::string strClusterId;           // 32 identifies the cluster; accepted where a host name is
    unsigned int nField33 = 0;
    unsigned int nField34 = 0;
    unsigned int nField35 = 0;
    unsigned int nField36 = 0;
    UINT64 llField37 = 0;
    UINT64 llField38 = 0;
    std::string strField39;
    std::string strField40;
    std::string strField41;
    std::string strField42;
    std::string strField43;
    UINT64 llReservedTail[2] = {0, 0};  // bridge-owned tail, kept by copies

    static void DebugPrintHostList(const std::vector<SHostInfo>& list, int indent);
};

struct ZX_EXPORT SClusterInfo {
    ZX_VALUE_RECORD(SClusterInfo);
    std::string strName;
    std::string strClusterId;
    std::vector<SVMInfo> vecVMs;
    std::vector<SHostInfo> vecHosts;
    UINT64 llReservedTail = 0;  // bridge-owned tail, kept by copies
};

struct ZX_EXPORT SDataCenterInfo {
    ZX_VALUE_RECORD(SDataCenterInfo);
    std::string strName;
    std::string strDatacenterId;
    std::string strField3;
    std::vector<SVMInfo> vecVMs;
    std::vector<SDatastoreInfo> vecDatastores;
    std::vector<SClusterInfo> vecClusters;
    std::vector<SHostInfo> vecHosts;
    std::vector<SKeyPairInfo> vecKeyPairs;
    std::vector<SSecurityGroupInfo> vecSecurityGroups;
    std::vector<SNetworkInfo> vecNetworks;
};

struct ZX_EXPORT SResourcePoolInfo {
    ZX_VALUE_RECORD(SResourcePoolInfo);
    std::string strName;
    unsigned int nField2 = 0;
    std::vector<SVMInfo> vecVMs;
    std::vector<SResourcePoolInfo> vecChildPools;
};

struct ZX_EXPORT SVAppInfo {
    ZX_VALUE_RECORD(SVAppInfo);
    std::string strName;
    std::string strVAppId;
    std::vector<SVMInfo> vecVMs;
    std::vector<SVAppInfo> vecChildVApps;
    std::vector<SNetworkInfo> vecNetworks;
};

// Project of a hypervisor that groups datacenters (other hypervisors' plug-ins
// fill it; only its name, id and datacenters are read here).
struct ZX_EXPORT SProjectInfo {
    ZX_VALUE_RECORD(SProjectInfo);
    std::string strName;
    std::string strProjectId;
    std::vector<SDataCenterInfo> vecDatacenters;
};

// Protection group of another hypervisor (only its first text is read here).
struct ZX_EXPORT SProtectionGroupInfo {
    ZX_VALUE_RECORD(SProtectionGroupInfo);
    std::string strName;
    std::string strField2;
};

// One node of an inventory tree.
struct ZX_EXPORT SInventoryInfo {
    ZX_VALUE_RECORD(SInventoryInfo);
    std::string strName;
    std::string strId;
    EInventoryType eType = INVENTORY_TYPE_UNKNOWN;
    std::vector<SInventoryInfo> vecChildren;
    unsigned int nFlags = 0;  // INVENTORY_INFO_FLAG_*

    // Name of the kind; "Unknown" for any value outside the table.
    static const char* GetInventoryObjectTypeName(EInventoryType type);

    static void FillInventoryInfoListFromDatacenterInfoList(std::vector<SInventoryInfo>& out,
                                                            const std::vector<SDataCenterInfo>& list);
    static void FillInventoryInfoFromDatacenterInfo(SInventoryInfo& node, const SDataCenterInfo& dc);
    static void FillInventoryInfoListFromClusterInfoList(std::vector<SInventoryInfo>& out,
                                                         const std::vector<SClusterInfo>& list);
    static void FillInventoryInfoFromClusterInfo(SInventoryInfo& node, const SClusterInfo& cluster);
    static void FillInventoryInfoListFromHostInfoList(std::vector<SInventoryInfo>& out,
                                                      const std::vector<SHostInfo>& list);
    static void FillInventoryInfoListFromVAppInfoList(std::vector<SInventoryInfo>& out,
                                                      const std::vector<SVAppInfo>& list);
    static void FillInventoryInfoListFromVMInfoList(std::vector<SInventoryInfo>& out,
                                                    const std::vector<SVMInfo>& list);
    static void FillInventoryInfoListFromDatastoreInfoList(std::vector<SInventoryInfo>& out,
                                                           const std::vector<SDatastoreInfo>& list);
    static void FillInventoryInfoListFromProtectionGroupInfoList(std::vector<SInventoryInfo>& out,
                                                                 const std::vector<SProtectionGroupInfo>& list);
    static void FillInventoryInfoListFromProjectInfoList(std::vector<SInventoryInfo>& out,
                                                         const std::vector<SProjectInfo>& list);
    static void FillInventoryInfoFromProjectInfo(SInventoryInfo& node, const SProjectInfo& project);

    // The node reached by following first children (this node when it has none).
    SInventoryInfo* FindLastChild();
    // Own kind without children, the single child's last kind, else Unknown.
    EInventoryType GetLastChildType() const;
};

// ---------------------------------------------------------------------------
// Disk change, block map and mount report records.

struct ZX_EXPORT SDiskChangeExtent {
    ZX_VALUE_RECORD(SDiskChangeExtent);
    UINT64 llField1 = 0;
    UINT64 llStart = 0;   // bytes
    UINT64 llLength = 0;  // bytes

    // First sector the extent touches.
    UINT64 GetStartSector(unsigned int sectorSize = 512) const;
    // The sector after the last one the extent touches; a partial last
    // sector counts whole, so no changed byte falls outside.
    UINT64 GetEndSector(unsigned int sectorSize = 512) const;
};

struct ZX_EXPORT SDiskChangeInfo {
    ZX_VALUE_RECORD(SDiskChangeInfo);
    UINT64 llLength = 0;       // bytes covered
    UINT64 llStartOffset = 0;
    UINT64 llField3 = 0;
    std::vector<SDiskChangeExtent> vecExtents;
};

struct ZX_EXPORT SDiskBlockMapExtentInfo {
    ZX_VALUE_RECORD(SDiskBlockMapExtentInfo);
    UINT64 llLength = 0;
    UINT64 llLogicalStart = 0;
    UINT64 llPhysicalStart = 0;  // 0: no physical location

    // True when the logical offset lies in the extent and the extent has a
    // physical location; physical then receives offset - logical start +
    // physical start.
    bool MapLogicalOffset(UINT64 logicalOffset, UINT64& physical) const;
};

struct ZX_EXPORT SDiskBlockMapInfo {
    ZX_VALUE_RECORD(SDiskBlockMapInfo);
    std::string strName;  // disk or LUN it maps
    std::vector<SDiskBlockMapExtentInfo> vecExtents;
};

struct ZX_EXPORT SDiskTotalBlockInfo {
    ZX_VALUE_RECORD(SDiskTotalBlockInfo);
    UINT64 llDiskSize = 0;
    std::vector<SDiskBlockMapInfo> vecBlockMaps;
};

struct ZX_EXPORT SMountInfoFull {
    ZX_VALUE_RECORD(SMountInfoFull);
    unsigned int nFileBacked = 0;
    long long llField2 = -1;
    std::vector<SDisk> vecDisks;
};

struct ZX_EXPORT SMountInfoFile {
    ZX_VALUE_RECORD(SMountInfoFile);
    std::string strField1;
    std::string strField2;
    std::string strMountPath;
    std::string strVolumeName;
    bool bField5 = false;
    bool bField6 = false;
    UINT64 llField7 = 0;
};

// One file in a guest's file system.
struct ZX_EXPORT SGuestFile {
    ZX_VALUE_RECORD(SGuestFile);
    std::string strPath;
    UINT64 llField2 = 0;
    unsigned int nField3 = 0;
    UINT64 llField4 = 0;
    UINT64 llField5 = 0;
    UINT64 llField6 = 0;
    unsigned int nField7 = 0;
    unsigned int nField8 = 0;
    unsigned int nField9 = 0;
};

}  // namespace VMInfoStructs

// ---------------------------------------------------------------------------
// Small job records.

// One virtual machine of a job.
struct ZX_EXPORT SVMBasicInfo {
    ZX_VALUE_RECORD(SVMBasicInfo);
    std::string strVMName;   // 1
    std::string strVMGuid;   // 2
    std::string strField3;
    std::string strField4;
    std::string strField5;
    std::string strHostName;  // 6
    std::string strField7;
    std::vector<VMInfoStructs::SDisk> vecDisks;  // 8
    std::vector<std::string> vecFiles;           // 9 configuration files
    std::string strField10;        // to SVMInfo::strField36
    unsigned int nField11 = 0;     // read by the snapshot datastore list
    unsigned int nClientId = 0;    // 12
    bool bField13 = false;
    bool bField14 = false;         // to SVMInfo::bField97
    std::string strField15;        // to SVMInfo::strMetadataField24
    std::string strField16;        // to SVMInfo::strField108
    std::string strHardwareVersion;  // 17
    std::string strField18;
    unsigned int nAppId = 0;         // 19
    std::string strBackupsetGuid;    // 20
    std::string strContentGroupGuid;  // 21
    unsigned int nJobId = 0;         // 22

    // A default SVMInfo filled from this record; files become configuration
    // files of the layout.
    operator VMInfoStructs::SVMInfo() const;
};

// One failure of a job item.
struct ZX_EXPORT SFailure {
    ZX_VALUE_RECORD(SFailure);
    std::string strVMName;
    std::string strVMGuid;
    std::string strItem;
    std::string strReason;
    bool bFlag = false;
};

// Record of the snapshot-created and snapshot-deleted callbacks.
struct ZX_EXPORT SCallbackSnapshotOperationArgs {
    ZX_VALUE_RECORD(SCallbackSnapshotOperationArgs);
    std::string strVMGuid;
    std::string strVMName;
    unsigned int nPercent = 0;
    UINT64 llSeconds = 0;
    UINT64 llSize = 0;
};

// One disk filter of a job.
struct ZX_EXPORT SDiskFilter {
    ZX_VALUE_RECORD(SDiskFilter);
    unsigned int nType = 0;  // 1 path ... 8 tag
    std::string strValue;
    std::string strField3;
    std::string strField4;
    std::string strValue2;   // second value of a tag filter
    bool bNoInvert = false;
};

// One snapshot volume (datastore) of a storage-array snapshot job.
struct ZX_EXPORT SVolSnap {
    ZX_VALUE_RECORD(SVolSnap);
    std::string strVolumeGuid;
    std::string strVolumeName;
    std::string strField3;
    UINT64 nArchiveFileId = 0;
    std::vector<SVMBasicInfo> vecVMs;
    std::vector<VMInfoStructs::SVMInfo> vecVMInfos;
    VMInfoStructs::SDatastoreInfo datastore;
};

// Credentials of one hypervisor or cloud server. The password never goes
// into a log.
struct ZX_EXPORT SHostCredentials {
    ZX_VALUE_RECORD(SHostCredentials);
    std::string strHost;
    std::string strUrl;
    std::string strUser;
    std::string strPassword;
    unsigned int nKind = 1;  // 1 server, 2 managing vCloud, 4 vCenter behind vCloud, 5 vCloud sysadmin
};

// One metadata pair (key, value).
struct ZX_EXPORT _StructMetadata {
    ZX_VALUE_RECORD(_StructMetadata);
    std::string strKey;
    std::string strValue;
};

// The job records are also reachable through the records' namespace.
namespace VMInfoStructs {
using ::_StructMetadata;
using ::SCallbackSnapshotOperationArgs;
using ::SDiskFilter;
using ::SFailure;
using ::SHostCredentials;
using ::SVMBasicInfo;
using ::SVolSnap;
}  // namespace VMInfoStructs
