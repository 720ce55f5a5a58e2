// Shared records and job contexts: defaults, deep copies, the records' own
// operations and conversions.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "VMInfoContexts.h"
#include "VMInfoStructs.h"

using namespace VMInfoStructs;

namespace {

// Assigns an object to itself through a reference, because a plain value = value draws a
// self-assignment warning from some compilers. An assignment operator that clears its target
// before copying would lose the data here.
template <class T>
void SelfAssign(T& value) {
    T& alias = value;
    value = alias;
}

// Sets just the two paths that link a disk to its parent; everything else keeps the SDisk
// defaults.
SDisk MakeDisk(const std::string& file, const std::string& parent) {
    SDisk disk;
    disk.strFileName = file;
    disk.strParentPath = parent;
    return disk;
}

}  // namespace

// ---------------------------------------------------------------------------
// Defaults.

TEST(VMInfoStructsDefaults, VMInfoNumbersAndNestedRecords) {
    // A const object without an initializer compiles only if the type itself initializes its
    // members, so this line already fails to build if that is lost.
    const SVMInfo vm;
    // Holds values of mixed width and sign as long long, so that one loop can compare them and
    // name the failing member. The casts in the table are needed because braces reject the
    // narrowing of an unsigned 64-bit value to a signed one.
    struct Row {
        const char* member;
        long long actual;
        long long expected;
    };
    const Row rows[] = {
        {"nClientId", vm.nClientId, 0},
        {"nSnapErrorCode", vm.nSnapErrorCode, 0},
        {"member 42", vm.nField42, -1},
        {"llNumCPUs", static_cast<long long>(vm.llNumCPUs), 0},
        {"llMemorySizeMB", vm.llMemorySizeMB, -1},
        {"member 51", vm.llField51, -1},
        {"member 52", vm.llField52, -1},
        {"member 53", static_cast<long long>(vm.llField53), 0},
        {"member 54", vm.llField54, -1},
        {"member 55", vm.llField55, -1},
        {"nToolsRunningState", vm.nToolsRunningState, 99},
        {"nPowerState", vm.nPowerState, 0},
        {"member 67", vm.nField67, -1},
        {"nSnapshotCount", vm.nSnapshotCount, 0},
        {"hidden quiesce member", vm.nSnapQuiesceMode, 0},
        {"tail 0", static_cast<long long>(vm.llReservedTail[0]), 0},
        {"tail 1", static_cast<long long>(vm.llReservedTail[1]), 0},
    };
    for (const Row& row : rows) EXPECT_EQ(row.expected, row.actual) << row.member;
    EXPECT_FALSE(vm.bTemplate);
    EXPECT_FALSE(vm.bCBTEnabled);
    EXPECT_TRUE(vm.strVMName.empty());
    EXPECT_TRUE(vm.vecDisks.empty());
    // The guest OS strings start as the word "Any" and not as empty text, so an emptiness test
    // does not detect an unset value. strField6 is the exception.
    EXPECT_EQ("Any", vm.guestOSInfo.strGuestOSType);
    EXPECT_EQ("Any", vm.guestOSInfo.strArchitecture);
    EXPECT_EQ("Any", vm.guestOSInfo.strSubType);
    EXPECT_EQ("Any", vm.guestOSInfo.strRawName);
    EXPECT_EQ("Any", vm.guestOSInfo.strVersion);
    EXPECT_TRUE(vm.guestOSInfo.strField6.empty());
    EXPECT_EQ(0, vm.guestOSInfo.nGuestOSId);
}

TEST(VMInfoStructsDefaults, DiskChildDiskAndFile) {
    const SDisk disk;
    EXPECT_EQ(512u, disk.nSectorSize);
    EXPECT_EQ(1u, disk.nBackingKind);
    EXPECT_EQ(1u, disk.nDeviceKind);
    EXPECT_TRUE(disk.bField36);
    EXPECT_EQ(-1, disk.llField37);
    EXPECT_EQ(DiskTypeUnknown, disk.eDiskType);
    EXPECT_EQ(0u, disk.nProvisioningType);
    EXPECT_FALSE(disk.bPersistent);
    // The OR is zero only when both tail words are zero.
    EXPECT_EQ(0u, disk.llReservedTail[0] | disk.llReservedTail[1]);

    // The child record repeats the disk's defaults under other member numbers: bField16 matches
    // the disk's bField36 and llField17 its llField37. InitFromDisk copies between these pairs, so
    // the defaults have to agree.
    const SChildDisk child;
    EXPECT_EQ(512u, child.nSectorSize);
    EXPECT_EQ(1u, child.nBackingKind);
    EXPECT_TRUE(child.bField16);
    EXPECT_EQ(-1, child.llField17);

    const SVMFile file;
    EXPECT_EQ(-1, file.nFileType);
    EXPECT_TRUE(file.mapAttributes.empty());
}

TEST(VMInfoStructsDefaults, InventoryAndJobRecords) {
    EXPECT_TRUE(SDatastoreInfo().bAccessible);
    EXPECT_FALSE(SDatastoreInfo().bSanDiscovered);
    EXPECT_TRUE(SVMNetworkCard().bConnectAtPowerOn);
    EXPECT_FALSE(SHostReplicaSetting().bEnabled);
    EXPECT_EQ(-1, SHostInfo().nField12);
    EXPECT_EQ(INVENTORY_TYPE_UNKNOWN, SInventoryInfo().eType);
    EXPECT_EQ(1u, SHostCredentials().nKind);
    EXPECT_EQ(-1, SMountInfoFull().llField2);
    EXPECT_EQ(0u, SMountInfoFull().nFileBacked);
    EXPECT_EQ(0u, SDiskChangeInfo().llLength);
    // The nested datastore brings its own default of true; clearing the outer record to zero bytes
    // would lose it.
    EXPECT_TRUE(SVolSnap().datastore.bAccessible);
}

TEST(VMInfoStructsDefaults, MountContext) {
    const MountCtx ctx;
    EXPECT_EQ(-1, ctx.m_nOpSource);
    EXPECT_EQ(-1, ctx.m_nTransportMode);
    EXPECT_EQ(0u, ctx.m_nMountMethod);
    EXPECT_EQ(0u, ctx.m_nJobID);
    // A failure reports the position in this array, counted from 0 along the rows: "flag 8" is
    // m_bLinuxProxy. The last entry belongs to the nested m_pxfsCtx. Inserting a flag in the
    // middle shifts the numbers after it.
    const bool flags[] = {
        ctx.m_bArchiveFileGiven, ctx.m_bSnapBackup,     ctx.m_bBackupCopy,       ctx.m_bSnapMount,
        ctx.m_bLiveBrowse,       ctx.m_bLiveBrowseRestore, ctx.m_bLiveRecovery,  ctx.m_bCollectMetadata,
        ctx.m_bLinuxProxy,       ctx.m_bQuiesceFailed,  ctx.m_bDisksSkipped,     ctx.m_bOpenReadWrite,
        ctx.m_bMountVolumes,     ctx.m_bQuiesce,        ctx.m_bCrashConsistent,  ctx.m_bWindowsOnly,
        ctx.m_bSkippedNotWindows, ctx.m_bReplication,   ctx.m_bVMCentric,        ctx.m_bESXProxyLessBackup,
        ctx.m_bDRTestFailover,   ctx.m_bDRSnapMountAsPrimary, ctx.m_bIndexed,    ctx.m_bRDMSnapEnabled,
        ctx.m_bIndependentDiskSnapEnabled, ctx.m_bVMotionDisabled, ctx.m_bBLRSnapshotMount,
        ctx.m_bDiskBlockInfoCollected, ctx.m_bRevertVSSShadow, ctx.m_bField134,  ctx.m_pxfsCtx.m_bField26,
    };
    for (size_t i = 0; i < sizeof(flags) / sizeof(flags[0]); ++i) EXPECT_FALSE(flags[i]) << "flag " << i;
    EXPECT_EQ(1u, ctx.m_hostCredentials.nKind);
    EXPECT_EQ(99u, ctx.m_vmInfo.nToolsRunningState);
}

TEST(VMInfoStructsDefaults, RestoreAndOtherContexts) {
    const RestoreCtx ctx;
    EXPECT_EQ(0u, ctx.m_eRestoreFlavor);
    EXPECT_EQ(-1, ctx.m_nTransportMode);
    // These four flags start as true, unlike the flags of the mount context above, so a blanket
    // reset to false would change the behaviour of a fresh context.
    EXPECT_TRUE(ctx.m_bField79);
    EXPECT_TRUE(ctx.m_bField92);
    EXPECT_TRUE(ctx.m_bField103);
    EXPECT_TRUE(ctx.m_bField113);
    EXPECT_FALSE(ctx.m_bCBTRestore);
    EXPECT_FALSE(ctx.m_bKeepNewGuid);

    const SnapRestoreCtx snap;
    EXPECT_FALSE(snap.m_bAppAwareCleanup);
    EXPECT_FALSE(snap.m_bVVolSnapshot);
    EXPECT_FALSE(snap.m_bField3);
    EXPECT_TRUE(snap.m_bField4);
    EXPECT_FALSE(snap.m_bField5);
    // Looks at the same object as a RestoreCtx, to show that the derived constructor leaves the
    // base defaults in place.
    const RestoreCtx& asRestore = snap;
    EXPECT_TRUE(asRestore.m_bField113);

    EXPECT_EQ(0u, OperationCtx().m_eOperation);
    EXPECT_EQ(99u, OperationCtx().m_vmInfo.nToolsRunningState);
    EXPECT_EQ(0u, StubVMCtx().m_nField1);
    EXPECT_EQ(0u, PxfsCtx().m_nAppID);
}

// ---------------------------------------------------------------------------
// Copies.

TEST(VMInfoStructsCopy, VMInfoCopiesEveryMemberDeeply) {
    SVMInfo src;
    src.strVMName = "vm1";
    src.strField16 = "sixteen";
    src.strField17 = "seventeen";
    src.strHostBuild = "123456";
    SVMDiskController controller;
    controller.strControllerName = "scsi0";
    controller.llBridgeValue = 77;
    controller.strScsiType = "pvscsi";
    src.vecDiskControllers.push_back(controller);
    src.nField67 = 5;
    src.nField96 = 96;
    src.strField128 = "a";
    src.strField129 = "b";
    src.strField130 = "c";
    src.nSnapQuiesceMode = -1;
    src.llReservedTail[0] = 0x1111;
    src.llReservedTail[1] = 0x2222;
    src.vecDisks.push_back(MakeDisk("[ds] vm/vm.vmdk", ""));
    src.fileLayout.vecFiles.resize(1);
    src.fileLayout.vecFiles[0].mapAttributes["k"] = "v";

    // An ASSERT inside the lambda leaves just the lambda, so the test goes on with the next copy
    // after a failure. The lambda has to return void for ASSERT to compile.
    auto check = [&](const SVMInfo& copy) {
        EXPECT_EQ("sixteen", copy.strField16);
        EXPECT_EQ("seventeen", copy.strField17);
        EXPECT_EQ("123456", copy.strHostBuild);
        ASSERT_EQ(1u, copy.vecDiskControllers.size());
        EXPECT_EQ("scsi0", copy.vecDiskControllers[0].strControllerName);
        EXPECT_EQ(77u, copy.vecDiskControllers[0].llBridgeValue);
        EXPECT_EQ("pvscsi", copy.vecDiskControllers[0].strScsiType);
        EXPECT_EQ(5, copy.nField67);
        EXPECT_EQ(96u, copy.nField96);
        EXPECT_EQ("a", copy.strField128);
        EXPECT_EQ("b", copy.strField129);
        EXPECT_EQ("c", copy.strField130);
        // Values the bridge or the snapshot step set survive a copy.
        EXPECT_EQ(-1, copy.nSnapQuiesceMode);
        EXPECT_EQ(0x1111u, copy.llReservedTail[0]);
        EXPECT_EQ(0x2222u, copy.llReservedTail[1]);
        // The copy is const, so operator[] of the map is not available; at() throws on a missing
        // key and so fails the test.
        EXPECT_EQ("v", copy.fileLayout.vecFiles.at(0).mapAttributes.at("k"));
    };

    SVMInfo constructed(src);
    check(constructed);
    // Declared first and assigned afterwards on purpose: SVMInfo assigned = src would run the copy
    // constructor a second time and leave the assignment operator untested.
    SVMInfo assigned;
    assigned = src;
    check(assigned);

    // Independent of the source.
    assigned.vecDisks[0].strFileName = "changed";
    assigned.fileLayout.vecFiles[0].mapAttributes["k"] = "w";
    // The changes above went two levels deep, into a vector element and into a map inside a vector
    // element. The source must still hold its old values in both places.
    EXPECT_EQ("[ds] vm/vm.vmdk", src.vecDisks[0].strFileName);
    EXPECT_EQ("v", src.fileLayout.vecFiles[0].mapAttributes["k"]);

    // Runs the full check again, because lists and maps are the members that an unguarded
    // self-assignment would empty first.
    SelfAssign(src);
    check(src);
    EXPECT_EQ("vm1", src.strVMName);
}

TEST(VMInfoStructsCopy, DiskKeepsCarriedMembersAndTail) {
    SDisk src = MakeDisk("[ds] a.vmdk", "");
    src.strField61 = "61";
    src.strField62 = "62";
    src.strField80 = "80";
    src.strField81 = "81";
    src.strField82 = "82";
    src.llReservedTail[1] = 9;
    src.vecChildDisks.resize(2);
    src.vecChildDisks[1].strFileName = "child";

    // Pass 0 copy-constructs a disk and moves it into copy, pass 1 uses plain assignment. Both
    // must deliver the same members.
    for (int byAssignment = 0; byAssignment < 2; ++byAssignment) {
        SDisk copy;
        if (byAssignment) {
            copy = src;
        } else {
            SDisk constructed(src);
            // This uses a move assignment if the type has one and falls back to copying otherwise,
            // so the checks hold either way. The moved-from object is not read again.
            copy = std::move(constructed);
        }
        EXPECT_EQ("61", copy.strField61);
        EXPECT_EQ("62", copy.strField62);
        EXPECT_EQ("80", copy.strField80);
        EXPECT_EQ("81", copy.strField81);
        EXPECT_EQ("82", copy.strField82);
        EXPECT_EQ(9u, copy.llReservedTail[1]);
        ASSERT_EQ(2u, copy.vecChildDisks.size());
        EXPECT_EQ("child", copy.vecChildDisks[1].strFileName);
    }
    SelfAssign(src);
    EXPECT_EQ("82", src.strField82);
    EXPECT_EQ(2u, src.vecChildDisks.size());
}

// Copies a tree three levels deep and checks that the key pairs arrive at each level, not just at
// the root.
TEST(VMInfoStructsCopy, SnapshotTreeKeepsKeyPairsAtEveryLevel) {
    SKeyPairInfo pair;
    pair.strFirst = "key";
    pair.strSecond = "value";
    SSnapshot grandChild;
    grandChild.strName = "grandchild";
    grandChild.vecKeyPairs.push_back(pair);
    SSnapshot child;
    child.strName = "child";
    child.vecKeyPairs.push_back(pair);
    // push_back stores a copy, so the tree has to be built from the leaf upwards. A grandchild
    // added to child after child went into root would be missing from root.
    child.vecChildren.push_back(grandChild);
    SSnapshot root;
    root.strName = "root";
    root.vecKeyPairs.push_back(pair);
    root.vecChildren.push_back(child);

    SSnapshot copy(root);
    SSnapshot assigned;
    assigned = root;
    // The loop goes over pointers, since listing the objects themselves would copy both trees once
    // more and test those copies instead.
    for (const SSnapshot* tree : {&copy, &assigned}) {
        ASSERT_EQ(1u, tree->vecKeyPairs.size());
        const SSnapshot& c = tree->vecChildren.at(0);
        ASSERT_EQ(1u, c.vecKeyPairs.size());
        EXPECT_EQ("value", c.vecKeyPairs[0].strSecond);
        const SSnapshot& g = c.vecChildren.at(0);
        EXPECT_EQ("grandchild", g.strName);
        ASSERT_EQ(1u, g.vecKeyPairs.size());
        EXPECT_EQ("key", g.vecKeyPairs[0].strFirst);
    }
    // Clears the pairs at the deepest level of one copy; the root's own grandchild must keep its
    // single pair.
    copy.vecChildren[0].vecChildren[0].vecKeyPairs.clear();
    EXPECT_EQ(1u, root.vecChildren[0].vecChildren[0].vecKeyPairs.size());
}

TEST(VMInfoStructsCopy, HostAndDatastoreKeepCarriedMembers) {
    SHostInfo host;
    host.strField14 = "14";
    host.strField41 = "41";
    host.strField42 = "42";
    host.strField43 = "43";
    host.llReservedTail[0] = 3;
    host.vecDatastores.resize(1);
    host.vecDatastores[0].strField20 = "20";
    host.vecDatastores[0].strField21 = "21";
    host.vecDatastores[0].strField22 = "22";
    // Sets the second tail word here and the first one in the host, so between them both positions
    // are covered.
    host.vecDatastores[0].llReservedTail[1] = 4;

    SHostInfo constructed(host);
    SHostInfo assigned;
    assigned = host;
    for (const SHostInfo* h : {&constructed, &assigned}) {
        EXPECT_EQ("14", h->strField14);
        EXPECT_EQ("41", h->strField41);
        EXPECT_EQ("42", h->strField42);
        EXPECT_EQ("43", h->strField43);
        EXPECT_EQ(3u, h->llReservedTail[0]);
        const SDatastoreInfo& ds = h->vecDatastores.at(0);
        EXPECT_EQ("20", ds.strField20);
        EXPECT_EQ("21", ds.strField21);
        EXPECT_EQ("22", ds.strField22);
        EXPECT_EQ(4u, ds.llReservedTail[1]);
    }
    // A cluster's tail is a single number, not an array. Its host is copied twice, once into the
    // cluster and once with it, and must still carry strField43.
    SClusterInfo cluster;
    cluster.llReservedTail = 8;
    cluster.vecHosts.push_back(host);
    SClusterInfo clusterCopy(cluster);
    EXPECT_EQ(8u, clusterCopy.llReservedTail);
    EXPECT_EQ("43", clusterCopy.vecHosts.at(0).strField43);
}

// Changes the copy in a nested record, a vector and a map, and then reads the source. A pointer or
// buffer shared between the two contexts would let one of the changes through.
TEST(VMInfoStructsCopy, MountContextCopyIsIndependent) {
    MountCtx src;
    src.m_vmInfo.strVMName = "vm";
    SFailure failure;
    failure.strItem = "disk1";
    src.m_vecFailures.push_back(failure);
    SDiskFilter filter;
    filter.nType = 5;
    filter.strValue = "Hard disk 1";
    src.m_vecDiskFilters.push_back(filter);
    src.m_hostCredentials.strPassword = "pw";
    src.m_mapVMInfo["a"].strVMGuid = "g";

    MountCtx copy(src);
    copy.m_vmInfo.strVMName = "other";
    copy.m_vecFailures[0].strItem = "disk2";
    // Growing the copy's list must leave the source with one failure.
    copy.m_vecFailures.push_back(failure);
    copy.m_vecDiskFilters[0].strValue = "changed";
    copy.m_mapVMInfo["a"].strVMGuid = "h";

    EXPECT_EQ("vm", src.m_vmInfo.strVMName);
    ASSERT_EQ(1u, src.m_vecFailures.size());
    EXPECT_EQ("disk1", src.m_vecFailures[0].strItem);
    EXPECT_EQ("Hard disk 1", src.m_vecDiskFilters[0].strValue);
    EXPECT_EQ("g", src.m_mapVMInfo["a"].strVMGuid);
    // A copied context carries the password too, so code that wipes credentials has to deal with
    // each copy separately.
    EXPECT_EQ("pw", copy.m_hostCredentials.strPassword);
}

TEST(VMInfoStructsCopy, SmallRecordsSurviveSelfAssignment) {
    SHostCredentials cred;
    cred.strHost = "vc";
    cred.strPassword = "secret";
    cred.nKind = 4;
    SelfAssign(cred);
    EXPECT_EQ("secret", cred.strPassword);
    EXPECT_EQ(4u, cred.nKind);

    SVolSnap vol;
    vol.strVolumeName = "ds1";
    vol.vecVMs.resize(2);
    vol.datastore.strName = "ds1";
    SelfAssign(vol);
    EXPECT_EQ(2u, vol.vecVMs.size());
    EXPECT_EQ("ds1", vol.datastore.strName);

    SVMCentricContext centric;
    centric.strKey = "k";
    centric.vmInfo.strVMGuid = "g";
    SelfAssign(centric);
    EXPECT_EQ("g", centric.vmInfo.strVMGuid);

    SVMwareSnapMountInfo mount;
    mount.mapSourceToMountedLun["src"] = "dst";
    // Goes through assignment first and then self-assignment, so the map has to survive both.
    SVMwareSnapMountInfo mountCopy;
    mountCopy = mount;
    SelfAssign(mountCopy);
    EXPECT_EQ("dst", mountCopy.mapSourceToMountedLun.at("src"));

    SVMOwnerInfo owner;
    owner.strOwner = "o";
    owner.bField3 = true;
    // After the move the state of owner is unspecified, so the checks read moved alone.
    SVMOwnerInfo moved(std::move(owner));
    EXPECT_EQ("o", moved.strOwner);
    EXPECT_TRUE(moved.bField3);
}

// The network rules are keyed without regard to case, and a copied context has to keep that
// behaviour. The entry "VM Network" is found as "vm network" in the original and as "VM NETWORK"
// in the copy, where at() would throw if the lookup became case-sensitive.
TEST(VMInfoStructsCopy, RestoreNetworkRulesIgnoreCase) {
    RestoreCtx ctx;
    ctx.m_mapNetworkRules["VM Network"] = "dest";
    EXPECT_EQ(1u, ctx.m_mapNetworkRules.count("vm network"));
    RestoreCtx copy(ctx);
    EXPECT_EQ("dest", copy.m_mapNetworkRules.at("VM NETWORK"));
}

// Flows report results through the context they were handed as a constant.
TEST(VMInfoStructsCopy, OutputMembersAreWritableThroughConstContexts) {
    MountCtx mount;
    const MountCtx& m = mount;
    m.m_nMountMethod = 2;
    m.m_strCentricVMGuid = "g";
    m.m_strCentricVMName = "n";
    m.m_vmInfo.strVMName = "vm";
    m.m_vecFailures.emplace_back();
    m.m_bQuiesceFailed = true;
    m.m_bDisksSkipped = true;
    // Adds to the default of 0, which is why the expected count below is exactly 1.
    m.m_nSkippedDiskCount += 1;
    m.m_bVMotionDisabled = true;
    m.m_bSkippedNotWindows = true;
    m.m_nSnapClientError = 60214;
    m.m_strSnapClientError = "reserved";
    EXPECT_EQ(2u, mount.m_nMountMethod);
    EXPECT_EQ(1u, mount.m_nSkippedDiskCount);

    RestoreCtx restore;
    const RestoreCtx& r = restore;
    r.m_strOldBiosUuid = "a";
    r.m_strOldInstanceUuid = "b";
    r.m_strNewBiosUuid = "c";
    r.m_strNewInstanceUuid = "d";
    r.m_strExistingVMGuid = "e";
    r.m_strNewVMGuid = "e";
    r.m_bKeepNewGuid = true;
    r.m_bDestVMExists = true;
    r.m_bDestVMDeleted = true;
    r.m_bCBTRestore = true;
    r.m_bCBTRestoreRunning = true;
    r.m_nDestCheckStatus = 7;
    r.m_vecFailures.emplace_back();
    EXPECT_EQ("e", restore.m_strNewVMGuid);
    EXPECT_EQ(7u, restore.m_nDestCheckStatus);
}

// ---------------------------------------------------------------------------
// Record operations.

TEST(VMInfoStructsOps, IsEqualGUIDIgnoresCase) {
    SVMInfo a;
    a.strVMGuid = "5021a3b4-c5d6-47e8-9f00-aabbccddeeff";
    SVMInfo b;
    b.strVMGuid = "5021A3B4-C5D6-47E8-9F00-AABBCCDDEEFF";
    EXPECT_TRUE(a.IsEqualGUID(b));
    EXPECT_TRUE(a.IsEqualGUID(std::string("5021A3B4-c5d6-47e8-9f00-AABBCCDDEEFF")));
    // Differs from the stored GUID in its last digit alone; the next check passes just the first
    // group. The comparison must cover the whole string and not stop at a common prefix.
    EXPECT_FALSE(a.IsEqualGUID(std::string("5021a3b4-c5d6-47e8-9f00-aabbccddeef0")));
    EXPECT_FALSE(a.IsEqualGUID(std::string("5021a3b4")));
    // Two records without a GUID count as equal, so a caller that matches machines by GUID has to
    // rule out empty values first.
    EXPECT_TRUE(SVMInfo().IsEqualGUID(SVMInfo()));
}

// Follows the members that InitFromDisk copies from a disk into a child record, several of them
// under another number: bField36 becomes bField16, llField37 becomes llField17, nField40 becomes
// nField18 and bField67 becomes bField24.
TEST(VMInfoStructsOps, InitFromDiskTakesTheTabledMembers) {
    SChildDisk fromDefault;
    // Starting from a default disk must give the child the same values as its own constructor.
    fromDefault.InitFromDisk(SDisk());
    EXPECT_EQ(512u, fromDefault.nSectorSize);
    EXPECT_EQ(1u, fromDefault.nBackingKind);
    EXPECT_EQ(-1, fromDefault.llField17);

    SDisk disk = MakeDisk("[ds] vm/vm-000001.vmdk", "[ds] vm/vm.vmdk");
    disk.eDiskType = VwDiskTypeVmfsSparse;
    disk.llMaxSize = 100;
    disk.llCurrSize = 50;
    disk.strDiskGuid = "guid";
    disk.strIndexName = "idx";
    disk.strDisplayName = "Hard disk 1";
    disk.strBackupFileName = "vm.vmdk";
    disk.nBackingKind = 3;
    disk.strBusType = "scsi";
    disk.nBusNumber = 1;
    disk.nUnitNumber = 2;
    disk.bSnapped = true;
    disk.bField36 = false;
    disk.llField37 = 37;
    disk.nField40 = 40;
    disk.strChangeId = "52 aa/1";
    disk.nSectorSize = 4096;
    disk.llFlags = SDISK_BACKUP_FLAG_HIDDEN;
    disk.bField67 = true;
    disk.tDiskTime = 1234;  // not taken over

    SChildDisk child;
    // This member has no source in the disk. InitFromDisk leaves it alone and does not reset the
    // record first, so a reused child keeps old values in such members.
    child.strField20 = "kept";
    child.InitFromDisk(disk);
    EXPECT_EQ(disk.strFileName, child.strFileName);
    EXPECT_EQ(VwDiskTypeVmfsSparse, child.eDiskType);
    EXPECT_EQ(100u, child.llMaxSize);
    EXPECT_EQ(50u, child.llCurrSize);
    // The child's time stays 0 although the disk has 1234.
    EXPECT_EQ(0, child.tField5);
    EXPECT_EQ("guid", child.strDiskGuid);
    EXPECT_EQ("[ds] vm/vm.vmdk", child.strParentPath);
    EXPECT_EQ("idx", child.strIndexName);
    EXPECT_EQ("Hard disk 1", child.strDisplayName);
    EXPECT_EQ("vm.vmdk", child.strBackupFileName);
    EXPECT_EQ(3u, child.nBackingKind);
    EXPECT_EQ("scsi", child.strBusType);
    EXPECT_EQ(1u, child.nBusNumber);
    EXPECT_EQ(2u, child.nUnitNumber);
    EXPECT_TRUE(child.bSnapped);
    EXPECT_FALSE(child.bField16);
    EXPECT_EQ(37, child.llField17);
    EXPECT_EQ(40u, child.nField18);
    EXPECT_EQ("52 aa/1", child.strChangeId);
    EXPECT_EQ(4096u, child.nSectorSize);
    EXPECT_EQ(SDISK_BACKUP_FLAG_HIDDEN, child.llFlags);
    EXPECT_TRUE(child.bField24);
    EXPECT_EQ("kept", child.strField20);
}

// A disk is accepted, with result 1, when its parent path names the base or a child already in the
// list, ignoring case; otherwise the result is 0 and the list stays as it is. Here an empty parent
// is refused, -000001 hangs on the base, -000002 on -000001, and -000009 is refused because
// -000008 is unknown. Disks that arrive before their parent are therefore not linked.
TEST(VMInfoStructsOps, AddToChildListBuildsTheChain) {
    SDisk base = MakeDisk("[ds] vm/vm.vmdk", "");
    EXPECT_EQ(0, base.AddToChildList(MakeDisk("[ds] vm/x.vmdk", "")));
    EXPECT_EQ(1, base.AddToChildList(MakeDisk("[ds] vm/vm-000001.vmdk", "[DS] VM/VM.VMDK")));
    EXPECT_EQ(1, base.AddToChildList(MakeDisk("[ds] vm/vm-000002.vmdk", "[ds] vm/VM-000001.vmdk")));
    EXPECT_EQ(0, base.AddToChildList(MakeDisk("[ds] vm/vm-000009.vmdk", "[ds] vm/vm-000008.vmdk")));
    ASSERT_EQ(2u, base.vecChildDisks.size());
    EXPECT_EQ("[ds] vm/vm-000001.vmdk", base.vecChildDisks[0].strFileName);
    EXPECT_EQ("[ds] vm/vm-000002.vmdk", base.vecChildDisks[1].strFileName);
}

// Two disks share a GUID that differs in case alone. An exact comparison would find the second one
// for "guid-1"; the expected answer is the first, which proves both that case is ignored and that
// the earliest match wins.
TEST(VMInfoStructsOps, ListLookupsIgnoreCase) {
    std::vector<SDisk> disks = {MakeDisk("[ds] a.vmdk", ""), MakeDisk("[ds] b.vmdk", "")};
    disks[0].strDiskGuid = "GUID-1";
    disks[0].strDisplayName = "first";
    disks[1].strDiskGuid = "guid-1";
    disks[1].strDisplayName = "second";
    EXPECT_EQ(1, SDisk::IsDiskPresentInList(disks, "[DS] B.VMDK"));
    EXPECT_EQ(0, SDisk::IsDiskPresentInList(disks, "[ds] c.vmdk"));
    EXPECT_EQ(0, SDisk::IsDiskPresentInList({}, "[ds] a.vmdk"));

    SDisk out;
    EXPECT_EQ(1, SDisk::FindDiskByGuid(disks, "guid-1", out));
    EXPECT_EQ("first", out.strDisplayName);
    // A failed lookup must not write to the output record, so the caller has to look at the return
    // value before using it.
    out.strDisplayName = "untouched";
    EXPECT_EQ(0, SDisk::FindDiskByGuid(disks, "guid-2", out));
    EXPECT_EQ("untouched", out.strDisplayName);

    std::vector<SVMFile> files(2);
    files[0].strFileName = "[ds] vm/vm.vmx";
    files[1].strFileName = "[ds] vm/vmware.log";
    EXPECT_EQ(1, SVMFile::IsFilePresentInList(files, "[ds] VM/VMware.LOG"));
    EXPECT_EQ(0, SVMFile::IsFilePresentInList(files, "[ds] vm/vm.nvram"));
}

// Forbidden characters are replaced one for one by an underscore, so the length does not change:
// a:\b?c becomes a__b_c. A name made of nothing but dots has its dots replaced as well, because
// "." and ".." mean directories. Dots next to other characters stay.
TEST(VMInfoStructsOps, FixIndexNameMakesSafeFileNames) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a:\\b?c", "a__b_c"},
        {"scsi0-1-disk.vmdk", "scsi0-1-disk.vmdk"},
        {"", ""},
        {"/<>*\"|\n\r", "________"},
        {"Mixed Case", "Mixed Case"},
        {".", "_"},
        {"..", "__"},
        {"...", "___"},
        {"../..", ".._.."},  // no separator is left
        {".hidden", ".hidden"},
        {"a..b", "a..b"},
    };
    for (const Case& c : cases) {
        // FixIndexName edits its argument in place, so it works on a copy and the message can
        // still show the input.
        std::string text = c.in;
        SDisk::FixIndexName(text);
        EXPECT_EQ(c.out, text) << "input [" << c.in << "]";
    }

    SDisk disk;
    disk.strIndexName = "scsi0:1";
    disk.strIndexName2 = "..";
    // The overload without arguments cleans both index names of the disk.
    disk.FixIndexName();
    EXPECT_EQ("scsi0_1", disk.strIndexName);
    EXPECT_EQ("__", disk.strIndexName2);
}

// Picks the accessible datastore with the most free space that was not discovered through the SAN;
// on a tie the earlier entry wins. The result points into the caller's vector, so it becomes
// invalid when that vector reallocates.
TEST(VMInfoStructsOps, FindDatastoreByFreeSpace) {
    std::vector<SDatastoreInfo> list(3);
    list[0].llFreeSpace = 10;
    list[1].llFreeSpace = 30;
    list[1].strName = "second";
    list[2].llFreeSpace = 30;
    EXPECT_EQ(&list[1], SDatastoreInfo::FindDatastoreByFreeSpace(list));

    // The entries are ruled out one after the other: first the 30 at index 1, then the 30 at index
    // 2, until the 10 at index 0 is left.
    list[1].bSanDiscovered = true;
    EXPECT_EQ(&list[2], SDatastoreInfo::FindDatastoreByFreeSpace(list));
    list[2].bAccessible = false;
    EXPECT_EQ(&list[0], SDatastoreInfo::FindDatastoreByFreeSpace(list));

    std::vector<SDatastoreInfo> empty;
    EXPECT_EQ(nullptr, SDatastoreInfo::FindDatastoreByFreeSpace(empty));
    // Free space of zero does not qualify, so a non-empty list can still give a null pointer.
    std::vector<SDatastoreInfo> full(2);
    EXPECT_EQ(nullptr, SDatastoreInfo::FindDatastoreByFreeSpace(full));
    // As an unsigned number this would be the largest value in the list. The search must treat it
    // as negative and reject it.
    full[1].llFreeSpace = static_cast<UINT64>(-5);  // negative as a signed value
    EXPECT_EQ(nullptr, SDatastoreInfo::FindDatastoreByFreeSpace(full));
}

TEST(VMInfoStructsOps, FindDatastoreByName) {
    std::vector<SDatastoreInfo> list(2);
    list[0].strName = "datastore1";
    list[1].strName = "Datastore2";
    EXPECT_EQ(&list[1], SDatastoreInfo::FindDatastoreByName("DATASTORE2", list));
    // The whole name has to match; a common beginning is not enough.
    EXPECT_EQ(nullptr, SDatastoreInfo::FindDatastoreByName("datastore", list));
    std::vector<SDatastoreInfo> empty;
    EXPECT_EQ(nullptr, SDatastoreInfo::FindDatastoreByName("datastore1", empty));
}

TEST(VMInfoStructsOps, InventoryTypeNames) {
    EXPECT_STREQ("VM", SInventoryInfo::GetInventoryObjectTypeName(INVENTORY_TYPE_VM));
    EXPECT_STREQ("Unknown", SInventoryInfo::GetInventoryObjectTypeName(INVENTORY_TYPE_UNKNOWN));
    EXPECT_STREQ("Project", SInventoryInfo::GetInventoryObjectTypeName(INVENTORY_TYPE_PROJECT));
    EXPECT_STREQ("DataCenterFolder", SInventoryInfo::GetInventoryObjectTypeName(INVENTORY_TYPE_DATACENTER_FOLDER));
    // Values outside the known types, above or below, must give a printable name and must not be
    // used as an index into a table.
    EXPECT_STREQ("Unknown", SInventoryInfo::GetInventoryObjectTypeName(static_cast<EInventoryType>(32)));
    EXPECT_STREQ("Unknown", SInventoryInfo::GetInventoryObjectTypeName(static_cast<EInventoryType>(-1)));
}

// Checks how discovery records become tree nodes. The functions for a single datacenter or project
// also attach the levels below it, while the list forms for datacenters and projects give nodes
// without children. The list form for clusters does attach the hosts.
TEST(VMInfoStructsOps, InventoryTreesFromDiscoveryRecords) {
    SHostInfo h1;
    h1.strHostName = "esx1";
    h1.strHostId = "host-1";
    SHostInfo h2 = h1;
    h2.strHostName = "esx2";
    h2.strHostId = "host-2";

    SDataCenterInfo dc;
    dc.strName = "DC";
    dc.strDatacenterId = "datacenter-1";
    dc.vecHosts = {h1};
    SInventoryInfo dcNode;
    SInventoryInfo::FillInventoryInfoFromDatacenterInfo(dcNode, dc);
    EXPECT_EQ(INVENTORY_TYPE_DATACENTER, dcNode.eType);
    EXPECT_EQ("datacenter-1", dcNode.strId);
    // With one child the type of that child is reported.
    EXPECT_EQ(INVENTORY_TYPE_HOST, dcNode.GetLastChildType());
    EXPECT_EQ("esx1", dcNode.FindLastChild()->strName);

    dc.vecHosts.push_back(h2);
    SInventoryInfo dcNode2;
    SInventoryInfo::FillInventoryInfoFromDatacenterInfo(dcNode2, dc);
    // With two children the last type is no longer unique and comes back as unknown, while
    // FindLastChild still returns the first child. A null check on the node is therefore no
    // substitute for checking the type.
    EXPECT_EQ(INVENTORY_TYPE_UNKNOWN, dcNode2.GetLastChildType());
    EXPECT_EQ("esx1", dcNode2.FindLastChild()->strName);

    SInventoryInfo leaf;
    leaf.eType = INVENTORY_TYPE_DATASTORE;
    // A node without children is its own last child.
    EXPECT_EQ(INVENTORY_TYPE_DATASTORE, leaf.GetLastChildType());
    EXPECT_EQ(&leaf, leaf.FindLastChild());

    // List forms append after what is there; datacenters come without hosts.
    std::vector<SInventoryInfo> out(1);
    SInventoryInfo::FillInventoryInfoListFromDatacenterInfoList(out, {dc});
    ASSERT_EQ(2u, out.size());
    EXPECT_TRUE(out[1].vecChildren.empty());

    SClusterInfo cluster;
    cluster.strName = "C1";
    cluster.strClusterId = "domain-c1";
    cluster.vecHosts = {h1, h2};
    std::vector<SInventoryInfo> clusters;
    SInventoryInfo::FillInventoryInfoListFromClusterInfoList(clusters, {cluster});
    ASSERT_EQ(1u, clusters.size());
    EXPECT_EQ(INVENTORY_TYPE_CLUSTER, clusters[0].eType);
    ASSERT_EQ(2u, clusters[0].vecChildren.size());
    EXPECT_EQ("host-2", clusters[0].vecChildren[1].strId);

    SProjectInfo project;
    project.strName = "P";
    project.strProjectId = "p-1";
    project.vecDatacenters = {dc, dc};
    SInventoryInfo projectNode;
    projectNode.vecChildren.resize(1);  // children already present are kept
    SInventoryInfo::FillInventoryInfoFromProjectInfo(projectNode, project);
    EXPECT_EQ(INVENTORY_TYPE_PROJECT, projectNode.eType);
    // One child was there before and the project adds two datacenters, 1 + 2 = 3. Index 2 is the
    // second datacenter, which brings its two hosts with it.
    ASSERT_EQ(3u, projectNode.vecChildren.size());
    EXPECT_EQ(2u, projectNode.vecChildren[2].vecChildren.size());

    std::vector<SInventoryInfo> various;
    SVAppInfo vapp;
    vapp.strName = "app";
    vapp.strVAppId = "vapp-1";
    SDatastoreInfo ds;
    ds.strName = "ds";
    ds.strUuid = "uuid-1";
    SProtectionGroupInfo group;
    group.strName = "pg";
    SInventoryInfo::FillInventoryInfoListFromHostInfoList(various, {h1});
    SInventoryInfo::FillInventoryInfoListFromVAppInfoList(various, {vapp});
    SInventoryInfo::FillInventoryInfoListFromDatastoreInfoList(various, {ds});
    SInventoryInfo::FillInventoryInfoListFromProtectionGroupInfoList(various, {group});
    SInventoryInfo::FillInventoryInfoListFromProjectInfoList(various, {project});
    ASSERT_EQ(5u, various.size());
    // The two arrays follow the order of the five calls above. The id comes from a different
    // member for each record type: a datastore uses its UUID, and the protection group, which was
    // given just a name, uses that name.
    const EInventoryType kinds[] = {INVENTORY_TYPE_HOST, INVENTORY_TYPE_VAPP, INVENTORY_TYPE_DATASTORE,
                                    INVENTORY_TYPE_PROTECTION_DOMAIN, INVENTORY_TYPE_PROJECT};
    const char* ids[] = {"host-1", "vapp-1", "uuid-1", "pg", "p-1"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(kinds[i], various[i].eType) << i;
        EXPECT_EQ(ids[i], various[i].strId) << i;
    }
    EXPECT_TRUE(various[4].vecChildren.empty());
}

// A power state of 1 sets the powered-on flag and bTemplate adds a second bit. The first machine
// has both and gets 3, the second has state 2 and gets 0, the third has the powered-on flag alone.
TEST(VMInfoStructsOps, VMNodesCarryPowerAndTemplateFlags) {
    std::vector<SVMInfo> vms(3);
    vms[0].strVMName = "tmpl";
    vms[0].strVMGuid = "g0";
    vms[0].nPowerState = 1;
    vms[0].bTemplate = true;
    vms[1].nPowerState = 2;
    vms[2].nPowerState = 1;
    std::vector<SInventoryInfo> out;
    SInventoryInfo::FillInventoryInfoListFromVMInfoList(out, vms);
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ(INVENTORY_TYPE_VM, out[0].eType);
    EXPECT_EQ("tmpl", out[0].strName);
    EXPECT_EQ("g0", out[0].strId);
    EXPECT_EQ(3u, out[0].nFlags);
    EXPECT_EQ(0u, out[1].nFlags);
    EXPECT_EQ(INVENTORY_INFO_FLAG_POWERED_ON, out[2].nFlags);
}

// ---------------------------------------------------------------------------
// Conversions.

TEST(VMInfoStructsConversions, BasicInfoBecomesAVMRecord) {
    SVMBasicInfo basic;
    basic.strVMName = "vm";
    basic.strVMGuid = "guid";
    basic.strHostName = "esx";
    basic.strField10 = "ten";
    basic.nClientId = 12;
    basic.bField14 = true;
    basic.strField15 = "fifteen";
    basic.strField16 = "sixteen";
    basic.strHardwareVersion = "vmx-13";
    basic.nAppId = 19;
    basic.strBackupsetGuid = "bs";
    basic.strContentGroupGuid = "cg";
    basic.nJobId = 22;
    basic.vecDisks = {MakeDisk("[ds] a.vmdk", ""), MakeDisk("[ds] b.vmdk", "")};
    basic.vecFiles = {"[ds] vm.vmx", "[ds] vm.vmsd", "[ds] vm.nvram"};

    // The plain initialization needs an implicit conversion; making that conversion explicit would
    // break this line and callers written the same way.
    const SVMInfo vm = basic;
    EXPECT_EQ("vm", vm.strVMName);
    EXPECT_EQ("guid", vm.strVMGuid);
    EXPECT_EQ("esx", vm.strHostName);
    EXPECT_EQ("ten", vm.strField36);
    EXPECT_EQ(12u, vm.nClientId);
    EXPECT_TRUE(vm.bField97);
    EXPECT_EQ("fifteen", vm.strMetadataField24);
    EXPECT_EQ("sixteen", vm.strField108);
    EXPECT_EQ("vmx-13", vm.strHardwareVersion);
    EXPECT_EQ(19u, vm.nAppId);
    EXPECT_EQ("bs", vm.strBackupsetGuid);
    EXPECT_EQ("cg", vm.strContentGroupGuid);
    EXPECT_EQ(22u, vm.nJobId);
    ASSERT_EQ(2u, vm.vecDisks.size());
    EXPECT_EQ("[ds] b.vmdk", vm.vecDisks[1].strFileName);
    ASSERT_EQ(3u, vm.fileLayout.vecFiles.size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(basic.vecFiles[i], vm.fileLayout.vecFiles[i].strFileName);
        // The file type is 1 for each path, whatever its extension.
        EXPECT_EQ(1, vm.fileLayout.vecFiles[i].nFileType);
    }
    // Everything else keeps its default.
    EXPECT_EQ(99u, vm.nToolsRunningState);
    EXPECT_EQ(-1, vm.llMemorySizeMB);
    // The disks go into the machine's own list and not into the layout's. The .vmx path is stored
    // as a file but not taken over as the configuration path.
    EXPECT_TRUE(vm.fileLayout.vecDisks.empty());
    EXPECT_TRUE(vm.strConfigFilePath.empty());
    EXPECT_EQ("Any", vm.guestOSInfo.strGuestOSType);
    // The basic record is unchanged.
    EXPECT_EQ(2u, basic.vecDisks.size());
}

// Turns byte extents into a half-open range of 512-byte sectors: the start is rounded down, the
// end up. 4096 + 1025 = 5121 bytes reaches one byte into sector 10, so the range is 8 to 11. 511 +
// 2 = 513 touches sectors 0 and 1, so its end is 2. In the two cases of zero length the end equals
// the start.
TEST(VMInfoStructsConversions, ExtentsToSectorsKeepEveryChangedByte) {
    struct Case {
        UINT64 start, length, first, end;
    };
    const Case cases[] = {
        {4096, 1024, 8, 10},
        {4096, 1000, 8, 10},  // partial last sector counts whole
        {4096, 1025, 8, 11},
        {100, 10, 0, 1},
        {511, 2, 0, 2},
        {512, 0, 1, 1},
        {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SDiskChangeExtent e;
        e.llStart = c.start;
        e.llLength = c.length;
        EXPECT_EQ(c.first, e.GetStartSector()) << c.start << "+" << c.length;
        EXPECT_EQ(c.end, e.GetEndSector()) << c.start << "+" << c.length;
    }
    // start + length beyond 64 bits does not wrap around.
    SDiskChangeExtent huge;
    // The start is 2^64 - 101, so the true end is 2^64 + 99, which rounds up to sector 2^55 + 1. A
    // wrapped sum of 99 would give end sector 1, far below the start.
    huge.llStart = ULLONG_MAX - 100;
    huge.llLength = 200;
    EXPECT_EQ((ULLONG_MAX / 512) + 2, huge.GetEndSector());  // 2^55 + 1
    EXPECT_GT(huge.GetEndSector(), huge.GetStartSector());
}

// The offset inside the extent is added to the physical start: 4196 - 4096 = 100 and 8192 + 100 =
// 8292. The extent covers 4096 up to but not including 4096 + 1024 = 5120, so 4095 and 5120 both
// fail.
TEST(VMInfoStructsConversions, BlockMapOffsets) {
    SDiskBlockMapExtentInfo e;
    e.llLogicalStart = 4096;
    e.llPhysicalStart = 8192;
    e.llLength = 1024;
    UINT64 physical = 0;
    EXPECT_TRUE(e.MapLogicalOffset(4196, physical));
    EXPECT_EQ(8292u, physical);
    EXPECT_FALSE(e.MapLogicalOffset(4095, physical));
    EXPECT_FALSE(e.MapLogicalOffset(5120, physical));
    // A physical start of 0 means that there is no mapping, even for an offset inside the extent.
    // The output then keeps its old value, which the 1 set below makes visible.
    e.llPhysicalStart = 0;
    physical = 1;
    EXPECT_FALSE(e.MapLogicalOffset(4196, physical));
    EXPECT_EQ(1u, physical);
}
