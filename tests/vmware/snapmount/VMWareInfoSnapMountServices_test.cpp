// LUNs attached to and detached from machines as raw device mappings
// through the simulated vCenter, the check that an IndexingV2 snapshot's
// datastores are all mounted, and the filtered-disk mark of the snapshot
// metadata document.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/VMInfoErrorCodes.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/snapmount/SnapMountTestWorld.h"

namespace {
// A job's volume records and its job id text are opened here, so a test can write the state a
// mount would leave instead of running one first.
class ServicesObject : public SnapJobObject {
public:
    using SnapJobObject::SnapJobObject;
    SMVolSnapInfo& Record() { return m_volSnapInfo; }
    void SetSnapshotJob(const std::string& id) { m_strSnapshotJobID = id; }
};

class SnapMountServicesTest : public SnapMountWorldTest {
protected:
    // Connect reports success as non-zero. The check is an EXPECT because gtest's ASSERT does a
    // bare return, which does not compile in a function that returns a value.
    std::unique_ptr<ServicesObject> Object() {
        std::unique_ptr<ServicesObject> obj(new ServicesObject(0, static_cast<VirtualServerInstanceType>(101)));
        EXPECT_NE(0, obj->GetBridge()->Connect("https://vc.snap.test/sdk", "admin", "pw"));
        return obj;
    }
    // The canonical name must be one the simulated world holds, since the result of the look-up is
    // used directly.
    std::string LunUuid(const std::string& canonical) { return world->FindLun(canonical)->strUuid; }
    // Reads the machine anew on each call, so the answer shows its state after the latest attach
    // or detach. The pointer leads into m_record and goes stale with the next call: finish with
    // one disk before asking for another.
    const VMInfoStructs::SDisk* DiskOf(CVMWareInfo& obj, const std::string& vm, const std::string& file) {
        m_record = Record(obj, vm);
        for (const auto& d : m_record.vecDisks)
            if (d.strFileName == file) return &d;
        return nullptr;
    }
    VMInfoStructs::SVMInfo m_record;
};

TEST_F(SnapMountServicesTest, LunIsAttachedOnceAsPhysicalMappingAndDetachedAgain) {
    auto obj = Object();
    const std::string guid = Record(*obj, "web").strVMGuid;
    const std::string lun = LunUuid("naa.600a0003");
    std::string disk = "stale";
    ASSERT_EQ(1, obj->AttachRDMDisk(guid, lun, disk));
    EXPECT_EQ("[ds1] web/web_2.vmdk", disk) << "the first free name beside the configuration";
    const VMInfoStructs::SDisk* added = DiskOf(*obj, "web", disk);
    ASSERT_NE(nullptr, added);
    EXPECT_EQ(VwDiskTypeVmfsPassThroughRawDeviceMap, added->eDiskType);
    EXPECT_EQ(lun, added->strLunUuid);
    EXPECT_FALSE(added->bIndependent);
    EXPECT_TRUE(world->DatastoreFileExists(disk));

    // Mapped already (the id compares without case): the same disk, no call.
    const int adds = world->CallCount("AddRDMToVM");
    std::string upper = lun, again;
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(1, obj->AttachRDMDisk(guid, upper, again));
    EXPECT_EQ(disk, again);
    EXPECT_EQ(adds, world->CallCount("AddRDMToVM"));

    ASSERT_EQ(1, obj->DetachRDMDisk(guid, disk, lun));
    EXPECT_EQ(nullptr, DiskOf(*obj, "web", disk));
    // Detaching deletes the mapping file from the datastore as well as taking the disk off the
    // machine.
    EXPECT_FALSE(world->DatastoreFileExists(disk));
    EXPECT_EQ(1, world->CallCount("RemoveDiskFromVM"));
}

TEST_F(SnapMountServicesTest, DetachFindsOnlyPhysicalMappingsAndCountsMissingDisksAsDone) {
    auto obj = Object();
    const VMInfoStructs::SVMInfo web = Record(*obj, "web");
    const VMInfoStructs::SDisk* virtualMapping = nullptr;
    // The pointer leads into the local copy web and not into m_record, so the DiskOf call further
    // down cannot invalidate it.
    for (const auto& d : web.vecDisks)
        if (d.eDiskType == VwDiskTypeVmfsRawDeviceMap) virtualMapping = &d;
    ASSERT_NE(nullptr, virtualMapping);
    // A virtual-compatibility mapping of the right name and LUN is not taken.
    EXPECT_EQ(1, obj->DetachRDMDisk(web.strVMGuid, virtualMapping->strFileName, virtualMapping->strLunUuid));
    EXPECT_EQ(1, obj->DetachRDMDisk(web.strVMGuid, "[ds1] web/none.vmdk", LunUuid("naa.600a0002")));
    // Both detaches returned 1 without a removal. The count has to be taken here, because the next
    // block calls RemoveDiskFromVM itself.
    EXPECT_EQ(0, world->CallCount("RemoveDiskFromVM"));
    EXPECT_NE(nullptr, DiskOf(*obj, "web", virtualMapping->strFileName));

    // A machine without disks.
    const VMInfoStructs::SVMInfo app = Record(*obj, "app");
    // Taking the machine's one disk away through the bridge leaves an empty disk list, and the
    // detach below must still count the missing disk as done.
    ASSERT_NE(0, obj->GetBridge()->RemoveDiskFromVM("app", app.strVMGuid, app.vecDisks.at(0).strFileName, false));
    EXPECT_EQ(1, obj->DetachRDMDisk(app.strVMGuid, "[ds3] app/app.vmdk", LunUuid("naa.600a0001")));

    // An unknown machine fails with the look-up's code.
    EXPECT_EQ(0, obj->DetachRDMDisk("4200dead-0000-0000-0000-000000000000", "d", "l"));
    EXPECT_EQ(ErrorCodes::kVMNotFound, static_cast<int>(obj->GetLastVMError()));
}

TEST_F(SnapMountServicesTest, AttachOfALunTheHostDoesNotSeeFailsWithTheServersReason) {
    auto obj = Object();
    const std::string guid = Record(*obj, "app").strVMGuid;  // esx2 sees naa.600a0001 only
    std::string disk = "stale";
    EXPECT_EQ(0, obj->AttachRDMDisk(guid, LunUuid("naa.600a0003"), disk));
    // A failed attach empties the output name, so a caller cannot go on with the name of an
    // earlier disk.
    EXPECT_EQ("", disk);
    EXPECT_EQ(ErrorCodes::kGeneric, static_cast<int>(obj->GetLastVMError()));
    EXPECT_NE(std::string::npos, obj->GetLastVMErrorDetails().find("does not see the LUN"));
    // The machine still has just the disk it started with: the refused attach left nothing behind.
    EXPECT_EQ(1u, Record(*obj, "app").vecDisks.size());
}

TEST_F(SnapMountServicesTest, AllDatastoresMountedSkipsMappingsAndNamesTheMissingOne) {
    auto obj = Object();
    // Each record belongs to job 55 and gets archive file 100 + id, so ds1 with id 1 has file 101.
    // These numbers return in the name of the mounted datastore below.
    auto add = [&](unsigned int id, const std::string& name, long long kind) {
        SMVolumeInfo v;
        v.setSMVolumeId(id);
        v.setSourceDevice(name);
        v.setDatastoreType(kind);
        v.setJobId(55);
        v.setArchFileId(100 + id);
        obj->Record().addVolume(v, false);
    };
    add(1, "ds1", ZXSM_DS_VMFS);
    add(2, "naa.600a0001", ZXSM_DS_RDM);
    MountCtx ctx;
    ctx.m_nZenfoldID = 2;
    // Nothing is mounted yet, but without m_bIndexed the check answers true at once.
    EXPECT_TRUE(obj->IsAllDatastoreMounted(ctx)) << "only IndexingV2 snapshots are checked";
    ctx.m_bIndexed = true;
    EXPECT_FALSE(obj->IsAllDatastoreMounted(ctx));
    EXPECT_EQ(ErrorCodes::kMountSnapVolumes, static_cast<int>(obj->GetLastVMError()));
    {
        // The world is changed under its lock, and the block releases the lock before the object
        // looks at the datastores again.
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        VSphereSim::SimDatastore mounted = *world->FindDatastore("ds1");
        // The name is built from source ds1, job 55, the context's id 2 and archive file 101. No
        // datastore is added for the raw mapping, so the true result below also shows that its
        // record is skipped.
        mounted.strName = "ds1_QY_BACKUP_55_2_101";
        mounted.strMoref = "datastore-mounted";
        world->datastores.push_back(mounted);
    }
    EXPECT_TRUE(obj->IsAllDatastoreMounted(ctx));
}

TEST_F(SnapMountServicesTest, FilteredDiskMarkIsReadFromTheMetadataDocument) {
    ZxTest::TempDir dir;
    // No vCenter connection is made here: the answer comes from the metadata folder and the job id
    // alone, with id 77 leading to backup_77.xml.
    ServicesObject obj;
    obj.SetSnapshotJob("77");
    MountCtx ctx;
    ctx.m_strMetadataFolder = dir.Path();
    EXPECT_FALSE(obj.IsDisksFilteredForSnapBackup(ctx)) << "no document";
    // Builds a document with one backup entry per mark. A negative mark leaves the field out,
    // which is how an entry without the mark is told from one marked 0.
    auto document = [](std::vector<long long> marks) {
        VirtualServer::VMSnapBackup root;
        CNMessageList backups;
        for (long long mark : marks) {
            VirtualServer::Backup backup;
            backup.setint64(1, 1, 1);
            if (mark >= 0) backup.setint64(19, 28, mark);
            backups.push_back(backup);
        }
        root.setlistobject(1, 1, backups);
        std::string text;
        EXPECT_EQ(0, root.serialize(text, true));
        return text;
    };
    // One marked entry is enough, wherever it stands: marks -1 and 1 give true although the first
    // entry has none, while 0 and -1 give false. An empty list, another root element and
    // unreadable text all count as not filtered.
    struct {
        std::string text;
        bool filtered;
    } cases[] = {
        {document({-1, 1}), true},
        {document({0, -1}), false},
        {document({}), false},
        {"<VMConfig/>", false},
        {"not a document", false},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // it is read. Opening it truncates the file, which removes the document of the case
        // before.
        std::ofstream(dir.File("backup_77.xml")) << c.text;
        EXPECT_EQ(c.filtered, obj.IsDisksFilteredForSnapBackup(ctx)) << c.text;
    }
}
}  // namespace
