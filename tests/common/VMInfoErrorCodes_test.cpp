/*
 * Holds the named error codes to the texts the catalogue gives for them. Both tests go through
 * RowsOf, which hands back the rows of a code's arm. For a code in the first table, a fragment of
 * the expected wording must turn up in at least one of those rows, so a constant that drifts to
 * another number tends to show up as the wrong wording. For a code in the second list the lookup
 * must come back empty. The job-cancelled code stands between the two: it has a row, and is
 * checked by its result kind instead of a text.
 */
#include "common/VMInfoErrorCodes.h"

#include <gtest/gtest.h>

#include <string>

#include "common/VMInfoErrorArms.h"

using namespace VMInfoErrorCatalogue::Arms;

namespace {

// Whether any row of the code's arm has a text holding the fragment.
bool ArmSays(int nCode, const std::string& fragment) {
    // One matching row is enough, since an arm can hold several rows with different texts. A code
    // without rows never enters the loop and gives false, so in the first test a missing arm fails
    // in the same way as a wrong text.
    for (const SArmRow* row : RowsOf(nCode)) {
        // The null check has to come first, because building a std::string from a null pointer is
        // undefined. The search is case-sensitive and runs over the raw format, before any
        // argument is filled in, which is why kGeneric can be looked up by the literal "%s".
        if (row->pszFormat && std::string(row->pszFormat).find(fragment) != std::string::npos) return true;
    }
    return false;
}

// Each name of the list says what the catalogue's text for its code says.
TEST(VMInfoErrorCodes, EveryNamedCodeWithAnArmHasTheTextItsNameSays) {
    // Each fragment is a piece of the message, so rewording the rest of the text does not break
    // the test, while changing the piece itself does. Fragments need not be unique:
    // kCreateSnapshot and kCreateSnapshotOperation expect the same one. Spacing counts as well, as
    // in the two blanks before "Verify" for kNFSOpenFailed.
    const struct {
        int nCode;
        const char* pszFragment;
    } cases[] = {
        {ErrorCodes::kVMNotFound, "was not found"},
        {ErrorCodes::kDiskFull, "Insufficient Disk Space"},
        {ErrorCodes::kNoSnapshotSpace, "free space available to create a snapshot"},
        {ErrorCodes::kDuplicateFileNames, "duplicate names"},
        {ErrorCodes::kVMExists, "already exists"},
        {ErrorCodes::kVCBMounterMissing, "not installed"},
        {ErrorCodes::kMountFolder, "mount path"},
        {ErrorCodes::kHostVersionTooLow, "Host Version is too low"},
        {ErrorCodes::kConfigPath, "Config file path is invalid"},
        {ErrorCodes::kCreateSnapshot, "Error creating virtual machine snapshot"},
        {ErrorCodes::kCreateSnapshotOperation, "Error creating virtual machine snapshot"},
        {ErrorCodes::kChangeTracking, "change tracking"},
        {ErrorCodes::kOpenVM, "Error opening virtual machine."},
        {ErrorCodes::kCreateVM, "Could not create"},
        {ErrorCodes::kConfigDownload, "downloading Virtual Machine config file"},
        {ErrorCodes::kConfigUpload, "Could not create config file"},
        {ErrorCodes::kOpenDisks, "Error opening the virtual machine disks"},
        {ErrorCodes::kAddDisks, "Unable to create volumes"},
        {ErrorCodes::kRegisterVM, "Error registering Virtual Machine"},
        {ErrorCodes::kSnapMetadata, "Error reading Snap Metadata"},
        {ErrorCodes::kVolSnapInfo, "vol snap info"},
        {ErrorCodes::kVMNotConnected, "shut down state"},
        {ErrorCodes::kWriteConfigFile, "creating/writing config file"},
        {ErrorCodes::kConnectionLost, "connection has been lost"},
        {ErrorCodes::kNoSnapshot, "No Snapshot found"},
        {ErrorCodes::kAllDisksFiltered, "All disks were filtered"},
        {ErrorCodes::kTemplate, "not supported"},
        {ErrorCodes::kTooManyBackupSnapshots, "too many existing backup snapshots"},
        {ErrorCodes::kKitThreadTimeout, "thread timeout"},
        {ErrorCodes::kSoftwareSnapshot, "Software snapshot creation has failed"},
        {ErrorCodes::kHostVersionMismatch, "host version"},
        {ErrorCodes::kIndependentDisks, "set to independent"},
        {ErrorCodes::kPhysicalRDM, "are physical disks"},
        {ErrorCodes::kRelocateFromMedia, "Unable to migrate the virtual machine from the media"},
        {ErrorCodes::kPowerOn, "Failed to power ON"},
        {ErrorCodes::kRemoveSnapshot, "Failed to remove"},
        {ErrorCodes::kUnmountDisks, "Failed to unmount the disks"},
        {ErrorCodes::kFileMissing, "file not found"},
        {ErrorCodes::kTaskStatus, "unable to get the status"},
        {ErrorCodes::kMountDatastore, "Unable to mount the media as a datastore"},
        {ErrorCodes::kMountVMFromMedia, "could not be mounted from the media"},
        {ErrorCodes::kStillOnExport, "still registered"},
        {ErrorCodes::kDisableRelocation, "Unable to disable vMotion"},
        {ErrorCodes::kRelocateNeedsVCenter, "only supported for vCenter connections"},
        {ErrorCodes::kRelocateHostTooOld, "not supported for this host version"},
        {ErrorCodes::kNoRelocatePrivilege, "Insufficient privileges to perform a vMotion"},
        {ErrorCodes::kDatastoreAccess, "Failed to download"},
        {ErrorCodes::kConsolidationNeeded, "need consolidation"},
        {ErrorCodes::kSanDevicesReadOnly, "Physical disks are read only"},
        {ErrorCodes::kNoDisks, "No volumes were found"},
        {ErrorCodes::kRevertSnapshot, "Unable to revert a temporary snapshot"},
        {ErrorCodes::kVVolInPlace, "Inplace restore is not supported for VVOL"},
        {ErrorCodes::kVVolLiveRecovery, "Live Recovery option is not supported for VVOL"},
        {ErrorCodes::kOutOfMemory, "Insufficient resources"},
        {ErrorCodes::kNonPersistentDisk, "non-persistent disks"},
        {ErrorCodes::kDatastoreNotConnected, "is not in a connected state"},
        {ErrorCodes::kSharedDisks, "shared disks"},
        {ErrorCodes::kNFSOpenFailed, "for NAS access.  Verify"},
        {ErrorCodes::kNASNotEnabled, "NAS transport mode is not supported"},
        {ErrorCodes::kRetryOtherMount, "retried with a different mount method"},
        {ErrorCodes::kGeneric, "%s"},
        {ErrorCodes::kHostNotFound, "was not found to restore"},
        {ErrorCodes::kDiskSize, "disk size validation"},
        {ErrorCodes::kTaskRunning, "another task is already running"},
        {ErrorCodes::kSnapshotDisabled, "Snapshot creation is disabled"},
        {ErrorCodes::kArchivedNotOff, "not in Powered off state"},
        {ErrorCodes::kArchived, "archived in another content group"},
    };
    for (const auto& c : cases) {
        // EXPECT lets the loop go on after a mismatch, so a single run reports each wrong code
        // together with the fragment it lacked.
        EXPECT_TRUE(ArmSays(c.nCode, c.pszFragment)) << "code " << c.nCode << ": \"" << c.pszFragment << "\"";
    }
    // The job-cancelled arm gives no text at all.
    ASSERT_FALSE(RowsOf(ErrorCodes::kJobCancelled).empty());
    // The ASSERT before this line guards it, since front() on an empty container is undefined; a
    // plain EXPECT there would let the test run on into that call.
    EXPECT_EQ(RowsOf(ErrorCodes::kJobCancelled).front()->eResult, VMInfoErrorCatalogue::EArmResult::Nothing);
}

// The codes the list marks as having no arm take the catalogue's default text.
TEST(VMInfoErrorCodes, CodesWithoutAnArmHaveNoRows) {
    // Giving one of these codes an arm makes this test fail; its entry then belongs in the table
    // of the first test, with a fragment of the new text.
    const int codes[] = {
        ErrorCodes::kCatalogFile,        ErrorCodes::kDiskKitMissing,       ErrorCodes::kResetChangeTracking,
        ErrorCodes::kRestoredVMNotFound, ErrorCodes::kHostAndDatastoreWhileOn, ErrorCodes::kBootFailed,
        ErrorCodes::kCloudLoginRefused,  ErrorCodes::kGuestCustomization,  ErrorCodes::kAccountCheckFailed,
        ErrorCodes::kMissingPrivileges,  ErrorCodes::kBlockInfoTooLarge,   ErrorCodes::kInvalidPair,
        ErrorCodes::kReadFailed,         ErrorCodes::kWriteFailed,         ErrorCodes::kSanWrite,
        ErrorCodes::kSanWriteOther,      ErrorCodes::kIOFilter,            ErrorCodes::kBLRSnapshot,
        ErrorCodes::kIOFilterUninstall,  ErrorCodes::kReconfigureNetworks,
    };
    // The check is on the number of rows and not on their content, so even a row without a text
    // would fail it.
    for (int nCode : codes) EXPECT_TRUE(RowsOf(nCode).empty()) << "code " << nCode;
}

}  // namespace
