// The error codes this library sets, by name. The catalogue
// (VMInfoErrorCatalogue) turns a code into the user's text and event; a flow
// picks the code whose text says what failed. Codes whose text is shared or
// has no arm of its own say so; a code without an arm takes the catalogue's
// default text. Add a name here when a flow first needs a code.
#pragma once

#include <cstdint>

namespace ErrorCodes {

constexpr int kVMNotFound = 1;
constexpr int kDiskFull = 3;
constexpr int kNoSnapshotSpace = 7;
constexpr int kDuplicateFileNames = 9;
constexpr int kVMExists = 10;
constexpr int kVCBMounterMissing = 12;
constexpr int kMountFolder = 13;
constexpr int kHostVersionTooLow = 14;
constexpr int kConfigPath = 16;
constexpr int kCreateSnapshot = 17;
constexpr int kChangeTracking = 18;
constexpr int kOpenVM = 19;
constexpr int kCreateVM = 20;
constexpr int kConfigDownload = 21;
constexpr int kConfigUpload = 22;
constexpr int kOpenDisks = 23;
constexpr int kAddDisks = 24;
constexpr int kCatalogFile = 26;              // no arm
constexpr int kRegisterVM = 27;
constexpr int kSnapMetadata = 28;
constexpr int kVolSnapInfo = 29;
constexpr int kMountSnapVolumes = 30;
constexpr int kSnapDatastoreList = 32;
constexpr int kHWSnapshot = 33;
constexpr int kVMListFromSnapshot = 31;
constexpr int kVMNotConnected = 35;
constexpr int kCreateSnapshotOperation = 39;  // the text of kCreateSnapshot
constexpr int kWriteConfigFile = 41;
constexpr int kConnectionLost = 48;
constexpr int kDiskKitMissing = 49;           // no arm
constexpr int kNoSnapshot = 59;
constexpr int kDeleteVM = 61;
constexpr int kAllDisksFiltered = 65;
constexpr int kTemplate = 67;
constexpr int kTooManyBackupSnapshots = 73;
constexpr int kKitThreadTimeout = 75;
constexpr int kSoftwareSnapshot = 90;
constexpr int kHostVersionMismatch = 97;
constexpr int kIndependentDisks = 98;
constexpr int kPhysicalRDM = 99;
constexpr int kLunInquiryMissing = 100;
constexpr int kRelocateFromMedia = 111;
constexpr int kPowerOn = 112;
constexpr int kResetChangeTracking = 113;     // no arm
constexpr int kRemoveSnapshot = 116;
constexpr int kUnmountDisks = 117;
constexpr int kFileMissing = 118;
constexpr int kTaskStatus = 120;
constexpr int kMountDatastore = 125;
constexpr int kMountVMFromMedia = 126;
constexpr int kStillOnExport = 127;
constexpr int kDisableRelocation = 129;
constexpr int kRelocateNeedsVCenter = 130;
constexpr int kRelocateHostTooOld = 131;
constexpr int kNoRelocatePrivilege = 132;
constexpr int kDatastoreAccess = 145;
constexpr int kConsolidationNeeded = 148;
constexpr int kRestoredVMNotFound = 152;      // no arm
constexpr int kLiveRecoveryNotPossible = 168;
constexpr int kSanDevicesReadOnly = 171;
constexpr int kNoDisks = 172;
constexpr int kRevertSnapshot = 180;
constexpr int kExportedFilesList = 184;       // no arm
constexpr int kVVolInPlace = 190;
constexpr int kVVolLiveRecovery = 191;
constexpr int kCloudImport = 192;
constexpr int kHostAndDatastoreWhileOn = 193; // no arm
constexpr int kOutOfMemory = 205;
constexpr int kMixedArrayVendors = 206;
constexpr int kNonPersistentDisk = 222;
constexpr int kDatastoreNotConnected = 224;
// Per-VM codes of a snapshot job that leave the VM in it.
constexpr int kDiskBlockInfo = 225;
constexpr int kBootFailed = 238;              // no arm
constexpr int kCloudLoginRefused = 241;       // the catalogue words it itself
constexpr int kSharedDisks = 248;
constexpr int kNFSOpenFailed = 253;
constexpr int kNASNotEnabled = 254;
constexpr int kLiveMountFailed = 246;       // no arm
constexpr int kRetryOtherMount = 255;
constexpr int kGeneric = 257;                 // the text is the recorded details
constexpr int kNoSnapEligibleDisk = 259;
constexpr int kHostNotFound = 261;
constexpr int kSnapMountedElsewhere = 270;  // no arm
constexpr int kNoESXHostForMount = 289;
constexpr int kHostInMaintenance = 290;
constexpr int kGuestCustomization = 263;      // no arm
constexpr int kDiskSize = 271;
constexpr int kAccountCheckFailed = 279;      // no arm
constexpr int kMissingPrivileges = 282;       // no arm
constexpr int kRDMLunInfo = 284;
constexpr int kTaskRunning = 292;
constexpr int kSnapshotDisabled = 293;
constexpr int kBlockInfoTooLarge = 297;       // no arm
constexpr int kNoDiskBlockInfo = 298;
constexpr int kInvalidPair = 3000;            // no arm
constexpr int kReadFailed = 3001;             // no arm
constexpr int kWriteFailed = 3002;            // no arm
constexpr int kSanWrite = 3003;               // no arm
constexpr int kSanWriteOther = 3004;          // no arm
constexpr int kQuiesceFailed = 2000;           // no arm
constexpr int kSnapMountFailed = 2003;
constexpr int kSnapVMWarning2001 = 2001;      // no arm
constexpr int kSnapVMWarning2002 = 2002;      // no arm
constexpr int kJobCancelled = 4000;
// File-level revert of a machine from an array snapshot
constexpr int kRevertNotSupported = 5000;
constexpr int kFileRevert = 5001;
constexpr int kRevertFileList = 5002;
constexpr int kArchivedNotOff = 6001;
constexpr int kArchived = 6002;
// Replication of a standby machine
constexpr int kReplicaArchived = 7000;
constexpr int kReplicaPoweredOn = 7002;
constexpr int kReplicaExists = 7003;
constexpr int kReplicaCreateExists = 7005;
constexpr int kReplicaConsolidation = 7006;
constexpr int kReplicaValidation = 7007;
constexpr int kReplicaIsSource = 7010;
constexpr int kIOFilter = 7500;               // no arm
constexpr int kBLRSnapshot = 7501;            // no arm
constexpr int kIOFilterUninstall = 7503;      // no arm
constexpr int kReconfigureNetworks = 8000;    // no arm

}  // namespace ErrorCodes

// System error codes carried by the error values of the platform layer
// (FXErrorUtil::ErrorWin32); they never reach the catalogue.
namespace SystemErrorCodes {

constexpr uint32_t kOutOfMemory = 14;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kInvalidState = 774;
constexpr uint32_t kNotFound = 1168;

}  // namespace SystemErrorCodes
