// Special members of the shared records and job contexts: member-by-member
// copies (deep for every text, list and map) defined inside the library.
#include "VMInfoContexts.h"
#include "VMInfoStructs.h"

// Defines the six special members outside the class, so the class must declare all of them with
// the same signatures. Being defaulted, they pick up new members without a change here. They count
// as user-provided, however, so T{} does not zero plain members: those need initialisers in the
// class. The noexcept moves let std::vector move records when it grows instead of copying them; a
// member whose move throws would end the process.
#define ZX_DEFINE_VALUE_RECORD(T)                     \
    T::T() = default;                                 \
    T::T(const T& other) = default;                   \
    T::T(T&& other) noexcept = default;               \
    T& T::operator=(const T& other) = default;        \
    T& T::operator=(T&& other) noexcept = default;    \
    T::~T() = default;

namespace VMInfoStructs {
// These lines must stand inside the namespace that holds the classes. Their order does not matter,
// and no semicolon follows because the macro ends with one. A record that declares these members
// but has no line here fails at link time.
ZX_DEFINE_VALUE_RECORD(SVMOptionValue)
ZX_DEFINE_VALUE_RECORD(SDiskMetadataInfo)
ZX_DEFINE_VALUE_RECORD(SKeyPairInfo)
ZX_DEFINE_VALUE_RECORD(SSecurityGroupInfo)
ZX_DEFINE_VALUE_RECORD(SRoleInfo)
ZX_DEFINE_VALUE_RECORD(SVMNetworkCard)
ZX_DEFINE_VALUE_RECORD(SHostStorageAdapterInfo)
ZX_DEFINE_VALUE_RECORD(SHostNetworkAdapterInfo)
ZX_DEFINE_VALUE_RECORD(SReplicaSource)
ZX_DEFINE_VALUE_RECORD(SHostReplicaSetting)
ZX_DEFINE_VALUE_RECORD(SSCSILunInfo)
ZX_DEFINE_VALUE_RECORD(SSubnetInfo)
ZX_DEFINE_VALUE_RECORD(SNetworkInfo)
ZX_DEFINE_VALUE_RECORD(SGuestOSInfo)
ZX_DEFINE_VALUE_RECORD(SVMDiskController)
ZX_DEFINE_VALUE_RECORD(SVMOwnerInfo)
ZX_DEFINE_VALUE_RECORD(SFCAdapterInfo)
ZX_DEFINE_VALUE_RECORD(SVMFile)
ZX_DEFINE_VALUE_RECORD(SChildDisk)
ZX_DEFINE_VALUE_RECORD(SDisk)
ZX_DEFINE_VALUE_RECORD(SFilelayout)
ZX_DEFINE_VALUE_RECORD(SSnapshot)
ZX_DEFINE_VALUE_RECORD(SVMInfo)
ZX_DEFINE_VALUE_RECORD(SDatastoreInfo)
ZX_DEFINE_VALUE_RECORD(SHostInfo)
ZX_DEFINE_VALUE_RECORD(SClusterInfo)
ZX_DEFINE_VALUE_RECORD(SDataCenterInfo)
ZX_DEFINE_VALUE_RECORD(SResourcePoolInfo)
ZX_DEFINE_VALUE_RECORD(SVAppInfo)
ZX_DEFINE_VALUE_RECORD(SProjectInfo)
ZX_DEFINE_VALUE_RECORD(SProtectionGroupInfo)
ZX_DEFINE_VALUE_RECORD(SInventoryInfo)
ZX_DEFINE_VALUE_RECORD(SDiskChangeExtent)
ZX_DEFINE_VALUE_RECORD(SDiskChangeInfo)
ZX_DEFINE_VALUE_RECORD(SDiskBlockMapExtentInfo)
ZX_DEFINE_VALUE_RECORD(SDiskBlockMapInfo)
ZX_DEFINE_VALUE_RECORD(SDiskTotalBlockInfo)
ZX_DEFINE_VALUE_RECORD(SMountInfoFull)
ZX_DEFINE_VALUE_RECORD(SMountInfoFile)
ZX_DEFINE_VALUE_RECORD(SGuestFile)
ZX_DEFINE_VALUE_RECORD(SVMCentricContext)
}  // namespace VMInfoStructs

// The types from here on live in the global namespace, so they stay outside the block above.
ZX_DEFINE_VALUE_RECORD(SVMBasicInfo)
ZX_DEFINE_VALUE_RECORD(SFailure)
ZX_DEFINE_VALUE_RECORD(SCallbackSnapshotOperationArgs)
ZX_DEFINE_VALUE_RECORD(SDiskFilter)
ZX_DEFINE_VALUE_RECORD(SVolSnap)
ZX_DEFINE_VALUE_RECORD(SHostCredentials)
ZX_DEFINE_VALUE_RECORD(_StructMetadata)

ZX_DEFINE_VALUE_RECORD(PxfsCtx)
ZX_DEFINE_VALUE_RECORD(VCloudCtx)
ZX_DEFINE_VALUE_RECORD(RestoreCtxOriginalInfo)
ZX_DEFINE_VALUE_RECORD(SVolume)
ZX_DEFINE_VALUE_RECORD(SChangeId)
ZX_DEFINE_VALUE_RECORD(SIPAddressTranslation)
ZX_DEFINE_VALUE_RECORD(MountCtx)
ZX_DEFINE_VALUE_RECORD(RestoreCtx)
ZX_DEFINE_VALUE_RECORD(SnapRestoreCtx)
ZX_DEFINE_VALUE_RECORD(OperationCtx)
ZX_DEFINE_VALUE_RECORD(GuestCtx)
ZX_DEFINE_VALUE_RECORD(StubVMCtx)
ZX_DEFINE_VALUE_RECORD(VMRelocateCtx)
ZX_DEFINE_VALUE_RECORD(SVMwareSnapMountInfo)
