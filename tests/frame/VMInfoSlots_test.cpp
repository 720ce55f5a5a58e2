// The virtual table is a binary contract with the agent and with plug-ins
// built apart from the library: every operation must sit in its fixed slot.
// With the Itanium C++ ABI a pointer to a virtual member function holds
// 1 + the byte offset of its table entry, which gives the slot.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/VMInfo.h"
#include "platform/log/EvEvent.h"
#include "vcloud/VCloudInfo.h"
#include "vmware/VMWareInfo.h"

namespace {

// Reads the table slot out of a pointer to a virtual member function without calling it. The
// pointer's bytes are copied into a two-word struct; the first word minus 1 is a byte offset, and
// dividing it by the size of a pointer gives the slot. With 8-byte pointers slot 75 has offset
// 600, so the first word is 601 and (601 - 1) / 8 is 75. Only the member pointer itself is used,
// so no object is needed and abstract classes can be examined too. The result is -1 when the
// pointer does not describe an entry of the primary table.
template <typename PMF>
long SlotOf(PMF pmf) {
    // The two words of a member function pointer, in their order in memory. The order matters
    // because the bytes are copied in as they are: with the members swapped, the adjustment of 0
    // would land in ptr and each virtual function would come out as -1.
    struct Raw {
        // Odd for a virtual function: 1 for slot 0, 9 for slot 1 and 17 for slot 2 with 8-byte
        // pointers. For a non-virtual function it is the address of the code. The added 1 also
        // keeps slot 0 apart from a null member pointer, which has 0 here.
        uintptr_t ptr;
        // The number of bytes to add to the object pointer before the call. It is 0 along the
        // chain of first bases. A member pointer converted from a second base to the derived class
        // carries that base's offset here.
        ptrdiff_t adj;
    } raw;
    // The copy below makes sense only if both sides have the same size. On a platform with another
    // layout, such as one that uses a single word for simple classes, the build stops here instead
    // of the tests comparing meaningless numbers.
    static_assert(sizeof(PMF) == sizeof(Raw), "unexpected member pointer layout");
    // memcpy is the permitted way to look at these bytes: a member function pointer cannot be cast
    // to an integer, and reading it through a pointer to Raw would break the aliasing rules. The
    // copy also gives both members of raw their first value.
    std::memcpy(&raw, &pmf, sizeof(raw));
    // An even first word is a plain function address or null. A non-zero adjustment means that the
    // offset belongs to another table, where the same number names a different function. No row
    // expects -1, so an operation that loses its virtual keyword shows up as a mismatch.
    if ((raw.ptr & 1u) == 0 || raw.adj != 0) return -1;  // not a virtual of the primary table
    // Once the 1 is removed, the offset is an exact multiple of the pointer size. Dividing by
    // sizeof(void*) instead of 8 keeps the slot numbers independent of the word size: slot 2 is at
    // offset 8 in a 32-bit build and at 16 in a 64-bit one.
    return static_cast<long>((raw.ptr - 1) / sizeof(void*));
}

// One row of a slot table. Member pointers with different signatures have different types and
// could not share a vector, so SlotOf turns each into a number while the row is built, and from
// then on all rows can be compared by the same loop.
struct SSlot {
    // Written by hand as the fixed side of the comparison. When a row fails, the declarations in
    // the class have moved. Changing this number to match would accept a table in which callers
    // built earlier, which still use the old position, reach a different function.
    long nExpected;
    // Serves only the failure text. Overloads repeat the same name, as GetLastVMError does in
    // slots 10 and 12 to 15, so it has to be read together with the expected number.
    const char* pszName;
    // Signed like nExpected, so that the -1 from SlotOf can be stored and printed, and EXPECT_EQ
    // compares two values of the same type.
    long nActual;
};

// Goes through all rows even after a mismatch, because EXPECT_EQ does not return. The pattern of
// failures tells what happened. An operation inserted at slot 40 moves the old 40 and everything
// after it up by one, so each of those rows fails; two swapped declarations make just two rows
// fail. The lowest failing number is the place to look.
void ExpectSlots(const std::vector<SSlot>& slots) {
    // All mismatches are reported at this one source line, so the streamed name is needed to find
    // the row.
    for (const SSlot& slot : slots) EXPECT_EQ(slot.nExpected, slot.nActual) << slot.pszName;
}

// Pins the operations of IVMInfo, which get their slots in declaration order. The cast to an exact
// signature in each row does two jobs. It picks one overload, since &IVMInfo::Connect alone would
// be ambiguous, and it stops the build when a return type, a parameter type or the const of a
// reference changes although the slot stays the same. A caller built against the old signature
// would then reach the right entry with arguments of the wrong kind.
TEST(VMInfoSlots, InterfaceOperationsSitInTheirSlots) {
    // The rows run in slot order without gaps. Overloads need not be neighbours: MountSnap is in
    // slot 130 with a SnapRestoreCtx and in 147 with a MountCtx. UnMountSnap in 132 and
    // UnmountSnap in 148 differ in one capital letter as well as in their argument. Such pairs are
    // easily mixed up when a row is edited, and the cast keeps each signature with its own number.
    std::vector<SSlot> slots = {
        {0, "Init", SlotOf(static_cast<int (IVMInfo::*)(unsigned long)>(&IVMInfo::Init))},
        {1, "DeInit", SlotOf(static_cast<int (IVMInfo::*)(bool)>(&IVMInfo::DeInit))},
        {2, "Connect", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, const std::string&)>(&IVMInfo::Connect))},
        {3, "Connect", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, const std::string&, const std::vector<SHostCredentials>&)>(&IVMInfo::Connect))},
        {4, "Disconnect", SlotOf(static_cast<int (IVMInfo::*)()>(&IVMInfo::Disconnect))},
        {5, "ReleaseConnection", SlotOf(static_cast<void (IVMInfo::*)()>(&IVMInfo::ReleaseConnection))},
        {6, "CheckConnection", SlotOf(static_cast<int (IVMInfo::*)()>(&IVMInfo::CheckConnection))},
        {7, "GetVSInstType", SlotOf(static_cast<VirtualServerInstanceType (IVMInfo::*)()>(&IVMInfo::GetVSInstType))},
        {8, "SetCallbackFunction", SlotOf(static_cast<void (IVMInfo::*)(int (*)(int, void*, void*), void*)>(&IVMInfo::SetCallbackFunction))},
        {9, "CleanupVMInfoObjectMembers", SlotOf(static_cast<void (IVMInfo::*)()>(&IVMInfo::CleanupVMInfoObjectMembers))},
        {10, "GetLastVMError", SlotOf(static_cast<VMInfoStructs::EVMInfoError (IVMInfo::*)()>(&IVMInfo::GetLastVMError))},
        {11, "GetLastVMErrorDetails", SlotOf(static_cast<std::string (IVMInfo::*)()>(&IVMInfo::GetLastVMErrorDetails))},
        {12, "GetLastVMError", SlotOf(static_cast<void (IVMInfo::*)(std::string&, EvMessageContainer&)>(&IVMInfo::GetLastVMError))},
        {13, "GetLastVMError", SlotOf(static_cast<void (IVMInfo::*)(const MountCtx&, std::string&, EvMessageContainer&)>(&IVMInfo::GetLastVMError))},
        {14, "GetLastVMError", SlotOf(static_cast<void (IVMInfo::*)(const RestoreCtx&, std::string&, EvMessageContainer&)>(&IVMInfo::GetLastVMError))},
        {15, "GetLastVMError", SlotOf(static_cast<void (IVMInfo::*)(const OperationCtx&, std::string&, EvMessageContainer&)>(&IVMInfo::GetLastVMError))},
        {16, "GetLastVMErrorForConnect", SlotOf(static_cast<void (IVMInfo::*)(const std::string&, const std::string&, std::string&, EvMessageContainer&)>(&IVMInfo::GetLastVMErrorForConnect))},
        {17, "GetLastVMErrorForConnect", SlotOf(static_cast<void (IVMInfo::*)(const std::string&, const std::string&, const std::vector<SHostCredentials>&, std::string&, EvMessageContainer&)>(&IVMInfo::GetLastVMErrorForConnect))},
        {18, "SetLastVMError", SlotOf(static_cast<void (IVMInfo::*)(VMInfoStructs::EVMInfoError)>(&IVMInfo::SetLastVMError))},
        {19, "SetLastVMError", SlotOf(static_cast<void (IVMInfo::*)(VMInfoStructs::EVMInfoError, const std::string&)>(&IVMInfo::SetLastVMError))},
        {20, "SetLastVMErrorDetails", SlotOf(static_cast<void (IVMInfo::*)(const std::string&)>(&IVMInfo::SetLastVMErrorDetails))},
        {21, "GetStringForInventoryType", SlotOf(static_cast<std::string (IVMInfo::*)(VMInfoStructs::EInventoryType, bool)>(&IVMInfo::GetStringForInventoryType))},
        {22, "GetEventMessageIDForInventoryType", SlotOf(static_cast<unsigned int (IVMInfo::*)(VMInfoStructs::EInventoryType, bool)>(&IVMInfo::GetEventMessageIDForInventoryType))},
        {23, "VerifyAccountForBackup", SlotOf(static_cast<int (IVMInfo::*)()>(&IVMInfo::VerifyAccountForBackup))},
        {24, "VerifyAccountForRestore", SlotOf(static_cast<int (IVMInfo::*)()>(&IVMInfo::VerifyAccountForRestore))},
        {25, "VerifyAccountForSnap", SlotOf(static_cast<int (IVMInfo::*)()>(&IVMInfo::VerifyAccountForSnap))},
        {26, "SetOption", SlotOf(static_cast<void (IVMInfo::*)(const std::string&, const std::string&)>(&IVMInfo::SetOption))},
        {27, "SetOption", SlotOf(static_cast<void (IVMInfo::*)(const std::string&, int)>(&IVMInfo::SetOption))},
        {28, "SetOption", SlotOf(static_cast<void (IVMInfo::*)(const std::string&, bool)>(&IVMInfo::SetOption))},
        {29, "GetOption", SlotOf(static_cast<void (IVMInfo::*)(const std::string&, std::string&)>(&IVMInfo::GetOption))},
        {30, "GetOption", SlotOf(static_cast<void (IVMInfo::*)(const std::string&, int&)>(&IVMInfo::GetOption))},
        {31, "GetOption", SlotOf(static_cast<void (IVMInfo::*)(const std::string&, bool&)>(&IVMInfo::GetOption))},
        {32, "GetProperties", SlotOf(static_cast<int (IVMInfo::*)(std::vector<VMInfoStructs::SPropertyInfo>&)>(&IVMInfo::GetProperties))},
        {33, "BrowseInventory", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const VMInfoStructs::SInventoryInfo&, std::vector<VMInfoStructs::SInventoryInfo>&, UINT64, int)>(&IVMInfo::BrowseInventory))},
        {34, "GetVMInfoForVM", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, const std::string&, UINT64, int, VMInfoStructs::SVMInfo&)>(&IVMInfo::GetVMInfoForVM))},
        {35, "GetVMInfoForVMSnapshot", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, UINT64, int, std::string&, VMInfoStructs::SVMInfo&)>(&IVMInfo::GetVMInfoForVMSnapshot))},
        {36, "GetHostInfoForHost", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, UINT64, int, VMInfoStructs::SHostInfo&)>(&IVMInfo::GetHostInfoForHost))},
        {37, "GetClusterInfoForCluster", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, UINT64, int, VMInfoStructs::SClusterInfo&)>(&IVMInfo::GetClusterInfoForCluster))},
        {38, "GetRPInfoForRP", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, UINT64, int, VMInfoStructs::SResourcePoolInfo&)>(&IVMInfo::GetRPInfoForRP))},
        {39, "GetDSInfoForDS", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, const std::string&, UINT64, int, VMInfoStructs::SDatastoreInfo&)>(&IVMInfo::GetDSInfoForDS))},
        {40, "GetVMInfoListForTag", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, VMInfoStructs::EInventoryType, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&)>(&IVMInfo::GetVMInfoListForTag))},
        {41, "GetVMInfoListForMetadataTag", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, VMInfoStructs::EInventoryType, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&)>(&IVMInfo::GetVMInfoListForMetadataTag))},
        {42, "GetVMInfoListForInstanceSize", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&)>(&IVMInfo::GetVMInfoListForInstanceSize))},
        {43, "GetVMInfoListForInventoryObject", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, VMInfoStructs::EInventoryType, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&)>(&IVMInfo::GetVMInfoListForInventoryObject))},
        {44, "GetInventoryObject", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, VMInfoStructs::EInventoryType, UINT64, int, VMInfoStructs::SInventoryInfo&)>(&IVMInfo::GetInventoryObject))},
        {45, "GetLocalHostInfo", SlotOf(static_cast<int (IVMInfo::*)(VMInfoStructs::SHostInfo&, UINT64, int)>(&IVMInfo::GetLocalHostInfo))},
        {46, "GetLocalVMInfo", SlotOf(static_cast<int (IVMInfo::*)(VMInfoStructs::SVMInfo&, UINT64, int)>(&IVMInfo::GetLocalVMInfo))},
        {47, "GetHostInfoList", SlotOf(static_cast<int (IVMInfo::*)(std::vector<VMInfoStructs::SHostInfo>&, UINT64, int, const std::vector<std::string>*, VMInfoStructs::EFilterType)>(&IVMInfo::GetHostInfoList))},
        {48, "GetVMInfoList", SlotOf(static_cast<int (IVMInfo::*)(std::vector<VMInfoStructs::SVMInfo>&, UINT64, int, const std::vector<std::string>*, VMInfoStructs::EFilterType)>(&IVMInfo::GetVMInfoList))},
        {49, "GetDSInfoList", SlotOf(static_cast<int (IVMInfo::*)(std::vector<VMInfoStructs::SDatastoreInfo>&, UINT64, int)>(&IVMInfo::GetDSInfoList))},
        {50, "GetLocalDSInfoList", SlotOf(static_cast<int (IVMInfo::*)(std::vector<VMInfoStructs::SDatastoreInfo>&, UINT64, int)>(&IVMInfo::GetLocalDSInfoList))},
        {51, "GetDSInfoListForHost", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, std::vector<VMInfoStructs::SDatastoreInfo>&, UINT64, int)>(&IVMInfo::GetDSInfoListForHost))},
        {52, "GetRPInfoList", SlotOf(static_cast<int (IVMInfo::*)(std::vector<VMInfoStructs::SResourcePoolInfo>&, UINT64, int)>(&IVMInfo::GetRPInfoList))},
        {53, "GetRPInfoListForHost", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, std::vector<VMInfoStructs::SResourcePoolInfo>&, UINT64, int)>(&IVMInfo::GetRPInfoListForHost))},
        {54, "GetClusterInfoList", SlotOf(static_cast<int (IVMInfo::*)(std::vector<VMInfoStructs::SClusterInfo>&, UINT64, int)>(&IVMInfo::GetClusterInfoList))},
        {55, "GetVAppInfoList", SlotOf(static_cast<int (IVMInfo::*)(std::vector<VMInfoStructs::SVAppInfo>&, UINT64, int)>(&IVMInfo::GetVAppInfoList))},
        {56, "GetDCInfoList", SlotOf(static_cast<int (IVMInfo::*)(std::vector<VMInfoStructs::SDataCenterInfo>&, UINT64, int)>(&IVMInfo::GetDCInfoList))},
        {57, "GetInventoryInfoList", SlotOf(static_cast<int (IVMInfo::*)(std::vector<VMInfoStructs::SInventoryInfo>&, UINT64, int)>(&IVMInfo::GetInventoryInfoList))},
        {58, "GetVMInventoryInfoListForHost", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, std::vector<VMInfoStructs::SInventoryInfo>&, UINT64, int)>(&IVMInfo::GetVMInventoryInfoListForHost))},
        {59, "GetFilesOnDSForHost", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, const std::string&, std::vector<std::string>&, UINT64, int)>(&IVMInfo::GetFilesOnDSForHost))},
        {60, "GetVdcInfoListForOrg", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, std::vector<VMInfoStructs::SInventoryInfo>&, int, int)>(&IVMInfo::GetVdcInfoListForOrg))},
        {61, "GetVappInfoForVapp", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, const std::string&, VMInfoStructs::SVAppInfo&, int, int)>(&IVMInfo::GetVappInfoForVapp))},
        {62, "GetUserList", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, std::vector<std::string>&, int, int)>(&IVMInfo::GetUserList))},
        {63, "GetManagedHypervisors", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, std::vector<VMInfoStructs::SInventoryInfo>&)>(&IVMInfo::GetManagedHypervisors))},
        {64, "GetAvailableVMSizesForHost", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, std::vector<VMInfoStructs::SVMSizeInfo>&, UINT64, int)>(&IVMInfo::GetAvailableVMSizesForHost))},
        {65, "GetRolesForHost", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, std::vector<VMInfoStructs::SRoleInfo>&, UINT64, int)>(&IVMInfo::GetRolesForHost))},
        {66, "GetSecurityGroupsForHost", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, std::vector<VMInfoStructs::SSecurityGroupInfo>&, UINT64, int)>(&IVMInfo::GetSecurityGroupsForHost))},
        {67, "GetKeyPairForHost", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, std::vector<VMInfoStructs::SKeyPairInfo>&, UINT64, int)>(&IVMInfo::GetKeyPairForHost))},
        {68, "GetSupportedGuestOSInfoListForHost", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, std::vector<VMInfoStructs::SGuestOSInfo>&)>(&IVMInfo::GetSupportedGuestOSInfoListForHost))},
        {69, "GetStagingStorageListForHost", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, std::vector<VMInfoStructs::SStagingStorage>&, UINT64, int)>(&IVMInfo::GetStagingStorageListForHost))},
        {70, "GetVMInfoListForInventoryName", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, VMInfoStructs::EInventoryType, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&)>(&IVMInfo::GetVMInfoListForInventoryName))},
        {71, "GetImageList", SlotOf(static_cast<bool (IVMInfo::*)(const std::string&, const std::string&, const std::string&, std::vector<VMInfoStructs::SVMInfo>&)>(&IVMInfo::GetImageList))},
        {72, "GetVolumeTypeListForHost", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, std::vector<VMInfoStructs::SVolumeTypeInfo>&)>(&IVMInfo::GetVolumeTypeListForHost))},
        {73, "GetVolumeEncryptionKeyListForHost", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, std::vector<VMInfoStructs::SVolumeEncryptionKeyInfo>&)>(&IVMInfo::GetVolumeEncryptionKeyListForHost))},
        {74, "GetVMInfoListForSelector", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, UINT64, int, std::vector<VMInfoStructs::SVMInfo>&)>(&IVMInfo::GetVMInfoListForSelector))},
        {75, "MountVM", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&)>(&IVMInfo::MountVM))},
        {76, "UnmountVM", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&)>(&IVMInfo::UnmountVM))},
        {77, "CleanupVM", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&)>(&IVMInfo::CleanupVM))},
        {78, "GetAFileIDs", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&, std::vector<CreateRet_t>&, std::vector<std::string>&)>(&IVMInfo::GetAFileIDs))},
        {79, "GetFileMountInfo", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFile>&)>(&IVMInfo::GetFileMountInfo))},
        {80, "GetFullMountInfo", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFull>&)>(&IVMInfo::GetFullMountInfo))},
        {81, "CollectMetadata", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&)>(&IVMInfo::CollectMetadata))},
        {82, "SetBackupCompletion", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&)>(&IVMInfo::SetBackupCompletion))},
        {83, "ValidateChangeId", SlotOf(static_cast<bool (IVMInfo::*)(const std::string&, const std::string&, const std::string&, const std::string&)>(&IVMInfo::ValidateChangeId))},
        {84, "QueryModifiedDiskAreas", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, VMInfoStructs::SDiskChangeInfo&)>(&IVMInfo::QueryModifiedDiskAreas))},
        {85, "PostBackupVM", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&)>(&IVMInfo::PostBackupVM))},
        {86, "InitRestoreVM", SlotOf(static_cast<int (IVMInfo::*)(const RestoreCtx&)>(&IVMInfo::InitRestoreVM))},
        {87, "PreRestoreVM", SlotOf(static_cast<int (IVMInfo::*)(const RestoreCtx&)>(&IVMInfo::PreRestoreVM))},
        {88, "RestoreVM", SlotOf(static_cast<int (IVMInfo::*)(const RestoreCtx&)>(&IVMInfo::RestoreVM))},
        {89, "PostRestoreVM", SlotOf(static_cast<int (IVMInfo::*)(const RestoreCtx&)>(&IVMInfo::PostRestoreVM))},
        {90, "CloseRestoreVM", SlotOf(static_cast<int (IVMInfo::*)(const RestoreCtx&)>(&IVMInfo::CloseRestoreVM))},
        {91, "CleanupRestoreVM", SlotOf(static_cast<int (IVMInfo::*)(const RestoreCtx&)>(&IVMInfo::CleanupRestoreVM))},
        {92, "InitPellmora", SlotOf(static_cast<int (IVMInfo::*)(const RestoreCtx&)>(&IVMInfo::InitPellmora))},
        {93, "FinalizePellmora", SlotOf(static_cast<int (IVMInfo::*)(const RestoreCtx&)>(&IVMInfo::FinalizePellmora))},
        {94, "CleanupPellmora", SlotOf(static_cast<int (IVMInfo::*)(const RestoreCtx&)>(&IVMInfo::CleanupPellmora))},
        {95, "BrowseGuest", SlotOf(static_cast<int (IVMInfo::*)(const GuestCtx&, const std::string&, std::vector<VMInfoStructs::SGuestFile>&)>(&IVMInfo::BrowseGuest))},
        {96, "BrowseGuestFolders", SlotOf(static_cast<int (IVMInfo::*)(const GuestCtx&, const std::string&, std::vector<VMInfoStructs::SGuestFile>&)>(&IVMInfo::BrowseGuestFolders))},
        {97, "CreateGuestFolder", SlotOf(static_cast<int (IVMInfo::*)(const GuestCtx&, const std::string&)>(&IVMInfo::CreateGuestFolder))},
        {98, "CopyFileToGuest", SlotOf(static_cast<int (IVMInfo::*)(const GuestCtx&, const std::string&, const std::string&, bool)>(&IVMInfo::CopyFileToGuest))},
        {99, "CopyDirectoryToGuest", SlotOf(static_cast<int (IVMInfo::*)(const GuestCtx&, const std::string&, const std::string&, bool)>(&IVMInfo::CopyDirectoryToGuest))},
        {100, "CopyFileFromGuest", SlotOf(static_cast<int (IVMInfo::*)(const GuestCtx&, const std::string&, const std::string&)>(&IVMInfo::CopyFileFromGuest))},
        {101, "ChangeGuestFileAttributes", SlotOf(static_cast<int (IVMInfo::*)(const GuestCtx&, const std::string&, const VMInfoStructs::SGuestFile&)>(&IVMInfo::ChangeGuestFileAttributes))},
        {102, "PrepareGuestForFileCopy", SlotOf(static_cast<int (IVMInfo::*)(const GuestCtx&)>(&IVMInfo::PrepareGuestForFileCopy))},
        {103, "ExecuteScriptInGuest", SlotOf(static_cast<int (IVMInfo::*)(const GuestCtx&, const std::string&, const std::string&, const std::string&, int, const std::string&, int&)>(&IVMInfo::ExecuteScriptInGuest))},
        {104, "ExecuteScriptInGuest", SlotOf(static_cast<int (IVMInfo::*)(const GuestCtx&, const std::string&, int)>(&IVMInfo::ExecuteScriptInGuest))},
        {105, "ExecuteProcessInGuest", SlotOf(static_cast<int (IVMInfo::*)(const GuestCtx&, const std::string&, const std::string&, const std::string&, int, int&)>(&IVMInfo::ExecuteProcessInGuest))},
        {106, "IsProcessRunningInGuest", SlotOf(static_cast<int (IVMInfo::*)(const GuestCtx&, const std::string&, long&, bool&)>(&IVMInfo::IsProcessRunningInGuest))},
        {107, "GetGuestTempFolder", SlotOf(static_cast<int (IVMInfo::*)(const GuestCtx&, std::string&)>(&IVMInfo::GetGuestTempFolder))},
        {108, "DeleteDirectoryInGuest", SlotOf(static_cast<int (IVMInfo::*)(const GuestCtx&, std::string&)>(&IVMInfo::DeleteDirectoryInGuest))},
        {109, "PerformVMOperation", SlotOf(static_cast<int (IVMInfo::*)(const OperationCtx&)>(&IVMInfo::PerformVMOperation))},
        {110, "PerformVMOperation", SlotOf(static_cast<int (IVMInfo::*)(VMInfoStructs::SVMInfo&, VMInfoStructs::EVMOperation, std::string&)>(&IVMInfo::PerformVMOperation))},
        {111, "PerformVMOperation", SlotOf(static_cast<int (IVMInfo::*)(int, long, const std::string&, std::string&)>(&IVMInfo::PerformVMOperation))},
        {112, "AnnotateVM", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, const std::string&)>(&IVMInfo::AnnotateVM))},
        {113, "GetCustomizationSpecInfo", SlotOf(static_cast<bool (IVMInfo::*)(std::vector<VMInfoStructs::SCustomSpecInfo>&)>(&IVMInfo::GetCustomizationSpecInfo))},
        {114, "GetCustomField", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, std::string, std::string&)>(&IVMInfo::GetCustomField))},
        {115, "SetCustomField", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, const std::string&, const std::string&)>(&IVMInfo::SetCustomField))},
        {116, "ParseRawGuestOSName", SlotOf(static_cast<bool (IVMInfo::*)(const std::string&, VMInfoStructs::SGuestOSInfo&)>(&IVMInfo::ParseRawGuestOSName))},
        {117, "GetArchiveFileIDsForVM", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&, std::vector<unsigned int>&, int&)>(&IVMInfo::GetArchiveFileIDsForVM))},
        {118, "IsVMMigrationInProgress", SlotOf(static_cast<bool (IVMInfo::*)(const std::string&, const std::string&, bool&)>(&IVMInfo::IsVMMigrationInProgress))},
        {119, "GetStreamLimit", SlotOf(static_cast<int (IVMInfo::*)()>(&IVMInfo::GetStreamLimit))},
        {120, "PerformSnapOperation", SlotOf(static_cast<int (IVMInfo::*)(const SnapOperationCtx&)>(&IVMInfo::PerformSnapOperation))},
        {121, "PerformStorageOperation", SlotOf(static_cast<int (IVMInfo::*)(const StorageOperationCtx&)>(&IVMInfo::PerformStorageOperation))},
        {122, "IsVMIdle", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, std::map<VMInfoStructs::EAlarmCondition, std::pair<int, int>>&)>(&IVMInfo::IsVMIdle))},
        {123, "PreStubVM", SlotOf(static_cast<int (IVMInfo::*)(StubVMCtx&)>(&IVMInfo::PreStubVM))},
        {124, "StubVM", SlotOf(static_cast<int (IVMInfo::*)(StubVMCtx&)>(&IVMInfo::StubVM))},
        {125, "PostStubVM", SlotOf(static_cast<int (IVMInfo::*)(StubVMCtx&)>(&IVMInfo::PostStubVM))},
        {126, "RelocateVM", SlotOf(static_cast<bool (IVMInfo::*)(VMRelocateCtx&)>(&IVMInfo::RelocateVM))},
        {127, "GetCurrentServerTime", SlotOf(static_cast<long (IVMInfo::*)()>(&IVMInfo::GetCurrentServerTime))},
        {128, "GetMetadataFiles", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&, std::vector<std::string>&, VMInfoStructs::EMetadataFilesType)>(&IVMInfo::GetMetadataFiles))},
        {129, "GetSnapBackupConfigFiles", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&, VMInfoStructs::EMetadataFilesType, std::vector<std::string>&)>(&IVMInfo::GetSnapBackupConfigFiles))},
        {130, "MountSnap", SlotOf(static_cast<int (IVMInfo::*)(const SnapRestoreCtx&)>(&IVMInfo::MountSnap))},
        {131, "ExtendSnapMountTimeout", SlotOf(static_cast<int (IVMInfo::*)()>(&IVMInfo::ExtendSnapMountTimeout))},
        {132, "UnMountSnap", SlotOf(static_cast<int (IVMInfo::*)(const SnapRestoreCtx&)>(&IVMInfo::UnMountSnap))},
        {133, "RefreshHostAdapter", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, std::vector<VMInfoStructs::SHostStorageAdapterInfo>, std::vector<VMInfoStructs::SDatastoreInfo>&)>(&IVMInfo::RefreshHostAdapter))},
        {134, "GetDeviceList", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, std::vector<VMInfoStructs::SSCSILunInfo>&)>(&IVMInfo::GetDeviceList))},
        {135, "GetAFileID", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&, const std::string&, DiskType_t, unsigned int&)>(&IVMInfo::GetAFileID))},
        {136, "GenerateMetadataXML", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&, const VMInfoStructs::SDatastoreInfo&, const std::vector<SVolSnap>&)>(&IVMInfo::GenerateMetadataXML))},
        {137, "GetPageInfoForDevice", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, const std::string&, int, std::vector<std::string>&)>(&IVMInfo::GetPageInfoForDevice))},
        {138, "GetVMDiskCountForArchID", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&, long long, int&)>(&IVMInfo::GetVMDiskCountForArchID))},
        {139, "GetSnapMountInfo", SlotOf(static_cast<std::string (IVMInfo::*)()>(&IVMInfo::GetSnapMountInfo))},
        {140, "SetSnapMountInfo", SlotOf(static_cast<int (IVMInfo::*)(const std::string&)>(&IVMInfo::SetSnapMountInfo))},
        {141, "GetHostIPAddresses", SlotOf(static_cast<bool (IVMInfo::*)(const std::string&, std::vector<std::string>&)>(&IVMInfo::GetHostIPAddresses))},
        {142, "AttachRDMDisk", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, std::string&)>(&IVMInfo::AttachRDMDisk))},
        {143, "DetachRDMDisk", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, const std::string&)>(&IVMInfo::DetachRDMDisk))},
        {144, "PreSnap", SlotOf(static_cast<int (IVMInfo::*)(MountCtx&)>(&IVMInfo::PreSnap))},
        {145, "Snap", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&)>(&IVMInfo::Snap))},
        {146, "PostSnap", SlotOf(static_cast<int (IVMInfo::*)(MountCtx&)>(&IVMInfo::PostSnap))},
        {147, "MountSnap", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&)>(&IVMInfo::MountSnap))},
        {148, "UnmountSnap", SlotOf(static_cast<int (IVMInfo::*)(MountCtx&)>(&IVMInfo::UnmountSnap))},
        {149, "DeleteSnap", SlotOf(static_cast<int (IVMInfo::*)(MountCtx&)>(&IVMInfo::DeleteSnap))},
        {150, "RevertSnap", SlotOf(static_cast<int (IVMInfo::*)(MountCtx&, const RestoreCtx&)>(&IVMInfo::RevertSnap))},
        {151, "GetVMSnapBackupXml", SlotOf(static_cast<bool (IVMInfo::*)(const MountCtx&, std::string&)>(&IVMInfo::GetVMSnapBackupXml))},
        {152, "LiveMountVM", SlotOf(static_cast<int (IVMInfo::*)(MountCtx&)>(&IVMInfo::LiveMountVM))},
        {153, "LiveUnmountVM", SlotOf(static_cast<int (IVMInfo::*)(MountCtx&)>(&IVMInfo::LiveUnmountVM))},
        {154, "CreateShadow", SlotOf(static_cast<int (IVMInfo::*)(MountCtx&)>(&IVMInfo::CreateShadow))},
        {155, "DeleteShadow", SlotOf(static_cast<int (IVMInfo::*)(MountCtx&)>(&IVMInfo::DeleteShadow))},
        {156, "AttachShadow", SlotOf(static_cast<int (IVMInfo::*)(MountCtx&)>(&IVMInfo::AttachShadow))},
        {157, "OpenVmdk", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, const std::string&, VmdkHandle&)>(&IVMInfo::OpenVmdk))},
        {158, "CreateVmdk", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, const std::string&, VmdkHandle&, long long)>(&IVMInfo::CreateVmdk))},
        {159, "CloseVmdk", SlotOf(static_cast<int (IVMInfo::*)(const VmdkHandle&)>(&IVMInfo::CloseVmdk))},
        {160, "GetVmdkHandle", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, const std::string&, VmdkHandle&)>(&IVMInfo::GetVmdkHandle))},
        {161, "GetVmdkInfo", SlotOf(static_cast<int (IVMInfo::*)(const VmdkHandle&, VMInfoStructs::SDisk&)>(&IVMInfo::GetVmdkInfo))},
        {162, "GetVmdkFileName", SlotOf(static_cast<int (IVMInfo::*)(const VmdkHandle&, std::string&)>(&IVMInfo::GetVmdkFileName))},
        {163, "GetVmdkCapacity", SlotOf(static_cast<int (IVMInfo::*)(const VmdkHandle&, UINT64&)>(&IVMInfo::GetVmdkCapacity))},
        {164, "GetVmdkMetadata", SlotOf(static_cast<int (IVMInfo::*)(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&)>(&IVMInfo::GetVmdkMetadata))},
        {165, "SetVmdkMetadata", SlotOf(static_cast<int (IVMInfo::*)(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&)>(&IVMInfo::SetVmdkMetadata))},
        {166, "GetVmdkExtents", SlotOf(static_cast<int (IVMInfo::*)(const VmdkHandle&, const std::string&, UINT64, VMInfoStructs::SDiskChangeInfo&)>(&IVMInfo::GetVmdkExtents))},
        {167, "GetVmdkOptions", SlotOf(static_cast<int (IVMInfo::*)(const VmdkHandle&, bool&)>(&IVMInfo::GetVmdkOptions))},
        {168, "ReadVmdk", SlotOf(static_cast<int (IVMInfo::*)(const VmdkHandle&, UINT64, unsigned int, unsigned char*)>(&IVMInfo::ReadVmdk))},
        {169, "WriteVmdk", SlotOf(static_cast<int (IVMInfo::*)(const VmdkHandle&, UINT64, unsigned int, unsigned char*)>(&IVMInfo::WriteVmdk))},
        {170, "ReadVmdkAsync", SlotOf(static_cast<int (IVMInfo::*)(const VmdkHandle&, UINT64, unsigned int, unsigned char*, ZxEvent*)>(&IVMInfo::ReadVmdkAsync))},
        {171, "WriteVmdkAsync", SlotOf(static_cast<int (IVMInfo::*)(const VmdkHandle&, UINT64, unsigned int, unsigned char*, ZxEvent*)>(&IVMInfo::WriteVmdkAsync))},
        {172, "GetVmdkTagList", SlotOf(static_cast<int (IVMInfo::*)(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&)>(&IVMInfo::GetVmdkTagList))},
        {173, "SetVmdkTagList", SlotOf(static_cast<int (IVMInfo::*)(const VmdkHandle&, std::vector<VMInfoStructs::SDiskMetadataInfo>&)>(&IVMInfo::SetVmdkTagList))},
        {174, "ReserveDiskStream", SlotOf(static_cast<int (IVMInfo::*)(int)>(&IVMInfo::ReserveDiskStream))},
        {175, "ReleaseDiskStream", SlotOf(static_cast<int (IVMInfo::*)(int)>(&IVMInfo::ReleaseDiskStream))},
        {176, "CreateVDI", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, const std::string&, UINT64)>(&IVMInfo::CreateVDI))},
        {177, "CreateVDI", SlotOf(static_cast<int (IVMInfo::*)(xen_vdi_record&)>(&IVMInfo::CreateVDI))},
        {178, "GetVDIRecord", SlotOf(static_cast<int (IVMInfo::*)(xen_vdi_record&)>(&IVMInfo::GetVDIRecord))},
        {179, "MigrateVDI", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, std::string&)>(&IVMInfo::MigrateVDI))},
        {180, "GetHostDefaultDiskStore", SlotOf(static_cast<int (IVMInfo::*)(std::string&)>(&IVMInfo::GetHostDefaultDiskStore))},
        {181, "GetHostDefaultConfigStore", SlotOf(static_cast<int (IVMInfo::*)(std::string&)>(&IVMInfo::GetHostDefaultConfigStore))},
        {182, "AppAwareMount", SlotOf(static_cast<int (IVMInfo::*)(MountCtx&)>(&IVMInfo::AppAwareMount))},
        {183, "AppAwareUnMount", SlotOf(static_cast<int (IVMInfo::*)(MountCtx&)>(&IVMInfo::AppAwareUnMount))},
        {184, "RevertVSSShadowsOnMountedVM", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFile>&)>(&IVMInfo::RevertVSSShadowsOnMountedVM))},
        {185, "DeleteVM", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&)>(&IVMInfo::DeleteVM))},
        {186, "CreateDRVM", SlotOf(static_cast<int (IVMInfo::*)(const RestoreCtx&)>(&IVMInfo::CreateDRVM))},
        {187, "DeleteDRVM", SlotOf(static_cast<int (IVMInfo::*)(const RestoreCtx&)>(&IVMInfo::DeleteDRVM))},
        {188, "PostVMFailover", SlotOf(static_cast<bool (IVMInfo::*)(const RestoreCtx&)>(&IVMInfo::PostVMFailover))},
        {189, "InitCluster", SlotOf(static_cast<int (IVMInfo::*)(const MountCtx&)>(&IVMInfo::InitCluster))},
        {190, "CreateNetwork", SlotOf(static_cast<int (IVMInfo::*)(VMInfoStructs::SNetworkInfo&, const std::string&, const VMInfoStructs::SHostNetworkAdapterInfo&)>(&IVMInfo::CreateNetwork))},
        {191, "DeleteNetwork", SlotOf(static_cast<int (IVMInfo::*)(VMInfoStructs::SNetworkInfo&, const std::string&, const VMInfoStructs::SHostNetworkAdapterInfo&)>(&IVMInfo::DeleteNetwork))},
        {192, "GatherLogs", SlotOf(static_cast<bool (IVMInfo::*)(const std::string&)>(&IVMInfo::GatherLogs))},
        {193, "GatherLogsForHost", SlotOf(static_cast<bool (IVMInfo::*)(const std::string&, const std::string&)>(&IVMInfo::GatherLogsForHost))},
        {194, "IsIOFilterSupportedForVM", SlotOf(static_cast<bool (IVMInfo::*)(const std::string&, const std::string&, const std::string&)>(&IVMInfo::IsIOFilterSupportedForVM))},
        {195, "IsIOFilterSupportedForCluster", SlotOf(static_cast<bool (IVMInfo::*)(const std::string&)>(&IVMInfo::IsIOFilterSupportedForCluster))},
        {196, "AttachIOFilterToVM", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, VMInfoStructs::EIOFilterType)>(&IVMInfo::AttachIOFilterToVM))},
        {197, "DetachIOFilterFromVM", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, VMInfoStructs::EIOFilterType)>(&IVMInfo::DetachIOFilterFromVM))},
        {198, "GetIOFilterStatus", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, VMInfoStructs::EIOFilterType, VMInfoStructs::SIOFilterStatus&)>(&IVMInfo::GetIOFilterStatus))},
        {199, "GetIOFilterAttachedVMList", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, VMInfoStructs::EIOFilterType, std::vector<VMInfoStructs::SVMInfo>&)>(&IVMInfo::GetIOFilterAttachedVMList))},
        {200, "InstallIOFilter", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, VMInfoStructs::EIOFilterType)>(&IVMInfo::InstallIOFilter))},
        {201, "UninstallIOFilter", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, VMInfoStructs::EIOFilterType)>(&IVMInfo::UninstallIOFilter))},
        {202, "GetPerformanceCountersForVM", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, VMInfoStructs::EPerformanceMetricType, int, std::vector<long long>&)>(&IVMInfo::GetPerformanceCountersForVM))},
        {203, "GetPerformanceCountersForVM", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, VMInfoStructs::SVMPerformanceCounters&)>(&IVMInfo::GetPerformanceCountersForVM))},
        {204, "PerformVMPerformanceMetricOperation", SlotOf(static_cast<int (IVMInfo::*)(const std::string&, const std::string&, VMInfoStructs::EPerformanceMetricOperation)>(&IVMInfo::PerformVMPerformanceMetricOperation))},
        {205, "CreateDatastore", SlotOf(static_cast<bool (IVMInfo::*)(VMInfoStructs::SDatastoreInfo&)>(&IVMInfo::CreateDatastore))},
        {206, "RemoveDatastore", SlotOf(static_cast<bool (IVMInfo::*)(VMInfoStructs::SDatastoreInfo&)>(&IVMInfo::RemoveDatastore))},
    };
    // Slots 0 to 206 make 207 rows. Without this count a row lost in an edit would go unnoticed,
    // because the remaining ones would still match. ASSERT_EQ leaves the test, so a wrong count is
    // reported alone and not mixed with slot mismatches. It counts the rows of this list, not the
    // operations of the class, which the probe classes further down measure.
    ASSERT_EQ(207u, slots.size());
    // The slots were worked out while the vector was filled, so this step compares plain numbers
    // and no operation of the interface is ever called.
    ExpectSlots(slots);
}

// The destructor takes slots 207 and 208, so the base class's own
// operations start at 209.
TEST(VMInfoSlots, BaseClassOperationsFollowTheDestructor) {
    // These are operations that CVMInfo adds to the interface. A function gets a new slot only if
    // no base has a virtual one with the same name and parameters. GetLastVMError in 219 has ten
    // parameters, unlike the interface's versions, so it gets an entry of its own. An intended
    // override that no longer matches exactly, for example because a const was dropped, would join
    // this part of the table in the same way and push the rows after it up.
    std::vector<SSlot> slots = {
        {209, "IsDiskFiltered", SlotOf(static_cast<bool (CVMInfo::*)(const MountCtx&, const VMInfoStructs::SDisk&)>(&CVMInfo::IsDiskFiltered))},
        {210, "IsDiskFilteredByPath", SlotOf(static_cast<bool (CVMInfo::*)(const std::string&, const VMInfoStructs::SDisk&)>(&CVMInfo::IsDiskFilteredByPath))},
        {211, "IsDiskFilteredByPattern", SlotOf(static_cast<bool (CVMInfo::*)(const std::string&, const VMInfoStructs::SDisk&)>(&CVMInfo::IsDiskFilteredByPattern))},
        {212, "IsDiskFilteredByVirtualDeviceNode", SlotOf(static_cast<bool (CVMInfo::*)(const std::string&, const VMInfoStructs::SDisk&)>(&CVMInfo::IsDiskFilteredByVirtualDeviceNode))},
        {213, "IsDiskFilteredByDatastore", SlotOf(static_cast<bool (CVMInfo::*)(const MountCtx&, const std::string&, const VMInfoStructs::SDisk&)>(&CVMInfo::IsDiskFilteredByDatastore))},
        {214, "IsDiskFilteredByLabel", SlotOf(static_cast<bool (CVMInfo::*)(const std::string&, const VMInfoStructs::SDisk&)>(&CVMInfo::IsDiskFilteredByLabel))},
        {215, "IsDiskFilteredByType", SlotOf(static_cast<bool (CVMInfo::*)(const std::string&, const VMInfoStructs::SDisk&)>(&CVMInfo::IsDiskFilteredByType))},
        {216, "IsDiskFilteredByIndexPath", SlotOf(static_cast<bool (CVMInfo::*)(const std::string&, const VMInfoStructs::SDisk&)>(&CVMInfo::IsDiskFilteredByIndexPath))},
        {217, "IsDiskFilteredByTag", SlotOf(static_cast<bool (CVMInfo::*)(const std::string&, const std::string&, const VMInfoStructs::SDisk&)>(&CVMInfo::IsDiskFilteredByTag))},
        {218, "GetMgmtVersionInfo", SlotOf(static_cast<bool (CVMInfo::*)(VMInfoStructs::SMgmtVersion&)>(&CVMInfo::GetMgmtVersionInfo))},
        {219, "GetLastVMError", SlotOf(static_cast<void (CVMInfo::*)(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const MountCtx*, const RestoreCtx*, std::string&, EvMessageContainer&)>(&CVMInfo::GetLastVMError))},
        {220, "UseInstanceTerminology", SlotOf(static_cast<bool (CVMInfo::*)()>(&CVMInfo::UseInstanceTerminology))},
        {221, "UseApplicationTerminology", SlotOf(static_cast<bool (CVMInfo::*)()>(&CVMInfo::UseApplicationTerminology))},
        {222, "CreateArchiveFileForSnapBackup", SlotOf(static_cast<int (CVMInfo::*)(const MountCtx&, unsigned long&, const std::string&)>(&CVMInfo::CreateArchiveFileForSnapBackup))},
        {223, "DownloadMetadataFiles", SlotOf(static_cast<int (CVMInfo::*)(const MountCtx&, std::string, std::list<std::string>)>(&CVMInfo::DownloadMetadataFiles))},
        {224, "DownloadVMMetadataFiles", SlotOf(static_cast<int (CVMInfo::*)(const MountCtx&, std::string)>(&CVMInfo::DownloadVMMetadataFiles))},
        {225, "_RefreshHostInfoCache", SlotOf(static_cast<int (CVMInfo::*)(UINT64, int)>(&CVMInfo::_RefreshHostInfoCache))},
        {226, "_RefreshDSInfoCache", SlotOf(static_cast<int (CVMInfo::*)(UINT64, int)>(&CVMInfo::_RefreshDSInfoCache))},
        {227, "_RefreshDCInfoCache", SlotOf(static_cast<int (CVMInfo::*)(UINT64, int)>(&CVMInfo::_RefreshDCInfoCache))},
        {228, "_RefreshRPInfoCache", SlotOf(static_cast<int (CVMInfo::*)(UINT64, int)>(&CVMInfo::_RefreshRPInfoCache))},
        {229, "_RefreshClusterInfoCache", SlotOf(static_cast<int (CVMInfo::*)(UINT64, int)>(&CVMInfo::_RefreshClusterInfoCache))},
        {230, "_RefreshVAppInfoCache", SlotOf(static_cast<int (CVMInfo::*)(UINT64, int)>(&CVMInfo::_RefreshVAppInfoCache))},
        {231, "_RefreshInventoryInfoCache", SlotOf(static_cast<int (CVMInfo::*)(UINT64, int)>(&CVMInfo::_RefreshInventoryInfoCache))},
        {232, "WaitForPowerOff", SlotOf(static_cast<bool (CVMInfo::*)(VMInfoStructs::SVMInfo&, int)>(&CVMInfo::WaitForPowerOff))},
        {233, "_DecodeEntityFromUuid", SlotOf(static_cast<void (CVMInfo::*)(const std::string&, std::string&, std::string&, std::string&)>(&CVMInfo::_DecodeEntityFromUuid))},
        {234, "_DecodeEntityFromUuid", SlotOf(static_cast<void (CVMInfo::*)(const std::string&, std::string&, std::string&)>(&CVMInfo::_DecodeEntityFromUuid))},
        {235, "_EncodeEntityAsUuid", SlotOf(static_cast<void (CVMInfo::*)(const std::string&, const std::string&, const std::string&, std::string&)>(&CVMInfo::_EncodeEntityAsUuid))},
    };
    // 27 rows starting at 209 end at 235, which leaves 236 as the first slot for a class derived
    // from CVMInfo. A new operation in CVMInfo needs a row here and a higher count, and it also
    // moves the slots that derived classes add.
    ASSERT_EQ(27u, slots.size());
    // All these numbers stand on the size of the interface. One operation added at the end of
    // IVMInfo leaves slots 0 to 206 alone, but moves the destructor to 208 and 209 and each row
    // here up by one, IsDiskFiltered to 210. So if all 27 rows fail by one while the interface
    // test passes, the change is at the end of the interface. Rows that are 2 too low mean that
    // the destructor no longer comes before them.
    ExpectSlots(slots);
}

// An operation that a derived class declares anew goes behind the entries of its base. The last of
// CVMInfo is in 235, so this one is in 236. The number depends on the base classes too: one more
// operation in IVMInfo or CVMInfo moves it to 237 without any change in CVMWareInfo.
TEST(VMInfoSlots, VMwareImplementationAddsOneSlot) {
    // No cast is needed while the name has a single overload, since the template can then deduce
    // the member pointer type. A second overload would make the argument ambiguous and stop the
    // build. Unlike the rows above, this line does not pin the signature.
    EXPECT_EQ(236, SlotOf(&CVMWareInfo::GetVMInfoForVMByMoref));
}

// A virtual operation added by a derived class takes the first slot after
// its base's table, which gives the size of that table.
struct SInterfaceProbe : IVMInfo {
    // Has to be virtual, or SlotOf would return -1. No base may have a virtual Probe without
    // parameters either: this one would then override it and report that function's slot instead
    // of the end of the table. The tests take only the address of Probe and never create the
    // struct, so the interface's operations need no bodies here.
    virtual void Probe() {}
};
// Measures the table of CVMInfo. The implicit destructor of this struct is virtual because the
// base's is, but it overrides that one and reuses its two entries, so nothing comes between the
// base's table and Probe.
struct SBaseProbe : CVMInfo {
    // Must stay the first new virtual function of the struct. Another one declared before it would
    // take the slot being measured and make the table look one entry larger than it is.
    virtual void Probe() {}
};
// The difference between this result and that of SBaseProbe is the number of entries added on the
// way from CVMInfo to CVMWareInfo, here 237 - 236 = 1.
struct SVMwareProbe : CVMWareInfo {
    // Each struct declares its own Probe. One shared through a common base would sit in that
    // base's table and say nothing about the class being measured.
    virtual void Probe() {}
};
// Reaches the same slot as SBaseProbe only while CVCloudInfo declares no new virtual operation. An
// override there with a slightly different parameter list can compile as a new function, and it
// would then raise this number to 237.
struct SVCloudProbe : CVCloudInfo {
    // Hands the base constructor its argument. The tests do not run it, since no SVCloudProbe is
    // created, and the value has no influence on the layout of the table.
    SVCloudProbe() : CVCloudInfo(APP_VIRTSERV_VCLOUD) {}
    // Constructors take no table entry, so the one above does not move Probe.
    virtual void Probe() {}
};

// Catches what the row lists cannot. An operation appended at the end of a class leaves each slot
// listed for that class in place, yet the longer table moves the place where classes derived from
// it put their own operations. The slot of a probe equals the number of entries before it, so it
// shows the addition. The numbers are therefore sizes and not last slots: 207 entries occupy 0 to
// 206.
TEST(VMInfoSlots, TablesHaveTheirFixedSizes) {
    // A virtual destructor in the interface would take two entries and give 209 here. Without one,
    // deleting an object through an IVMInfo pointer is undefined in C++; the delete has to go
    // through CVMInfo or a class derived from it, where the destructor is virtual.
    EXPECT_EQ(207, SlotOf(&SInterfaceProbe::Probe));  // the operations, no destructor
    // 207 + 2 + 27 = 236. The destructor counts twice because the ABI keeps one entry for
    // destroying an object and another for destroying it and then freeing its memory.
    EXPECT_EQ(236, SlotOf(&SBaseProbe::Probe));       // + destructor pair + 27 of its own
    // If this gives 238 while the line above holds, the extra operation was added below CVMInfo.
    // If both are one too high, it was added to CVMInfo or the interface.
    EXPECT_EQ(237, SlotOf(&SVMwareProbe::Probe));     // + GetVMInfoForVMByMoref alone
    // Equal to the size for CVMInfo, so what this class declares as virtual replaces entries that
    // are already there, and its table has the same shape as the base's.
    EXPECT_EQ(236, SlotOf(&SVCloudProbe::Probe));     // adds none
}

// Overriding in a derived class keeps the slot of the interface.
TEST(VMInfoSlots, OverridesKeepTheInterfaceSlot) {
    // 75 is the number of MountVM in the interface list, so a call through an IVMInfo pointer
    // arrives at the version of CVMWareInfo. With a different parameter list the derived function
    // would hide the interface's one and sit at 236 or later, and callers using slot 75 would
    // still get the base version.
    EXPECT_EQ(75, SlotOf(&CVMWareInfo::MountVM));
    EXPECT_EQ(81, SlotOf(&CVMWareInfo::CollectMetadata));
    // The first entry of the table. A polymorphic base placed before IVMInfo in CVMInfo would put
    // its own entries first and move an Init declared in CVMInfo away from 0.
    EXPECT_EQ(0, SlotOf(&CVMInfo::Init));
    // The last slot of the interface. Together with Init this checks both ends of the interface's
    // part as seen from CVMInfo, so a shift at either end would show.
    EXPECT_EQ(206, SlotOf(&CVMInfo::RemoveDatastore));
}

}  // namespace
