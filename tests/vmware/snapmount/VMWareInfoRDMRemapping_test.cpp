// Raw device mappings of a machine registered from a mounted array snapshot
// are pointed at the clone LUNs of the array; descriptor edits leave a
// descriptor they cannot edit as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "platform/base/ZxEnv.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/snapmount/ScopedSnapMountMaps.h"
#include "vmware/VMWareInfo.h"
#include "vmware/config/VMXFile.h"

using namespace VSphereSim;
namespace fs = std::filesystem;

namespace {
const char kPhysicalLun[] = "naa.600a0001";
const char kVirtualLun[] = "naa.600a0002";
const char kUnclonedLun[] = "naa.600a0003";
const char kRegistered[] = "web_QY_BACKUP_12";
// WriteLun puts its marker text at this offset and ReadDisk looks for it there, so the two agree
// only while both use this constant.
const size_t kAt = 8192;

// Holds both targets of the edits: the quoted name after VMFSRDM and the quoted value of
// createType. The expected texts below are made by replacing 15 and 27 characters, the lengths of
// web_1-rdmp.vmdk and vmfsPassthroughRawDeviceMap, so a change to either string here needs the
// matching count changed too.
const char kDescriptor[] =
    "# Disk DescriptorFile\n"
    "version=1\n"
    "CID=fffffffe\n"
    "createType=\"vmfsPassthroughRawDeviceMap\"\n"
    "\n"
    "RW 2048 VMFSRDM \"web_1-rdmp.vmdk\"\n"
    "ddb.adapterType = \"lsilogic\"\n";

// One table drives both edits. The failing rows take away one thing the edit has to find: the
// keyword, the closing quote, any text after the keyword, or the quote directly after the equals
// sign. In that last row a quoted "x" follows later on the line, and it must not be taken for the
// value.
TEST(RDMRemapping, DescriptorEditsReplaceTheQuotedValueOrLeaveTheFileAsItWas) {
    struct Case {
        const char* name;
        std::string content;
        bool extent;  // else the type
        bool result;
        std::string after;  // empty: unchanged
    } cases[] = {
        {"extent", kDescriptor, true, true,
         std::string(kDescriptor).replace(std::string(kDescriptor).find("web_1-rdmp.vmdk"), 15, "web_9-rdm.vmdk")},
        {"type", kDescriptor, false, true,
         std::string(kDescriptor).replace(std::string(kDescriptor).find("vmfsPassthroughRawDeviceMap"), 27,
                                          "vmfsRawDeviceMap")},
        {"no extent keyword", "createType=\"vmfs\"\nRW 2048 VMFS \"web-flat.vmdk\"\n", true, false, ""},
        {"no type keyword", "RW 2048 VMFSRDM \"web_1-rdmp.vmdk\"\n", false, false, ""},
        {"extent without closing quote", "RW 2048 VMFSRDM \"web_1-rdmp.vmdk\n", true, false, ""},
        {"type without closing quote", "createType=\"vmfsPassthroughRawDeviceMap\n", false, false, ""},
        {"keyword at the end", "RW 2048 VMFSRDM", true, false, ""},
        {"type not quoted", "createType=vmfs \"x\"\n", false, false, ""},
    };
    CVMWareInfo info;
    for (const auto& c : cases) {
        ZxTest::TempDir dir;
        const std::string path = dir.Write("web.vmdk", c.content);
        const bool result = c.extent ? info.ModifyVMDKExtentDescription(dir.Path(), "web.vmdk", "web_9-rdm.vmdk")
                                     : info.ChangeRDMTypeFromPhysicalToVirtual(dir.Path(), "web.vmdk");
        EXPECT_EQ(c.result, result) << c.name;
        EXPECT_EQ(c.after.empty() ? c.content : c.after, ZxTest::TempDir::Read(path)) << c.name;
        // The descriptor must be the only entry left in the directory, so a temporary or backup
        // file forgotten beside it fails the case, whether the edit succeeded or was refused.
        EXPECT_EQ(1u, std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator())) << c.name;
    }
    // A missing descriptor is refused, and the attempt must not leave a new file under that name.
    ZxTest::TempDir empty;
    EXPECT_FALSE(info.ModifyVMDKExtentDescription(empty.Path(), "gone.vmdk", "x-rdm.vmdk"));
    EXPECT_FALSE(fs::exists(empty.Path() + "/gone.vmdk"));
}

// A machine with a physical and a virtual mapping of LUNs the array cloned,
// a virtual mapping of a LUN it did not clone and an independent disk,
// registered from a mounted copy of its datastore.
class RDMRemappingTest : public ::testing::Test {
protected:
    // Clears the static state of CVMWareInfo before the object exists, then builds the world and
    // connects to it. The order in which disks are added fixes the unit numbers the tests use: 0
    // is the plain disk, 1 the physical mapping, 2 the virtual one, 3 the uncloned one and 4 the
    // independent disk.
    RDMRemappingTest() {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        CVMWareInfo::ResetUploadSizeCheckForTest();
        WorldBuilder b("vc.remap.test");
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Host("esx1").luns = {kPhysicalLun, kVirtualLun, kUnclonedLun};
        b.Datastore("ds1", "VMFS", 1LL << 40, {"esx1"});
        for (const char* lun : {kPhysicalLun, kVirtualLun, kUnclonedLun}) b.Lun(lun, 1LL << 20);
        SimVM& vm = b.VM("web", "esx1", "ds1");
        b.Disk(vm, 1 << 20);
        b.RdmDisk(vm, kPhysicalLun, true);
        b.RdmDisk(vm, kVirtualLun, false);
        b.RdmDisk(vm, kUnclonedLun, false);
        b.Disk(vm, 1 << 20).bIndependent = true;
        world = b.Build();
        server.reset(new ScopedServer("vc.remap.test", world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function and
        // cannot be used in a constructor. A failed connection is therefore reported, but the test
        // body still runs.
        EXPECT_NE(0, obj->GetBridge()->Connect("vc.remap.test", "admin", "pw"));
        for (const char* lun : {kPhysicalLun, kVirtualLun, kUnclonedLun}) WriteLun(lun, std::string("at-snap ") + lun);
    }
    // The object goes first, while its server is still in place and before the static state is
    // reset, so the next test starts from the same blank state as this one.
    ~RDMRemappingTest() override {
        obj.reset();
        CVMWareInfo::ResetLocalVMIdentityForTest();
        CVMWareInfo::ResetUploadSizeCheckForTest();
    }

    // Overwrites text on a LUN image without losing the rest of it. Opening for both input and
    // output keeps the existing bytes but fails when the file does not exist; only then is it
    // opened for output alone, which creates it. The parent directory has to exist before either
    // open.
    void WriteLun(const std::string& lun, const std::string& text) {
        fs::create_directories(fs::path(world->LunImagePath(lun)).parent_path());
        std::fstream image(world->LunImagePath(lun), std::ios::in | std::ios::out | std::ios::binary);
        if (!image) image.open(world->LunImagePath(lun), std::ios::out | std::ios::binary);
        image.seekp(kAt);
        image << text;
    }
    // Reads through the disk's mapping, so the text returned tells which LUN the disk reaches. The
    // default of 20 bytes fits the markers exactly: 8 for "at-snap " or "later   " and 12 for a
    // name such as naa.600a0001. Shorter text ends at the first zero byte.
    std::string ReadDisk(const std::string& disk, size_t length = 20) {
        std::string buffer(length, '\0');
        EXPECT_TRUE(world->ReadDiskContent(disk, kAt, &buffer[0], length, error)) << error;
        return buffer.substr(0, buffer.find('\0'));
    }
    // What the array does: a clone LUN of the LUN as it is now, on the host.
    std::string CloneLun(const std::string& source) {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        // A copy by value, since the clone is changed and then appended to the same list of LUNs
        // the source comes from.
        SimLun clone = *world->FindLun(source);
        clone.strUuid = world->NewUuid();
        // Keeps the tail of the source's name, so naa.600a0001 gives naa.6c0a0001. The image copy
        // below throws if its target exists, which means a LUN can be cloned only once per world.
        clone.strCanonicalName = "naa.6c" + source.substr(6);
        fs::copy_file(world->LunImagePath(source), world->LunImagePath(clone.strCanonicalName));
        world->luns.push_back(clone);
        world->FindHost("esx1")->luns.push_back(clone.strCanonicalName);
        return clone.strUuid;
    }
    std::string Uuid(const std::string& lun) { return world->FindLun(lun)->strUuid; }
    // The datastore's files as a mounted array snapshot shows them.
    void MountCopy() {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        SimDatastore copy = *world->FindDatastore("ds1");
        copy.strName = mounted;
        copy.strUuid = "6a7b0001-99887766-5544-0050569b0001";
        copy.strMoref = world->NewMoref("datastore");
        copy.strFolder = world->Root() + "/copy-ds1";
        // The copy starts as a duplicate of ds1's record, so its name, UUID, reference and folder
        // are replaced and its LUN list is emptied; otherwise it would share them with the live
        // datastore.
        copy.luns.clear();
        fs::copy(world->FindDatastore("ds1")->strFolder, copy.strFolder, fs::copy_options::recursive);
        world->datastores.push_back(copy);
    }
    // Maps path to content for the whole tree, so comparing two results catches files that were
    // added, removed or renamed as well as changed bytes.
    std::map<std::string, std::string> Files(const std::string& datastore) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(world->FindDatastore(datastore)->strFolder))
            if (e.is_regular_file()) out[e.path().string()] = ZxTest::TempDir::Read(e.path().string());
        return out;
    }
    // The array snapshot, mounted; the machine registered from it with its
    // configuration in the mount path, as the registration leaves it.
    void SnapshotMountAndRegister(bool cloneUncloned = false) {
        {
            ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
            CVMWareInfo::c_OrigUUIDToMountedUUID[Uuid(kPhysicalLun)] = CloneLun(kPhysicalLun);
            CVMWareInfo::c_OrigUUIDToMountedUUID[Uuid(kVirtualLun)] = CloneLun(kVirtualLun);
            // The uncloned LUN still gets an entry, with an empty value: known to the job but
            // without a clone. That differs from a LUN that is absent from the map.
            CVMWareInfo::c_OrigUUIDToMountedUUID[Uuid(kUnclonedLun)] = cloneUncloned ? CloneLun(kUnclonedLun) : "";
        }
        MountCopy();
        // Both markers have an 8-character prefix, so the new text covers the old one completely
        // and leaves no tail of it behind.
        for (const char* lun : {kPhysicalLun, kVirtualLun, kUnclonedLun}) WriteLun(lun, std::string("later   ") + lun);
        ASSERT_NE(0, obj->GetBridge()->GetVMInfoForVM("web", "", "", 0xFFFFFFFFull, 0, backedUp));
        std::string guid;
        ASSERT_NE(0, obj->GetBridge()->RegisterVM("esx1", "[" + mounted + "] web/web.vmx", kRegistered, "", "", guid))
            << obj->GetBridge()->GetLastErrorString();
        std::string vmx;
        ASSERT_TRUE(world->ReadDatastoreFile("[ds1] web/web.vmx", vmx, error)) << error;
        mnt.Write("web.vmx", vmx);
        ctx.m_strMountPath = mnt.Path();
        ctx.m_strCentricVMName = kRegistered;
        ctx.m_strCentricVMGuid = guid;
        ctx.m_hostCredentials.strUrl = "esx1";
    }
    VMInfoStructs::SVMInfo Registered() {
        VMInfoStructs::SVMInfo vm;
        EXPECT_NE(0, obj->GetBridge()->GetVMInfoForVM(kRegistered, "", "", 0xFFFFFFFFull, 0, vm));
        return vm;
    }
    // The pointer leads into the vm passed in, so the caller has to keep that object in a variable
    // while using the result. Null means that no disk has this unit number, which the tests use to
    // show that a mapping was taken off.
    static const VMInfoStructs::SDisk* Unit(const VMInfoStructs::SVMInfo& vm, unsigned unit) {
        for (const auto& d : vm.fileLayout.vecDisks)
            if (d.nUnitNumber == unit) return &d;
        return nullptr;
    }

    ZXVMDetect::ScopedIdentity identity;
    ZxEnv::FakeTime clock;
    ScopedSnapMountMaps maps;
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    std::unique_ptr<CVMWareInfo> obj;
    const std::string mounted = "ds1_QY_BACKUP_12_1_7";
    VMInfoStructs::SVMInfo backedUp;
    MountCtx ctx;
    ZxTest::TempDir mnt;
    std::string error;
};
}  // namespace

TEST_F(RDMRemappingTest, ClonedMappingsReadTheClonesAndTheSourceIsUntouched) {
    ASSERT_NO_FATAL_FAILURE(SnapshotMountAndRegister());
    // Taken after registration and just before the remapping, so any difference found later comes
    // from ChangeRDMMapping alone.
    const auto source = Files("ds1");
    ASSERT_TRUE(obj->ChangeRDMMapping(backedUp, ctx, {{"ds1", mounted}}));

    const VMInfoStructs::SVMInfo vm = Registered();
    const VMInfoStructs::SDisk* physical = Unit(vm, 1);
    const VMInfoStructs::SDisk* virt = Unit(vm, 2);
    ASSERT_TRUE(physical && virt);
    // The physical mapping has become a virtual one, while the virtual one keeps its type.
    EXPECT_EQ(VwDiskTypeVmfsRawDeviceMap, physical->eDiskType);
    EXPECT_EQ(VwDiskTypeVmfsRawDeviceMap, virt->eDiskType);
    EXPECT_EQ(std::string("at-snap ") + kPhysicalLun, ReadDisk(physical->strFileName));
    EXPECT_EQ(std::string("at-snap ") + kVirtualLun, ReadDisk(virt->strFileName));
    // The mapping of the LUN the array did not clone is off: it would reach
    // the live LUN.
    EXPECT_EQ(nullptr, Unit(vm, 3));
    const VMInfoStructs::SDisk* independent = Unit(vm, 4);
    ASSERT_NE(nullptr, independent);
    EXPECT_FALSE(independent->bIndependent);
    // Five disks were registered and unit 3 is gone, which leaves four. A fifth would be one that
    // was added for the remapping and not removed again.
    EXPECT_EQ(4u, vm.fileLayout.vecDisks.size());
    // Only the disks' own descriptors name the clones: the added disks are
    // gone from the machine, their mapping files and the copies stay.
    EXPECT_TRUE(world->DatastoreFileExists("[" + mounted + "] web/web_1.vmdk.copy"));
    EXPECT_EQ(source, Files("ds1"));
    // The original machine still reads the live LUN through its own mapping, so the clone is used
    // by the registered copy only.
    EXPECT_EQ(std::string("later   ") + kPhysicalLun, ReadDisk("[ds1] web/web_1.vmdk"));
}

// With m_bDRSnapMountAsPrimary set, the mappings still move to the clones, but the conversions of
// the ordinary mount do not happen: unit 1 stays physical, and units 2 and 4 stay independent.
TEST_F(RDMRemappingTest, LiveMountFromPrimaryKeepsPhysicalModeAndIndependentMappings) {
    {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        SimVM& web = *world->FindVM("web", "", false, error);
        // Index 2 is the virtual mapping. Its mode has to reach the configuration file before the
        // datastore is copied, because the machine is registered from that copy.
        web.disks[2].bIndependent = true;
        web.disks[2].strMode = "persistent";
        ASSERT_TRUE(world->WriteConfigDisks(web, error)) << error;
    }
    ASSERT_NO_FATAL_FAILURE(SnapshotMountAndRegister());
    ctx.m_bDRSnapMountAsPrimary = true;
    ASSERT_TRUE(obj->ChangeRDMMapping(backedUp, ctx, {{"ds1", mounted}}));
    const VMInfoStructs::SVMInfo vm = Registered();
    ASSERT_TRUE(Unit(vm, 1) && Unit(vm, 2) && Unit(vm, 4));
    EXPECT_EQ(VwDiskTypeVmfsPassThroughRawDeviceMap, Unit(vm, 1)->eDiskType);
    EXPECT_EQ(std::string("at-snap ") + kPhysicalLun, ReadDisk(Unit(vm, 1)->strFileName));
    EXPECT_TRUE(Unit(vm, 2)->bIndependent);
    EXPECT_TRUE(Unit(vm, 2)->bPersistent);
    EXPECT_TRUE(Unit(vm, 4)->bIndependent);
}

// A mapping that cannot be pointed at its clone keeps its LUN; the others
// are still remapped and the call succeeds.
TEST_F(RDMRemappingTest, AFailedMappingKeepsItsLunAndFailsNothing) {
    ASSERT_NO_FATAL_FAILURE(SnapshotMountAndRegister(true));
    // Makes one call fail. The expectations show that it hits unit 1, which goes on reading the
    // live LUN, while units 2 and 3 reach their clones. Unit 3 has one here because the setup was
    // asked to clone it as well.
    world->FailCall("AddRDMToVM", "Out of slots.", 1);
    ASSERT_TRUE(obj->ChangeRDMMapping(backedUp, ctx, {{"ds1", mounted}}));
    const VMInfoStructs::SVMInfo vm = Registered();
    ASSERT_TRUE(Unit(vm, 1) && Unit(vm, 2) && Unit(vm, 3));
    EXPECT_EQ(std::string("later   ") + kPhysicalLun, ReadDisk(Unit(vm, 1)->strFileName));
    EXPECT_EQ(std::string("at-snap ") + kVirtualLun, ReadDisk(Unit(vm, 2)->strFileName));
    EXPECT_EQ(std::string("at-snap ") + kUnclonedLun, ReadDisk(Unit(vm, 3)->strFileName));
    EXPECT_FALSE(world->DatastoreFileExists("[" + mounted + "] web/web_1.vmdk.copy"));
}

// Without mappings or independent disks only the configuration pass runs,
// and the machine is reloaded only when the caller changed it.
TEST_F(RDMRemappingTest, AMachineWithoutMappingsIsReloadedOnlyWhenChangedEarlier) {
    ASSERT_NO_FATAL_FAILURE(SnapshotMountAndRegister());
    VMInfoStructs::SVMInfo plain = backedUp;
    // Keeps only unit 0, which is neither a mapping nor independent. The registered machine still
    // has its other disks; it is the backed-up description that offers nothing to remap.
    plain.fileLayout.vecDisks.resize(1);
    for (bool changed : {false, true}) {
        // Clearing the record makes the counts below belong to this round alone. The second round
        // loads web.vmx from the mount path again, so the first must leave it there.
        world->Control().ClearCalls();
        VMXFile previous;
        ASSERT_TRUE(previous.LoadFile("web.vmx", mnt.Path(), false));
        EXPECT_TRUE(obj->DownloadVMXAndDisconnectDisks(Registered(), plain, ctx, previous, changed));
        EXPECT_EQ(changed ? 1 : 0, world->CallCount("ReloadVM")) << changed;
        EXPECT_EQ(0, world->CallCount("UploadDatastoreFile") + world->CallCount("UploadDatastoreFileToHost"));
    }
    world->Control().ClearCalls();
    EXPECT_TRUE(obj->ChangeRDMMapping(plain, ctx, {{"ds1", mounted}}));
    EXPECT_EQ(0, world->CallCount("AddRDMToVM"));
    EXPECT_EQ(0, world->CallCount("ReloadVM"));
    // The mount path is kept when there is nothing to remap.
    EXPECT_TRUE(fs::exists(mnt.Path() + "/web.vmx"));
}
