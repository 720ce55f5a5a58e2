// Mount information maps of an array snapshot: the device texts read, the
// process-wide maps filled per volume on both roads, the disk layer's copy
// and the text that carries it from one object (and process) to another.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "tests/support/ChildProcess.h"
#include "tests/vmware/snapmount/ScopedSnapMountMaps.h"
#include "vmware/VMWareInfo.h"

namespace {
class MapsObject : public CVMWareInfo {
public:
    SMVolSnapInfo& Record() { return m_volSnapInfo; }
    std::vector<VMInfoStructs::SDatastoreInfo>& JobDatastores() { return m_vecSnapDatastores; }
    std::map<std::string, std::string, __less_nocase_cmp>& MountedNames() { return m_mapMountedDatastoreNames; }
};

class SnapMountMapsTest : public ::testing::Test {
protected:
    // One volume of the record with a snapshot per pair of source and clone
    // device texts.
    static void AddVolume(SMVolSnapInfo& record, unsigned int id, const std::string& source, long long kind,
                          const std::vector<std::pair<std::string, std::string>>& snaps) {
        // The tests rely on the values derived here: volume 1 with source ds1 gets GUID guid-ds1,
        // mount device ds1_QY_BACKUP_55_2_1, archive file id 101 and mount volume id 901.
        SMVolumeInfo v;
        v.setSMVolumeId(id);
        v.setSourceDevice(source);
        v.setSourceGUID("guid-" + source);
        v.setMountDevice(source + "_QY_BACKUP_55_2_" + std::to_string(id));
        v.setDatastoreType(kind);
        v.setJobId(55);
        v.setArchFileId(100 + id);
        v.setMountStatus(1);
        v.setMountVolumeId(900 + id);
        record.addVolume(v, false);
        for (const auto& s : snaps) {
            SMSnapInfo snap;
            // The list size counts the snapshots of all volumes added so far, so ids stay unique
            // while volumes are added in ascending order: four snapshots of volume 1 get 10 to 13,
            // and the next one, for volume 2, gets 24.
            snap.setSnapId(id * 10 + static_cast<unsigned int>(record.getSnapList().size()));
            snap.setSnapSourceDevice(s.first);
            snap.setSnapSourceIdentifier(s.first);
            snap.setSnapDevice(s.second);
            // This pair is what ties the snapshot to its volume, and it reads the id from the
            // snapshot, so it has to come after setSnapId.
            record.addVolSnapMap(SMVolSnapMapInfo(id, snap.getSnapId()));
            record.addSnap(snap);
        }
    }
    // Returns a copy taken under the lock, so the caller can compare it after the lock is
    // released. An unknown key is inserted as an empty entry by the lookup, so a test that wants
    // to prove absence has to use count instead.
    static SVMwareSnapMountInfo Entry(const std::string& key) {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
        return CVMWareInfo::c_SnapMountInfo[key];
    }
    // The lock is held around the whole fill, because the maps it writes are static and shared by
    // the process. The volume argument is a position in the record's list and not a volume id: 0
    // stands for the volume added first.
    bool Populate(MapsObject& obj, const MountCtx& ctx, size_t volume = 0) {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
        return obj.PopulateMountInfoMap(ctx, obj.Record().getVolumes()[volume]);
    }

    ScopedSnapMountMaps maps;
};

// Comparing two std::map objects needs the same comparator on both sides, so this has to stay the
// plain case-sensitive map. "SRC-1" and "src-1" are therefore different keys in every expectation
// below.
typedef std::map<std::string, std::string> Map;

// The key is passed with its comma and colon, and the value runs from there to the next comma. In
// the first row ",lunuuid:" is matched after "device:d" and the text up to ",targethostname" gives
// 600a. GetValueFromJSON is more lenient, as it also accepts a first pair after the brace and a
// last pair before it.
TEST(SnapDeviceText, ValuesAreFoundOnlyBetweenACommaAndTheNext) {
    struct {
        const char* text;
        const char* key;
        bool found;
        const char* value;
    } cases[] = {
        {"{device:d,lunuuid:600a,targethostname:nas1,array:a}", ",lunuuid:", true, "600a"},
        {"{device:d,lunuuid:600a,targethostname:nas1,array:a}", ",targethostname:", true, "nas1"},
        // A first pair has no comma before it, a last one none after it.
        {"{lunuuid:600a,targethostname:nas1}", ",lunuuid:", false, ""},
        {"{lunuuid:600a,targethostname:nas1}", ",targethostname:", false, ""},
        {"{device:d,lunuuid:,array:a}", ",lunuuid:", true, ""},
        {"", ",lunuuid:", false, ""},
        {"/dev/loop7", ",lunuuid:", false, ""},
    };
    CVMWareInfo obj;
    for (const auto& c : cases) {
        // Starting from a non-empty value shows that a failed search empties the output and does
        // not leave the old content standing.
        std::string value = "stale";
        EXPECT_EQ(c.found, obj.ParseSnapDevice(c.text, value, c.key)) << c.text << " " << c.key;
        EXPECT_EQ(c.value, value) << c.text << " " << c.key;
    }
}

// Of the four snapshots of ds1 only two can be read on both sides: the source UUID of the third
// and the clone UUID of the fourth end at the brace with no comma after them. Such a snapshot is
// left out, but the fill still succeeds.
TEST_F(SnapMountMapsTest, EsxMountMapsEverySnapshotOfTheVolumeAndSkipsThoseWithoutLunUuids) {
    MapsObject obj;
    AddVolume(obj.Record(), 1, "ds1", ZXSM_DS_VMFS,
              {{"{device:naa.1,lunuuid:src-1,array:a}", "{device:naa.c1,lunuuid:mnt-1,array:a}"},
               {"{device:naa.2,lunuuid:src-2,array:a}", "{device:naa.c2,lunuuid:mnt-2,array:a}"},
               // The UUID closes the text: not found, the snapshot is passed over.
               {"{device:naa.3,lunuuid:src-3}", "{device:naa.c3,lunuuid:mnt-3,array:a}"},
               {"{device:naa.4,lunuuid:src-4,array:a}", "{device:naa.c4,lunuuid:mnt-4}"}});
    AddVolume(obj.Record(), 2, "ds2", ZXSM_DS_VMFS,
              {{"{device:naa.5,lunuuid:src-5,array:a}", "{device:naa.c5,lunuuid:mnt-5,array:a}"}});
    MountCtx ctx;
    ASSERT_TRUE(Populate(obj, ctx));

    const SVMwareSnapMountInfo ds1 = Entry("ds1");
    EXPECT_EQ("ds1_QY_BACKUP_55_2_1", ds1.strName);
    EXPECT_EQ((Map{{"src-1", "mnt-1"}, {"src-2", "mnt-2"}}), ds1.mapSourceToMountedLun);
    EXPECT_EQ((Map{{"ds1_QY_BACKUP_55_2_1", "ds1"}}), ds1.mapMountedToSourceDevice);
    // Canonical names are filled on the proxy-less road alone, which needs them to find the clone
    // device.
    EXPECT_TRUE(ds1.mapCanonicalToMountedLun.empty());
    EXPECT_EQ((Map{{"src-1", "mnt-1"}, {"src-2", "mnt-2"}}), CVMWareInfo::c_OrigUUIDToMountedUUID);
    // Looking ds2 up through Entry would create it and spoil this check.
    EXPECT_EQ(0u, CVMWareInfo::c_SnapMountInfo.count("ds2")) << "only the volume asked for";
    // A mount through the ESX host hands the disk layer nothing.
    EXPECT_TRUE(CVMDiskInfo::GetSnapMountInfoMap().empty());
    // A filled map gives 1 here, while the dump of an empty map gives 0.
    EXPECT_EQ(1, obj._DumpSnapMountInfoMap());
}

// The clone text is a bare device path here, so it is taken whole as the mounted LUN. The
// canonical name comes from the job's datastore list in two steps, both ignoring case: volume GUID
// guid-ds1 finds the datastore GUID-DS1, then source LUN SRC-1 finds its LUN src-1, which yields
// naa.600a1.
TEST_F(SnapMountMapsTest, ProxylessBlockVolumeMapsTheCloneDeviceUnderTheCanonicalName) {
    MapsObject obj;
    AddVolume(obj.Record(), 1, "ds1", ZXSM_DS_VMFS,
              {{"{device:naa.1,lunuuid:SRC-1,array:a}", "/dev/loop7"},
               {"{device:naa.2,lunuuid:src-2,array:a}", "/dev/loop8"}});
    // The first datastore is a decoy that holds the same LUN UUID under a different GUID. A search
    // by LUN alone would stop there and return naa.wrong.
    VMInfoStructs::SDatastoreInfo other, ds;
    other.strUuid = "guid-other";
    VMInfoStructs::SSCSILunInfo lun;
    lun.strLunUuid = "src-1";
    lun.strCanonicalName = "naa.wrong";
    other.vecLuns.push_back(lun);
    ds.strUuid = "GUID-DS1";
    lun.strCanonicalName = "naa.600a1";
    ds.vecLuns.push_back(lun);
    obj.JobDatastores() = {other, ds};
    MountCtx ctx;
    ctx.m_bESXProxyLessBackup = true;

    // The second LUN has no canonical name in the job's datastore list.
    EXPECT_FALSE(Populate(obj, ctx));
    // The failure does not roll anything back: the pair of the first LUN stays in both maps. The
    // key in the disk layer's map keeps the spelling of the device text, SRC-1, and not that of
    // the datastore list.
    EXPECT_EQ((Map{{"naa.600a1", "/dev/loop7"}}), Entry("ds1").mapCanonicalToMountedLun);
    EXPECT_EQ((Map{{"SRC-1", "/dev/loop7"}}), CVMDiskInfo::GetSnapMountInfoMap());

    lun.strLunUuid = "SRC-2";
    lun.strCanonicalName = "naa.600a2";
    // Index 1 is the matching datastore, as the decoy stands at 0. The list holds copies, so
    // changing the local ds would have no effect on the object.
    obj.JobDatastores()[1].vecLuns.push_back(lun);
    // This second fill runs over maps that still hold the first pair and has to complete them
    // without losing it.
    ASSERT_TRUE(Populate(obj, ctx));
    EXPECT_EQ((Map{{"SRC-1", "/dev/loop7"}, {"src-2", "/dev/loop8"}}), Entry("ds1").mapSourceToMountedLun);
    EXPECT_EQ((Map{{"naa.600a1", "/dev/loop7"}, {"naa.600a2", "/dev/loop8"}}),
              Entry("ds1").mapCanonicalToMountedLun);
    EXPECT_EQ((Map{{"SRC-1", "/dev/loop7"}, {"src-2", "/dev/loop8"}}), CVMDiskInfo::GetSnapMountInfoMap());
}

// No job datastore list is set, and the fill still succeeds: an NFS volume is mapped by its NAS
// hosts and needs no canonical name.
TEST_F(SnapMountMapsTest, ProxylessNfsVolumeMapsTheNasHostsAndNeedsTheCloneLun) {
    MapsObject obj;
    AddVolume(obj.Record(), 1, "nfs1", ZXSM_DS_NFS41,
              {{"{device:/vol/a,lunuuid:src-1,targethostname:nas1,array:a}",
                "{device:/vol/c,lunuuid:mnt-1,targethostname:nas9,array:a}"},
               // Without a NAS host the snapshot is passed over.
               {"{device:/vol/b,lunuuid:src-2,array:a}", "{device:/vol/d,lunuuid:mnt-2,array:a}"}});
    MountCtx ctx;
    ctx.m_bESXProxyLessBackup = true;
    ASSERT_TRUE(Populate(obj, ctx));
    EXPECT_EQ((Map{{"nas1", "nas9"}}), Entry("nfs1").mapSourceToMountedHost);
    // The second snapshot has readable LUN UUIDs on both sides, yet its missing host keeps the LUN
    // pair out as well.
    EXPECT_EQ((Map{{"src-1", "mnt-1"}}), Entry("nfs1").mapSourceToMountedLun);
    EXPECT_EQ((Map{{"src-1", "mnt-1"}}), CVMDiskInfo::GetSnapMountInfoMap());

    // A clone whose text names no LUN ends the fill.
    obj.Record().getSnapList()[0].setSnapDevice("{device:/vol/c,targethostname:nas9,array:a}");
    // A missing host only skips the snapshot, but a missing clone LUN fails the call. The mount
    // through the ESX host is milder and passes over a clone without a LUN UUID.
    EXPECT_FALSE(Populate(obj, ctx));
}

// With these indexing settings a single call fills every volume of the record, not just the one
// passed in: volume 0 is given and ds2 is mapped too.
TEST_F(SnapMountMapsTest, IndexingV2FillsByDatastoreNameOnBothRoads) {
    MapsObject obj;
    AddVolume(obj.Record(), 1, "ds1", ZXSM_DS_VMFS,
              {{"{device:naa.1,lunuuid:src-1,array:a}", "{device:naa.c1,lunuuid:mnt-1,array:a}"}});
    AddVolume(obj.Record(), 2, "ds2", ZXSM_DS_VMFS,
              {{"{device:naa.2,lunuuid:src-2,array:a}", "{device:naa.c2,lunuuid:mnt-2,array:a}"}});
    MountCtx ctx;
    ctx.m_bIndexed = true;
    ctx.m_nZenfoldID = 2;
    ctx.m_bLiveMountField101 = true;
    ASSERT_TRUE(Populate(obj, ctx));
    // A live mount's datastores carry the mount volume id.
    EXPECT_EQ((Map{{"ds1_QY_BACKUP_55_2_101_901", "ds1"}, {"ds2_QY_BACKUP_55_2_102_902", "ds2"}}),
              CVMWareInfo::c_OrgdsToMounteds);
    // Both name maps lead from the mounted name to the source datastore. In
    // ds1_QY_BACKUP_55_2_101_901 the last two numbers are the archive file id 100 + 1 and the
    // mount volume id 900 + 1, so the mount device text set by AddVolume is not what is used here.
    EXPECT_EQ("ds1", obj.MountedNames()["ds1_QY_BACKUP_55_2_101_901"]);
    EXPECT_EQ((Map{{"src-2", "mnt-2"}}), Entry("ds2").mapSourceToMountedLun);
    EXPECT_TRUE(CVMDiskInfo::GetDSSnapMountInfoMap().empty());

    // Proxy-less: the disk layer gets the whole map and the names map to
    // themselves.
    obj.Record().getSnapList()[0].setSnapDevice("/dev/loop3");
    // The snapshot list is shared by all volumes and follows the order of adding, so index 1 is
    // the snapshot of ds2.
    obj.Record().getSnapList()[1].setSnapDevice("/dev/loop4");
    VMInfoStructs::SDatastoreInfo ds1, ds2;
    VMInfoStructs::SSCSILunInfo lun;
    // This has to match the GUID that AddVolume builds from the source name, or the canonical name
    // is not found and the fill fails.
    ds1.strUuid = "guid-ds1";
    lun.strLunUuid = "src-1";
    lun.strCanonicalName = "naa.1";
    ds1.vecLuns.push_back(lun);
    ds2.strUuid = "guid-ds2";
    lun.strLunUuid = "src-2";
    lun.strCanonicalName = "naa.2";
    ds2.vecLuns.push_back(lun);
    obj.JobDatastores() = {ds1, ds2};
    // The indexing and live mount settings stay as they were, so the differences below come from
    // the change of road and the new clone devices.
    ctx.m_bESXProxyLessBackup = true;
    ASSERT_TRUE(Populate(obj, ctx));
    EXPECT_EQ("ds2", obj.MountedNames()["ds2"]);
    const auto disk = CVMDiskInfo::GetDSSnapMountInfoMap();
    ASSERT_EQ(2u, disk.size());
    EXPECT_EQ((Map{{"naa.2", "/dev/loop4"}}), disk.at("ds2").mapCanonicalToMountedLun);
    EXPECT_EQ((Map{{"src-1", "/dev/loop3"}, {"src-2", "/dev/loop4"}}), CVMDiskInfo::GetSnapMountInfoMap());

    // An empty volume list fails.
    obj.Record().getVolumes().clear();
    EXPECT_FALSE(Populate(obj, ctx));
}

TEST_F(SnapMountMapsTest, DumpOfAnEmptyMapLogsNothing) {
    CVMWareInfo obj;
    EXPECT_EQ(0, obj._DumpSnapMountInfoMap());
}

// Flags override each other, and the rows show the order. A backup copy alone gives 2, adding the
// proxy-less flag gives 6, and adding the snapshot mount flag to both gives 4. Without the
// proxy-less flag, a snapshot mount or a live browse brings the backup copy back to 0.
TEST(SnapMountMode, ModeFollowsTheKindOfMountAndTheProxylessRoad) {
    struct {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; one with a
        // capture would not convert.
        void (*set)(MountCtx&);
        long long mode;
    } cases[] = {
        {"plain mount", [](MountCtx&) {}, 0},
        {"snapshot source", [](MountCtx& c) { c.m_bBackupCopy = true; }, 2},
        {"snapshot source on the coordinator",
         [](MountCtx& c) {
             c.m_bBackupCopy = true;
             c.m_bPreferMountMode1 = true;
         },
         1},
        {"snapshot source of a VVol engine",
         [](MountCtx& c) {
             c.m_bBackupCopy = true;
             // The engine number alone lowers the mode from 2 to 1, just as m_bPreferMountMode1
             // does in the row before.
             c.m_nSnapEngineID = 58;
         },
         1},
        {"proxy-less snapshot source on a controller node",
         [](MountCtx& c) {
             c.m_bBackupCopy = true;
             c.m_bESXProxyLessBackup = true;
         },
         6},
        {"restore from the snapshot",
         [](MountCtx& c) {
             c.m_bBackupCopy = true;
             c.m_bSnapMount = true;
         },
         0},
        {"proxy-less restore",
         [](MountCtx& c) {
             c.m_bBackupCopy = true;
             c.m_bSnapMount = true;
             c.m_bESXProxyLessBackup = true;
         },
         4},
        {"live browse", [](MountCtx& c) {
             c.m_bBackupCopy = true;
             c.m_bLiveBrowse = true;
         },
         0},
    };
    for (const auto& c : cases) {
        // A new object and context per row keep a mode or flag of an earlier row from leaking into
        // this one.
        MapsObject obj;
        MountCtx ctx;
        c.set(ctx);
        obj.SetKELQSnapMountMode(ctx);
        EXPECT_EQ(c.mode, obj.Record().getKELQMountMode()) << c.name;
    }
}

TEST_F(SnapMountMapsTest, MountInfoTextGivesAnotherProcessTheSameDiskLayerMaps) {
    SVMwareSnapMountInfo ds1;
    ds1.strName = "/dev/loop7";
    ds1.mapMountedToSourceDevice = {{"/dev/loop7", "ds1"}};
    ds1.mapSourceToMountedLun = {{"src-1", "/dev/loop7"}, {"src-2", "/dev/loop8"}};
    ds1.mapCanonicalToMountedLun = {{"naa.1", "/dev/loop7"}, {"naa.2", "/dev/loop8"}};
    SVMwareSnapMountInfo nfs;
    nfs.mapSourceToMountedHost = {{"nas1", "nas9"}};
    nfs.mapSourceToMountedLun = {{"src-3", "mnt-3"}};
    // The second name holds characters with a meaning in XML, so the round trip fails unless they
    // are escaped on writing and restored on reading.
    const std::map<std::string, SVMwareSnapMountInfo> datastores = {{"ds1", ds1}, {"nfs<&>\"1", nfs}};
    const Map luns = {{"src-1", "/dev/loop7"}, {"src-2", "/dev/loop8"}, {"src-3", "mnt-3"}};
    CVMDiskInfo::SetSnapMountInfoMap(luns);
    CVMDiskInfo::SetDSSnapMountInfoMap(datastores);
    CVMWareInfo source;
    // The source object was never filled: the text is built from the disk layer's static maps,
    // which is why any object can produce it.
    const std::string text = source.GetSnapMountInfo();
    ASSERT_FALSE(text.empty());

    ZxTest::ChildProcess child([&](ZxTest::ChildProcess::Link&) {
        // The child may start with the parent's maps in memory. Clearing them first means that a
        // match below can only come from the text.
        CVMDiskInfo::SetSnapMountInfoMap({});
        CVMDiskInfo::SetDSSnapMountInfoMap({});
        CVMWareInfo target;
        if (target.SetSnapMountInfo(text) != 1) return 1;
        if (CVMDiskInfo::GetSnapMountInfoMap() != luns) return 2;
        const auto got = CVMDiskInfo::GetDSSnapMountInfoMap();
        if (got.size() != datastores.size()) return 3;
        for (const auto& e : datastores) {
            auto it = got.find(e.first);
            if (it == got.end() || it->second.strName != e.second.strName ||
                it->second.mapMountedToSourceDevice != e.second.mapMountedToSourceDevice ||
                it->second.mapSourceToMountedLun != e.second.mapSourceToMountedLun ||
                it->second.mapCanonicalToMountedLun != e.second.mapCanonicalToMountedLun ||
                it->second.mapSourceToMountedHost != e.second.mapSourceToMountedHost)
                return 4;
        }
        // Writing the restored maps again has to give the identical text, so it can be handed on
        // any number of times. Each return code names the check that failed, from 1 for a refused
        // text to 5 for a differing one.
        return target.GetSnapMountInfo() == text ? 0 : 5;
    });
    EXPECT_EQ(0, child.Finish());
}

TEST_F(SnapMountMapsTest, EmptyMapsGiveTwoEmptyListsAndABadTextChangesNothing) {
    CVMWareInfo obj;
    // Taken while both maps are still empty, and applied at the end to filled ones.
    const std::string empty = obj.GetSnapMountInfo();
    CVMDiskInfo::SetSnapMountInfoMap({{"src-1", "mnt-1"}});
    SVMwareSnapMountInfo info;
    info.strName = "m";
    CVMDiskInfo::SetDSSnapMountInfoMap({{"ds1", info}});

    // The inputs fail at different depths: no text, no markup, a well-formed document with another
    // root, and the right root cut off before its end tags. The last one shows that the maps are
    // replaced only after the whole text has been parsed.
    for (const char* bad : {"", "not xml", "<VMSnapBackup/>", "<VMWareMountSnapInfo><lunMappings>"}) {
        EXPECT_EQ(0, obj.SetSnapMountInfo(bad)) << bad;
        EXPECT_EQ(ErrorCodes::kVolSnapInfo, static_cast<int>(obj.GetLastVMError())) << bad;
        EXPECT_EQ((Map{{"src-1", "mnt-1"}}), CVMDiskInfo::GetSnapMountInfoMap()) << bad;
        EXPECT_EQ(1u, CVMDiskInfo::GetDSSnapMountInfoMap().size()) << bad;
    }
    // Setting replaces the maps and does not merge into them, so two empty lists wipe the entries
    // set above.
    EXPECT_EQ(1, obj.SetSnapMountInfo(empty));
    EXPECT_TRUE(CVMDiskInfo::GetSnapMountInfoMap().empty());
    EXPECT_TRUE(CVMDiskInfo::GetDSSnapMountInfoMap().empty());
}
}  // namespace
