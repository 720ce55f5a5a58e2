// Records, enumerations and contexts that appear in the IVMInfo slot table but
// that no implementation of this library fills or reads: the defaults never
// touch them, so they are declared only. A component that comes to fill one
// defines it (the enumerations keep their fixed underlying type).
#pragma once

namespace VMInfoStructs {

// Which metadata files a snapshot-backup query asks for.
enum EMetadataFilesType : int {
    METADATA_FILES_SNAP_BACKUP = 0,  // the job's snapshot backup metadata document
    METADATA_FILES_PER_VM = 1,       // the per-VM files of a snapshot backup
};

// Alarm condition of the idle test (key of the IsVMIdle map).
enum EAlarmCondition : int;
// Metric and operation of the performance-counter slots.
enum EPerformanceMetricType : int;
enum EPerformanceMetricOperation : int;

struct SPropertyInfo;             // one property of the hypervisor connection
struct SVMSizeInfo;               // one machine size a host offers
struct SStagingStorage;           // one staging storage of a host
struct SVolumeTypeInfo;           // one volume type of a host
struct SVolumeEncryptionKeyInfo;  // one volume encryption key of a host
struct SCustomSpecInfo;           // one guest customisation specification
struct SIOFilterStatus;           // status of an IO filter on a cluster
struct SVMPerformanceCounters;    // performance counters of a machine
struct SMgmtVersion;              // version of the management server

}  // namespace VMInfoStructs

struct CreateRet_t;          // result of an archive-file creation (archive manager)
struct xen_vdi_record;       // disk image record of a Xen-style hypervisor
struct SnapOperationCtx;     // contexts of operations only plug-ins implement
struct StorageOperationCtx;
