// New signatures for the clone LUNs of a proxy-less restore mount, written
// to loop devices holding synthetic VMFS volumes and read back by a new scan.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "proxy/DiskMapper.h"
#include "tests/support/VmfsTestVolume.h"
#include "tests/vmware/snapmount/ScopedSnapMountMaps.h"
#include "vmware/VMWareInfo.h"

using ZxSanTest::SanScene;

namespace {
// Opens the volume record of the class under test, so a test can fill it through addVolume instead
// of running a mount first.
class ResignatureObject : public CVMWareInfo {
public:
    SMVolSnapInfo& Record() { return m_volSnapInfo; }
};

// Records what is made writeable and read-only again.
class RecordingMapper : public CDiskMapper {
public:
    // Both overrides report success without touching the device, so a failed signature in these
    // tests comes from some other step. The rw and ro prefixes put both kinds of call in one list,
    // which lets a test check their order and pairing.
    bool MakeDiskWriteable(const std::string& device) override {
        calls.push_back("rw " + device);
        return true;
    }
    bool MakeDiskReadOnly(const std::string& device) override {
        calls.push_back("ro " + device);
        return true;
    }
    std::vector<std::string> calls;
};

class ResignatureTest : public ::testing::Test {
protected:
    // A mounted volume of the record whose clone LUNs are the devices.
    void Mounted(ResignatureObject& obj, const std::string& source, const std::map<std::string, std::string>& luns) {
        SMVolumeInfo v;
        // The count before the volume is added gives each volume of a record its own id: 1 for the
        // first call, 2 for the second.
        v.setSMVolumeId(static_cast<unsigned int>(obj.Record().getVolumes().size() + 1));
        v.setSourceDevice(source);
        // Job 55, id 2 and archive file 101 come back in the new label, as in
        // ds1_QY_BACKUP_55_2_101.
        v.setJobId(55);
        v.setZenfoldId(2);
        v.setArchFileId(101);
        v.setMountStatus(1);
        obj.Record().addVolume(v, false);
        // The mount map is static, so every object shares it and it is changed under its lock,
        // which is held until the function returns. The key is the source datastore name, the same
        // text as the volume's source device.
        ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
        CVMWareInfo::c_SnapMountInfo[source].mapSourceToMountedLun = luns;
    }
    // The label each datastore carries now, by device.
    static std::map<std::string, std::string> Labels() {
        // Each call discovers with a fresh object, so the labels come from the devices and not
        // from what the signing code remembers. The check is an EXPECT because an ASSERT cannot be
        // used in a function that returns a value.
        VMFSSanInfo san;
        EXPECT_TRUE(san.Discovery());
        std::map<std::string, std::string> out;
        std::string device, label, uuid;
        bool readOnly = true;
        for (bool more = san.GetFirstDisk(device, label, uuid, readOnly); more;
             more = san.GetNextDisk(device, label, uuid, readOnly))
            out[device] = label;
        return out;
    }

    ScopedSnapMountMaps maps;
    ZXPlatformStore::ScopedOverrides settings;
};

TEST_F(ResignatureTest, ClonesGetTheMountedNamesOnlyWhenTheSettingAllowsIt) {
    SanScene scene;
    // Two clones with the same label in one datastore's map: both must end up with the same new
    // name.
    ZX_ADD_LOOP_VOLUME(first, scene, "first", ZxSanTest::Volume("ds1", 0x10));
    ZX_ADD_LOOP_VOLUME(second, scene, "second", ZxSanTest::Volume("ds1", 0x30));
    ResignatureObject obj;
    Mounted(obj, "ds1", {{"lun-a", first}, {"lun-b", second}});
    // An NFS clone's map names LUN UUIDs: there is nothing to sign.
    Mounted(obj, "nfs1", {{"lun-n", "600a0b80-nfs"}});
    // The type is set afterwards because Mounted takes none; back() is the volume that was just
    // added.
    obj.Record().getVolumes().back().setDatastoreType(ZXSM_DS_NFS);
    MountCtx ctx;

    // With the setting not yet made the call still succeeds, so only the labels show that nothing
    // was signed.
    ASSERT_TRUE(obj.ResignatureVolumes(ctx));
    EXPECT_EQ((std::map<std::string, std::string>{{first, "ds1"}, {second, "ds1"}}), Labels());

    settings.Set("VirtualServer", "bAllowResignatureDuringRestore", 1);
    ASSERT_TRUE(obj.ResignatureVolumes(ctx));
    const std::string name = "ds1_QY_BACKUP_55_2_101";
    EXPECT_EQ((std::map<std::string, std::string>{{first, name}, {second, name}}), Labels());
}

TEST_F(ResignatureTest, FailureStopsAtTheDeviceLeavesItReadOnlyAndKeepsEarlierSignatures) {
    SanScene scene;
    ZX_ADD_LOOP_VOLUME(good, scene, "good", ZxSanTest::Volume("ds1", 0x10));
    // This volume is the one whose signing fails, although the mapper reports it as made
    // writeable.
    ZX_ADD_LOOP_VOLUME(locked, scene, "locked", ZxSanTest::Volume("ds1", 0x30), true);
    ZX_ADD_LOOP_VOLUME(after, scene, "after", ZxSanTest::Volume("ds2", 0x50));
    ResignatureObject obj;
    // The LUN map is ordered by key, so lun-a is signed before lun-b and the failure comes second.
    Mounted(obj, "ds1", {{"lun-a", good}, {"lun-b", locked}});
    Mounted(obj, "ds2", {{"lun-c", after}});
    RecordingMapper mapper;
    VMFSSanInfo san;
    // Discovery has to come before signing, since devices are looked up among the volumes found
    // here.
    ASSERT_TRUE(obj.InitResignature(mapper, san));

    // The setting is not made in this test, yet the good volume is signed: this inner call does
    // not depend on it, unlike ResignatureVolumes.
    EXPECT_FALSE(obj.ResignatureVolumes_V1(MountCtx(), mapper, san));
    // The failed device is set back to read-only as well, and the device of ds2 does not appear
    // because the run ended before it.
    EXPECT_EQ((std::vector<std::string>{"rw " + good, "ro " + good, "rw " + locked, "ro " + locked}), mapper.calls);
    EXPECT_EQ((std::map<std::string, std::string>{
                  {good, "ds1_QY_BACKUP_55_2_101"}, {locked, "ds1"}, {after, "ds2"}}),
              Labels());
}

TEST_F(ResignatureTest, DeviceTextsThatNameNoDiscoveredVolumeAreNeverMadeWriteable) {
    SanScene scene;
    ZX_ADD_LOOP_VOLUME(device, scene, "lun", ZxSanTest::Volume("ds1", 0x10));
    ResignatureObject obj;
    RecordingMapper mapper;
    VMFSSanInfo san;
    ASSERT_TRUE(obj.InitResignature(mapper, san));
    // A descriptive text, a device that exists but holds no discovered volume, a path that starts
    // with the real device and leads elsewhere, and an empty text. The third shows that a matching
    // beginning is not enough.
    for (const std::string& text : {std::string("{device:naa.1,lunuuid:600a,array:a}"), std::string("/dev/null"),
                                    device + "/../null", std::string()}) {
        EXPECT_FALSE(obj.ResignaturePhysicalDevice(text, "name", mapper, san)) << text;
    }
    // A known device with an empty label is refused too, and the check below covers all five
    // calls.
    EXPECT_FALSE(obj.ResignaturePhysicalDevice(device, "", mapper, san));
    EXPECT_TRUE(mapper.calls.empty());
    EXPECT_EQ((std::map<std::string, std::string>{{device, "ds1"}}), Labels());
}

TEST_F(ResignatureTest, FailedDiscoveryEndsBeforeAnyDeviceIsMadeWriteable) {
    SanScene scene;
    ZX_ADD_LOOP_VOLUME(device, scene, "lun", ZxSanTest::Volume("ds1", 0x10));
    ResignatureObject obj;
    Mounted(obj, "ds1", {{"lun-a", device}});
    scene.Tree().FailList("no device list");
    RecordingMapper mapper;
    VMFSSanInfo san;
    EXPECT_FALSE(obj.InitResignature(mapper, san));
    EXPECT_TRUE(mapper.calls.empty());
    // With the setting off, ResignatureVolumes succeeds without signing anything. It is switched
    // on so that the false result can come from the failed discovery.
    settings.Set("VirtualServer", "bAllowResignatureDuringRestore", 1);
    EXPECT_FALSE(obj.ResignatureVolumes(MountCtx()));
}

TEST_F(ResignatureTest, IndexingV2NeedsTheMountInformationOfEveryDatastore) {
    SanScene scene;
    ZX_ADD_LOOP_VOLUME(device, scene, "lun", ZxSanTest::Volume("ds1", 0x10));
    ResignatureObject obj;
    Mounted(obj, "ds1", {{"lun-a", device}});
    // Added directly and not through Mounted, so ds9 is in the record but has no entry in the
    // mount map.
    SMVolumeInfo unknown;
    unknown.setSMVolumeId(9);
    unknown.setSourceDevice("ds9");
    unknown.setMountStatus(1);
    obj.Record().addVolume(unknown, false);
    RecordingMapper mapper;
    VMFSSanInfo san;
    ASSERT_TRUE(obj.InitResignature(mapper, san));
    MountCtx ctx;
    ctx.m_bIndexed = true;
    // The label takes this 3 instead of the 2 stored with the volume, while job 55 and archive
    // file 101 still come from the volume.
    ctx.m_nZenfoldID = 3;

    EXPECT_FALSE(obj.ResignatureVolumes_V2(ctx, mapper, san));
    // The first datastore went before the unknown one was met.
    EXPECT_EQ((std::map<std::string, std::string>{{device, "ds1_QY_BACKUP_55_3_101"}}), Labels());
}
}  // namespace
