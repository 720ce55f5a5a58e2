// The simulated storage array behind the snapshot manager client: array
// snapshots of a world's datastores, the records kept of them, mounts on a
// host and for the proxy, file reverts and scripted failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <list>

#include "platform/armgr/ZXArchive.h"
#include "platform/array/ArrayFiles.h"
#include "platform/array/SnapArray.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/devtree/ZxDeviceTreeDouble.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "platform/vsphere/VSphereWorldLoader.h"
#include "proxy/VMFSSanInfo.h"
#include "tests/support/TempDir.h"

using namespace VSphereSim;
using ArraySim::SnapArray;

namespace {
const char* const kServer = "vc.array.test";
// A password that holds the separators of the mount path text.
const char* const kPassword = "se,c}ret";
const long long kMiB = 1 << 20;

// Nothing is escaped here. With kPassword the text holds a comma and a closing brace inside the
// password, so a reader that cuts at the first separator gets the wrong value.
std::string MountPath(const std::string& vc, const std::string& host, const std::string& user,
                      const std::string& password) {
    return "{vcname:" + vc + ",esxname:" + host + ",username:" + user + ",password:" + password + "}";
}

// Each test gets a world with two hosts, one LUN and four datastores, and an array installed over
// it as the snapshot manager. Tests reach the array through ZXSnapClientAPI objects that do not
// name it, since the manager is shared by the whole process. They use the world directly to change
// guest disks and to check what a mount added or removed.
struct ArrayTest : ::testing::Test {
    ArrayTest() { Build(nullptr); }
    // The manager outlives the fixture, so it is cleared here; otherwise a later test could reach
    // the array of this one.
    ~ArrayTest() override { ZXSnapClientAPI::SetManager(nullptr); }

    // May be called again in the middle of a test to change the kind of devices. The old parts go
    // in order: first the manager, so that no client reaches the array, then the array, then the
    // world it works on. A null argument selects FileDevices.
    void Build(std::unique_ptr<ArraySim::IArrayDevices> devices) {
        ZXSnapClientAPI::SetManager(nullptr);
        array.reset();
        world.reset();
        WorldBuilder b(kServer);
        b.Account("admin", kPassword);
        b.Host("esx1").luns = {"naa.600a0b8000000001"};
        b.Host("esx2");
        b.Lun("naa.600a0b8000000001", 64 * kMiB);
        b.Datastore("ds1").luns = {"naa.600a0b8000000001"};
        b.Datastore("nfs1", "NFS");
        b.Datastore("gone").luns = {"naa.600a0b80000000ff"};  // its LUN is missing
        b.Datastore("local");                                  // served by no array
        b.Disk(b.VM("vm1", "esx1", "ds1"), 8 * kMiB);
        b.Disk(b.VM("vm2", "esx1", "nfs1"), 4 * kMiB);
        // The array lists engines 3 and 42 and three datastores. "local" is not among them, so a
        // snapshot of it ends with ZXSM_ERR_NO_ARRAY until a test adds an array that serves it.
        b.StorageArray("array1", "Quorra", {3, 42}, {"ds1", "nfs1", "gone"});
        world = b.Build(dir.Path() + "/world");
        if (!devices) devices.reset(new ArraySim::FileDevices());
        array = SnapArray::Install(world, "", std::move(devices));
    }

    // The name must belong to a machine of the world, as the pointer found is dereferenced without
    // a check.
    SimVM& VM(const std::string& name) {
        std::string error;
        return *world->FindVM(name, "", false, error);
    }
    // Fills the first 4096 bytes of the machine's first disk with one letter. ReadFirst later
    // reads byte 0 of a layer, so the letter tells which write a copy holds: for example 'A' from
    // before a snapshot or 'C' from after it.
    void Write(const std::string& vm, char fill) {
        std::string block(4096, fill), error;
        ASSERT_TRUE(world->WriteGuestDisk(VM(vm), 0, 0, block.data(), block.size(), error)) << error;
    }
    char ReadFirst(const std::string& layer) {
        char c = 0;
        std::string error;
        EXPECT_TRUE(world->ReadDiskContent(layer, 0, &c, 1, error)) << error;
        return c;
    }

    // The four steps of an array snapshot of a job's datastores.
    // engine 66 takes the machine's GUID as each volume's source GUID.
    static bool Snap(int job, const std::vector<std::pair<std::string, unsigned long long>>& volumes,
                     SMVolSnapInfo* out = nullptr, int engine = 3, const std::string& sourceGuid = std::string()) {
        // Each pair gives a datastore name and the archive file id of its volume. The source GUID
        // is empty unless the caller passes one, and the manager then fills in the datastore's own
        // UUID.
        SMVolSnapInfo record;
        record.reset(0);
        record.setJobId(job);
        record.setZenfoldId(2);
        record.setSnapShotEngineId(engine);
        for (const auto& v : volumes) {
            SMVolumeInfo volume;
            volume.setSourceDevice(v.first);
            volume.setSourceGUID(sourceGuid);
            volume.setArchFileId(v.second);
            record.addVolume(volume, true);
        }
        ZXSnapClientAPI client;
        // The steps share one record and must run in this order. The && chain stops at the first
        // that fails, so a refused prepare means that no create is requested.
        const bool ok = client.prepareVolumeSnaps(record) && client.preCreateVolumeSnaps(record) &&
                        client.createVolumeSnaps(record) && client.postCreateVolumeSnaps(record);
        // Copied on failure as well, because callers read the error code and text from it.
        if (out) *out = record;
        return ok;
    }
    // Asks the manager for what it has stored, so a test sees the kept records and not the ones it
    // sent. A job without snapshots still succeeds and gives an empty record. The result is also
    // the starting point for mounts.
    static SMVolSnapInfo ByJob(unsigned long long job) {
        SMVolSnapInfo record;
        record.reset(0);
        record.setRetrieveValidFlags(0x25);
        record.setSnapJobId(job);
        record.setSnapActionFlags(2);
        ZXSnapClientAPI client;
        EXPECT_TRUE(client.getVolumeSnaps(record)) << record.getErrorString();
        return record;
    }
    static void SetPath(SMVolSnapInfo& record, const std::string& path) {
        for (auto& v : record.getVolumes()) {
            v.setMountPath(path);
            v.setMountPathFlag(true);
        }
    }
    // A set, so comparisons do not depend on the order in which the manager lists volumes.
    std::set<unsigned long long> Files(const SMVolSnapInfo& record) {
        std::set<unsigned long long> out;
        for (const auto& v : record.getVolumes()) out.insert(v.getArchFileId());
        return out;
    }
    // Counts what lies on disk, independent of the array's own list, so leftovers of a failed
    // create show up. If the folder does not exist, the error code is set and the count stays 0.
    size_t SnapFolders() {
        std::error_code ec;
        size_t n = 0;
        for (std::filesystem::directory_iterator it(array->Folder() + "/snaps", ec), end; !ec && it != end;
             it.increment(ec))
            ++n;
        return n;
    }

    // Members are destroyed in reverse order, so the array goes first, then the fixture's hold on
    // the world, and the folder with their files last.
    ZxTest::TempDir dir;
    std::shared_ptr<World> world;
    std::shared_ptr<SnapArray> array;
};

// What the proxy finds on a device: the label and UUID of each datastore.
std::map<std::string, std::string> Discovered(const std::string& device) {
    // The device tree holds just this one device, so a datastore on another LUN cannot slip into
    // the result. It must exist before Discovery runs and stay until the datastores have been
    // listed.
    ZxDeviceTreeDouble tree;
    tree.AddDevice(device);
    VMFSSanInfo san;
    EXPECT_TRUE(san.Discovery());
    std::map<std::string, std::string> found;
    std::string label, uuid;
    for (bool more = san.GetFirstDatastore(label, uuid); more; more = san.GetNextDatastore(label, uuid))
        found[label] = uuid;
    return found;
}

// The whole disk read from a device at the offsets of its block map, zeros
// where the map says so.
std::string ReadByBlockMap(const std::string& device, const std::vector<World::BlockMap>& maps,
                           unsigned long long size) {
    // Filled with question marks, so a range that the block map leaves out does not pass for zeros
    // or for real data.
    std::string disk(size, '?');
    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_LE(0, fd) << device;
    for (const auto& map : maps)
        for (const auto& e : map.extents) {
            std::string bytes(e.llLength, '\0');
            // For a zero extent nothing is read from the device and the bytes stay as created.
            // Other extents are read at their physical offset and placed at their logical one,
            // which is the translation the map describes.
            if (map.strKind != "ZERO/0") {
                EXPECT_EQ(static_cast<ssize_t>(e.llLength),
                          pread(fd, &bytes[0], e.llLength, static_cast<off_t>(e.llPhysical)));
            }
            disk.replace(e.llLogical, e.llLength, bytes);
        }
    if (fd >= 0) close(fd);
    return disk;
}

TEST_F(ArrayTest, CreateFreezesEveryVolumeAtOneInstantAndListsThemByJob) {
    Write("vm1", 'A');
    Write("vm2", 'A');
    bool hookRan = false;
    // The guest writes after the array was asked and before it copies.
    array->SetCreateHook([&]() {
        Write("vm1", 'B');
        hookRan = true;
    });
    // The hook runs inside this call, so 'B' is written after the request has begun. hookRan
    // proves that this moment was reached.
    ASSERT_TRUE(Snap(1234, {{"ds1", 77}, {"nfs1", 78}}));
    EXPECT_TRUE(hookRan);
    Write("vm1", 'C');

    const auto snaps = array->Snapshots();
    ASSERT_EQ(2u, snaps.size());
    const std::string copy = snaps[0].strFolder + "/vm1/vm1-flat.vmdk";
    ASSERT_TRUE(std::filesystem::exists(copy));
    // A sparse or shared copy: the 8 MiB disk holds one written block.
    EXPECT_LT(World::StoredBytes(copy), 2 * kMiB);
    // The VMFS datastore has one LUN, so its snapshot carries one image of it besides the copied
    // files.
    ASSERT_EQ(1u, snaps[0].lunImages.size());

    SMVolSnapInfo record = ByJob(1234);
    ASSERT_EQ(2u, record.getVolumes().size());
    EXPECT_EQ(2, record.numOfSnap());
    EXPECT_EQ(2u, record.getVolSnapMapList().size());
    EXPECT_EQ(3, record.getSnapShotEngineId());
    ASSERT_EQ(2u, record.getSnapShotEngineList().size());
    // The list holds the engines of the array, not just the one used: 3 at index 0, which took the
    // snapshot, and 42 at index 1.
    EXPECT_EQ(42, record.getSnapShotEngineList()[1].getSnapShotEngineId());
    EXPECT_EQ("Quorra", record.getSnapShotEngineList()[0].getSnapVendorName());
    const SMVolumeInfo& ds1 = record.getVolumes()[0];
    EXPECT_EQ(1234, ds1.getJobId());
    // The request left the source GUID empty, so this UUID was filled in by the manager from the
    // datastore's name.
    EXPECT_EQ(world->FindDatastore("ds1")->strUuid, ds1.getSourceGUID());
    EXPECT_EQ(ZXSM_DS_VMFS, ds1.getDatastoreType());
    EXPECT_EQ(ZXSM_DS_NFS, record.getVolumes()[1].getDatastoreType());
    // The source text depends on the kind of datastore: a VMFS snapshot names the UUID of its LUN,
    // an NFS snapshot names the array as target host.
    EXPECT_NE(std::string::npos, record.getSnapList()[0].getSnapSourceDevice().find(",lunuuid:" +
                                                                                     world->FindLun("naa.600a0b8000000001")->strUuid + ","));
    EXPECT_NE(std::string::npos, record.getSnapList()[1].getSnapSourceDevice().find(",targethostname:array1,"));
    EXPECT_EQ(0, record.checkWhetherSnapsSupportNonPersistentMount());
}

TEST_F(ArrayTest, SnapshotsCarryTheKindAndVendorOfTheirArray) {
    {
        // The second array is added to the running world under its mutex, without a new install.
        // It serves "local", which had no array until now.
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        SimStorageArray second;
        second.strName = "array2";
        second.strVendor = "Brevon";
        second.engines = {52};
        second.datastores = {"local"};
        world->storageArrays.push_back(second);
    }
    auto kinds = [&](int persistence1, int persistence2) {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        world->storageArrays[0].nSnapPersistence = persistence1;
        world->storageArrays[1].nSnapPersistence = persistence2;
    };
    struct Case {
        int kind1, kind2;
        std::vector<std::string> datastores;
        int answer;
    };
    const int P = ZXSM_SNAP_PERSISTENT, N = ZXSM_SNAP_NON_PERSISTENT, U = ZXSM_SNAP_KIND_UNKNOWN;
    // The answer is 0 when the snapshots are all persistent, 1 when none is, -3 for a mix and -1
    // when a kind is unknown. It counts the arrays of the chosen datastores: with kinds N and P,
    // ds1 and nfs1 both lie on array1 and give 1, while ds1 and local span both arrays and give
    // -3.
    const std::vector<Case> cases{
        {P, P, {"ds1", "nfs1"}, 0},
        {N, P, {"ds1", "nfs1"}, 1},
        {N, P, {"ds1", "local"}, -3},
        {N, U, {"ds1", "local"}, -1},
        {P, N, {"local"}, 1},
    };
    int job = 500;
    for (const auto& c : cases) {
        kinds(c.kind1, c.kind2);
        std::vector<std::pair<std::string, unsigned long long>> volumes;
        // Archive file ids are given by position, 1 for the first datastore and 2 for the second.
        for (const auto& d : c.datastores) volumes.emplace_back(d, volumes.size() + 1);
        SMVolSnapInfo created;
        ASSERT_TRUE(Snap(++job, volumes, &created)) << created.getErrorString();
        EXPECT_EQ(c.answer, created.checkWhetherSnapsSupportNonPersistentMount()) << job;
        // The kind is the one at the snapshot's creation, also when read back.
        kinds(U, U);
        const SMVolSnapInfo record = ByJob(job);
        EXPECT_EQ(c.answer, record.checkWhetherSnapsSupportNonPersistentMount()) << job;
        ASSERT_EQ(c.datastores.size(), record.getSnapList().size());
        // The datastore decides which array serves the request. Snap asks for engine 3 here
        // although array2 lists 52, and the snapshot of "local" still carries the vendor of
        // array2.
        EXPECT_EQ(c.datastores[0] == "local" ? "Brevon" : "Quorra", record.getSnapList()[0].getSnapVendorName());
    }
}

TEST_F(ArrayTest, ListsRecordsByJobArchiveFileAndVolume) {
    ASSERT_TRUE(Snap(1234, {{"ds1", 77}, {"nfs1", 78}}));
    ASSERT_TRUE(Snap(99, {{"ds1", 80}}));
    const unsigned int volume80 = ByJob(99).getVolumes()[0].getSMVolumeId();
    struct Case {
        unsigned int flags;
        unsigned long long snapJob, archFile;
        std::vector<unsigned long long> listed;
        std::set<unsigned long long> expected;
    };
    // The flags choose the key of the search: 0x25 goes by snapshot job and 0x26 by one archive
    // file id, while 0x4020 and 0x204038 go by the archive files of the volumes in the request.
    // Job 5 has no snapshots; that is a success with an empty answer, not an error.
    const std::vector<Case> cases = {
        {0x25, 1234, 0, {}, {77, 78}}, {0x25, 99, 0, {}, {80}},         {0x26, 0, 78, {}, {78}},
        {0x4020, 0, 0, {77, 80}, {77, 80}}, {0x25, 5, 0, {}, {}},        {0x204038, 0, 0, {78}, {78}},
    };
    for (const auto& c : cases) {
        SMVolSnapInfo record;
        // The job id goes in through reset here, where ByJob uses setSnapJobId.
        record.reset(c.snapJob);
        record.setRetrieveValidFlags(c.flags);
        record.setArchFileId(c.archFile);
        for (auto id : c.listed) {
            SMVolumeInfo v;
            v.setArchFileId(id);
            record.addVolume(v, true);
        }
        ZXSnapClientAPI client;
        ASSERT_TRUE(client.getVolumeSnaps(record)) << c.flags;
        EXPECT_EQ(c.expected, Files(record)) << c.flags;
        EXPECT_EQ(static_cast<int>(c.expected.size()), record.numOfSnap()) << c.flags;
    }
    // By volume id, as test clones are asked for.
    SMVolSnapInfo clones;
    SMVolumeInfo v;
    v.setSMVolumeId(volume80);
    clones.addVolume(v, false);
    // With these flags the id of the volume is the key. It was read from the record of job 99, so
    // only archive file 80 may come back.
    clones.setRetrieveValidFlags(0x48020);
    ZXSnapClientAPI client;
    ASSERT_TRUE(client.getVolumeSnaps(clones));
    EXPECT_EQ(std::set<unsigned long long>{80}, Files(clones));
    // A request that names nothing to look up is refused.
    SMVolSnapInfo nothing;
    // A record without lookup flags is an error, unlike a lookup that finds nothing.
    EXPECT_FALSE(client.getVolumeSnaps(nothing));
    EXPECT_EQ(ZXSM_ERR_BAD_REQUEST, client.getErrCode());
}

TEST_F(ArrayTest, ScriptedFailuresCarryTheirCodeForTheirCount) {
    ASSERT_TRUE(Snap(1234, {{"ds1", 77}}));
    const std::vector<std::pair<std::string, int>> cases = {
        {"getVolumeSnaps", ZXSM_ERR_MOUNTED_BY_COORDINATOR}, {"mountVolumes", ZXSM_ERR_MOUNTED_TO_OTHER_PROXY},
        {"mountVolumes", ZXSM_ERR_MOUNT_FAILED},             {"unmountVolumes", ZXSM_ERR_VOLUME_RESERVED},
        {"doKELQLiveMount", ZXSM_ERR_LIVE_MOUNT_FAILED},     {"mountVolumes", ZXSM_ERR_PROXYLESS_VALIDATION},
    };
    SMVolSnapInfo base = ByJob(1234);
    base.setTestReservationTime(3600);
    SetPath(base, MountPath(kServer, "esx1", "admin", kPassword));
    for (const auto& c : cases) {
        // The script makes the next two calls of that name fail with the code. Attempts 0 and 1
        // meet it and attempt 2 finds it used up.
        array->FailCall(c.first, c.second, 2);
        for (int attempt = 0; attempt < 3; ++attempt) {
            // A new copy and a new client for each attempt, so an error from the attempt before
            // cannot be mistaken for this one's.
            SMVolSnapInfo record = base;
            ZXSnapClientAPI client;
            bool ok = false;
            if (c.first == "getVolumeSnaps") ok = client.getVolumeSnaps(record);
            if (c.first == "mountVolumes") ok = client.mountVolumes(record);
            if (c.first == "unmountVolumes") ok = client.unmountVolumes(record);
            if (c.first == "doKELQLiveMount") ok = client.doKELQLiveMount(record);
            std::string text;
            if (attempt < 2) {
                EXPECT_FALSE(ok) << c.first << " " << attempt;
                EXPECT_EQ(c.second, record.getErrorCode()) << c.first;
                EXPECT_EQ(c.second, client.getErrCodeAndStr(text));
                EXPECT_FALSE(text.empty());
            } else {
                // The third attempt need not succeed. An unmount of a snapshot that is not mounted
                // still fails, but with its own code and no longer with the scripted one.
                EXPECT_NE(c.second, client.getErrCode()) << c.first;
            }
            // A mount that went through is undone, so the next case starts unmounted. A live mount
            // has to go through the live unmount, because the plain one is refused while the
            // reservation lasts.
            if (ok && c.first == "doKELQLiveMount") {
                ASSERT_TRUE(client.doKELQLiveUnmount(record));
            } else if (ok && c.first != "getVolumeSnaps") {
                ASSERT_TRUE(client.unmountVolumes(record));
            }
        }
    }
    // A failure scripted behind passing calls: only the second mount fails.
    array->FailCall("mountVolumes", ZXSM_ERR_MOUNT_FAILED, 1, 1);
    // The last argument of the script lets one call pass first, so the results are success,
    // failure, success. The unmount after each success is needed since a second mount of a mounted
    // snapshot is refused.
    for (bool expected : {true, false, true}) {
        SMVolSnapInfo record = base;
        ZXSnapClientAPI client;
        EXPECT_EQ(expected, client.mountVolumes(record)) << record.getErrorString();
        if (expected) {
            EXPECT_TRUE(client.unmountVolumes(record)) << record.getErrorString();
        }
    }
}

TEST_F(ArrayTest, AFailedCreateLeavesNothing) {
    // Scripted in the create, a storage failure half way, and a create that
    // never finished.
    array->FailCall("createVolumeSnaps", ZXSM_ERR_STORAGE, 1);
    EXPECT_FALSE(Snap(1, {{"ds1", 1}}));
    SMVolSnapInfo failed;
    // ds1 comes first and can be copied; "gone" then fails because its LUN does not exist. The
    // copy of ds1 must be taken back, as the request succeeds or fails as a whole.
    EXPECT_FALSE(Snap(2, {{"ds1", 2}, {"gone", 3}}, &failed));
    EXPECT_EQ(ZXSM_ERR_STORAGE, failed.getErrorCode());
    // Here the create itself went through and the step after it fails, so a finished snapshot has
    // to be removed again.
    array->FailCall("postCreateVolumeSnaps", ZXSM_ERR_STORAGE, 1);
    EXPECT_FALSE(Snap(3, {{"ds1", 4}}));
    EXPECT_TRUE(array->Snapshots().empty());
    // Both the array's list and the folder on disk are checked, since either could keep something
    // that the other has dropped.
    EXPECT_EQ(0u, SnapFolders());
    for (int job : {1, 2, 3}) EXPECT_TRUE(ByJob(job).getVolumes().empty());
    // Volumes the arrays do not serve are refused before anything happens.
    EXPECT_FALSE(Snap(4, {{"local", 5}}, &failed));
    EXPECT_EQ(ZXSM_ERR_NO_ARRAY, failed.getErrorCode());
    // Jobs 1, 2 and 3 reached the create, and a scripted failure counts as a call. Job 4 was
    // stopped in an earlier step, so it adds none.
    EXPECT_EQ(3, array->CallCount("createVolumeSnaps"));
}

TEST_F(ArrayTest, DelaysSleepOnTheFakeClock) {
    ZxEnv::FakeTime clock;
    array->DelayCall("createVolumeSnaps", 7000);
    ASSERT_TRUE(Snap(1234, {{"ds1", 77}}));
    // The delay of 7000 ms is taken from the fake clock, so the test can check it exactly without
    // waiting for it.
    EXPECT_EQ(7000u, clock.TotalSleptMs());
}

TEST_F(ArrayTest, MountsOnAHostAsAResignaturedDatastoreAndUnmounts) {
    Write("vm1", 'A');
    ASSERT_TRUE(Snap(1234, {{"ds1", 77}, {"nfs1", 78}}));
    Write("vm1", 'C');
    SMVolSnapInfo record = ByJob(1234);
    SetPath(record, MountPath(kServer, "esx1", "admin", kPassword));
    ZXSnapClientAPI client;
    // Taken before the mount. The NFS snapshot brings no LUN, so mounting both snapshots must
    // raise this count by exactly one.
    const size_t hostLuns = world->FindHost("esx1")->luns.size();
    ASSERT_TRUE(client.mountVolumes(record)) << record.getErrorString();

    // The name of a mounted datastore is built from the source's name and the ids of its snapshot:
    // here job 1234 and archive file 77. Other tests look up and clean up mounts by this form.
    const SimDatastore* mounted = world->FindDatastore("ds1_QY_BACKUP_1234_2_77");
    ASSERT_NE(nullptr, mounted);
    ASSERT_NE(nullptr, world->FindDatastore("nfs1_QY_BACKUP_1234_2_78"));
    EXPECT_EQ(std::vector<std::string>{"esx1"}, mounted->hosts);
    // The copy needs a UUID of its own because the source stays visible to the same host; two
    // volumes with one signature could not be told apart.
    EXPECT_NE(world->FindDatastore("ds1")->strUuid, mounted->strUuid);
    ASSERT_EQ(1u, mounted->luns.size());
    const SimLun* lun = world->FindLun(mounted->luns[0]);
    ASSERT_NE(nullptr, lun);
    EXPECT_NE("naa.600a0b8000000001", lun->strCanonicalName);
    EXPECT_EQ(hostLuns + 1, world->FindHost("esx1")->luns.size());
    EXPECT_EQ("ds1_QY_BACKUP_1234_2_77", record.getVolumes()[0].getMountDevice());
    EXPECT_EQ(1, record.getVolumes()[0].getMountStatus());
    // The record is updated by the mount, so the snapshot's device text now names the UUID of the
    // copied LUN and not that of the source.
    EXPECT_NE(std::string::npos, record.getSnapList()[0].getSnapDevice().find(",lunuuid:" + lun->strUuid + ","));
    // The copy of the LUN carries the new signature, the source keeps its own.
    EXPECT_EQ((std::map<std::string, std::string>{{mounted->strName, mounted->strUuid}}),
              Discovered(world->LunImagePath(lun->strCanonicalName)));
    EXPECT_EQ((std::map<std::string, std::string>{{"ds1", world->FindDatastore("ds1")->strUuid}}),
              Discovered(world->LunImagePath("naa.600a0b8000000001")));
    // The datastore holds the files as the snapshot froze them.
    EXPECT_EQ('A', ReadFirst("[ds1_QY_BACKUP_1234_2_77] vm1/vm1.vmdk"));
    // The machine's live disk keeps 'C', so the mount neither reverts the source nor shares later
    // writes with it.
    EXPECT_EQ('C', ReadFirst(VM("vm1").disks[0].CurrentFile()));
    // The manager's own records tell the mount.
    EXPECT_EQ("ds1_QY_BACKUP_1234_2_77", ByJob(1234).getVolumes()[0].getMountDevice());
    // Neither the log nor the dump shows the password.
    for (const auto& line : array->Log()) EXPECT_EQ(std::string::npos, line.find("c}ret")) << line;
    EXPECT_EQ(std::string::npos, record.dump("").find("c}ret"));

    // The unmount takes the same record that the mount filled in and releases both snapshots in
    // one request.
    ASSERT_TRUE(client.unmountVolumes(record)) << record.getErrorString();
    EXPECT_EQ(nullptr, world->FindDatastore("ds1_QY_BACKUP_1234_2_77"));
    EXPECT_EQ(nullptr, world->FindDatastore("nfs1_QY_BACKUP_1234_2_78"));
    EXPECT_EQ(nullptr, world->FindLun(lun->strCanonicalName));
    EXPECT_EQ(hostLuns, world->FindHost("esx1")->luns.size());
    EXPECT_EQ(0, record.getVolumes()[0].getMountStatus());
    EXPECT_FALSE(std::filesystem::exists(array->Folder() + "/mounts/1"));
    // A second unmount of the same record is an error with its own code, not a silent success.
    EXPECT_FALSE(client.unmountVolumes(record));
    EXPECT_EQ(ZXSM_ERR_NOT_MOUNTED, client.getErrCode());
}

TEST_F(ArrayTest, OnlyMountedSnapshotsHaveTheirMountTimeExtended) {
    ZxEnv::FakeTime clock;
    ASSERT_TRUE(Snap(1234, {{"ds1", 77}}));
    SMVolSnapInfo record = ByJob(1234);
    ZXSnapClientAPI client;
    long all = 0, hours = 5;
    // A snapshot that is not mounted has no mount time to extend, so the request is refused and
    // leaves the snapshot as it was.
    EXPECT_FALSE(client.extendSnapVolumeMount(record, all, hours));
    EXPECT_EQ(ZXSM_ERR_NOT_MOUNTED, client.getErrCode());
    SetPath(record, MountPath(kServer, "esx1", "admin", kPassword));
    ASSERT_TRUE(client.mountVolumes(record));
    ASSERT_TRUE(client.extendSnapVolumeMount(record, all, hours));
    ASSERT_TRUE(client.extendSnapVolumeMount(record, all, hours));
    // Extensions add up: two of 5 hours give 10 * 3600 = 36000 seconds after the time of the fake
    // clock, which stands still between the mount and this check.
    EXPECT_EQ(clock.Now() + 10 * 3600, array->Snapshots()[0].llMountExpiry);
    EXPECT_TRUE(client.unmountVolumes(record));
}

TEST_F(ArrayTest, TheMountPathIsCheckedBeforeAnythingIsMounted) {
    ASSERT_TRUE(Snap(1234, {{"ds1", 77}, {"nfs1", 78}}));
    const size_t before = world->datastores.size();
    // Each path is wrong in one point: another server, an unknown host, a password that lacks its
    // last letter, an unknown user, and no host at all. The third would pass if the password were
    // compared by its beginning only. They share one error code, and the datastore count below
    // shows that nothing was mounted first.
    const std::vector<std::string> paths = {
        MountPath("other.vc", "esx1", "admin", kPassword), MountPath(kServer, "esx9", "admin", kPassword),
        MountPath(kServer, "esx1", "admin", "se,c}re"),   MountPath(kServer, "esx1", "root", kPassword),
        "{vcname:" + std::string(kServer) + ",username:admin,password:" + kPassword + "}",
    };
    for (const auto& path : paths) {
        SMVolSnapInfo record = ByJob(1234);
        SetPath(record, path);
        ZXSnapClientAPI client;
        EXPECT_FALSE(client.mountVolumes(record));
        EXPECT_EQ(ZXSM_ERR_MOUNT_PATH, client.getErrCode());
        EXPECT_EQ(before, world->datastores.size());
    }
}

TEST_F(ArrayTest, AMachineRegisteredFromTheSnapshotRevertsToWhatItsSnapshotFroze) {
    // Makes the world answer under kServer, so the bridge can log in to it and register machines
    // as it would with a real server.
    ScopedServer server(kServer, world);
    VISDKCppBridge::CVISDKCppBridge bridge;
    ASSERT_EQ(1, bridge.Connect(kServer, "admin", kPassword));
    Write("vm1", 'A');
    std::string moref, error;
    ASSERT_TRUE(world->CreateSnapshot(VM("vm1"), "backup", "", false, false, true, moref, error)) << error;
    // Read now, because the snapshot is removed from the live machine below. The disk file listed
    // in the snapshot holds 'A', while later writes go elsewhere.
    const char frozen = ReadFirst(world->FindSnapshot(VM("vm1"), moref)->vecDiskFiles[0]);
    Write("vm1", 'B');
    // The guest writes between the machine's snapshot and the array's.
    array->SetCreateHook([&]() { Write("vm1", 'D'); });
    // The array copies the machine as it stands after the hook: its own snapshot still present and
    // 'D' as the newest write. Removing the snapshot from the live machine and writing 'E' come
    // later and must not reach the copy.
    ASSERT_TRUE(Snap(1234, {{"ds1", 77}}));
    ASSERT_TRUE(world->RemoveSnapshot(VM("vm1"), moref, error)) << error;
    Write("vm1", 'E');

    SMVolSnapInfo record = ByJob(1234);
    SetPath(record, MountPath(kServer, "esx1", "admin", kPassword));
    ZXSnapClientAPI client;
    ASSERT_TRUE(client.mountVolumes(record)) << record.getErrorString();
    std::string guid;
    ASSERT_EQ(1, bridge.RegisterVM("esx1", "[ds1_QY_BACKUP_1234_2_77] vm1/vm1.vmx", "vm1_1234_QY_BACKUP", "", "",
                                   guid))
        << bridge.GetLastErrorString();
    SimVM& copy = VM("vm1_1234_QY_BACKUP");
    // The snapshot was deleted on the live machine, yet the copy still has it, since it is read
    // from the files that the array froze.
    ASSERT_EQ(1u, copy.snapshots.size());
    EXPECT_EQ("backup", copy.snapshots[0].strName);
    EXPECT_EQ('D', ReadFirst(copy.disks[0].CurrentFile()));

    // A registered machine uses the mounted datastore, so the unmount is refused and the datastore
    // stays. Once the machine is unregistered below, the same request goes through.
    EXPECT_FALSE(client.unmountVolumes(record));
    EXPECT_EQ(ZXSM_ERR_IN_USE, client.getErrCode());
    ASSERT_NE(nullptr, world->FindDatastore("ds1_QY_BACKUP_1234_2_77"));

    ASSERT_TRUE(world->RevertToSnapshot(copy, copy.snapshots[0].strMoref, error)) << error;
    EXPECT_EQ('A', frozen);
    // The revert leads from 'D' back to 'A' within the copy, while the live machine keeps its 'E'.
    EXPECT_EQ(frozen, ReadFirst(copy.disks[0].CurrentFile()));
    EXPECT_EQ('E', ReadFirst(VM("vm1").disks[0].CurrentFile()));

    ASSERT_EQ(1, bridge.UnregisterVM("vm1_1234_QY_BACKUP", ""));
    EXPECT_TRUE(client.unmountVolumes(record)) << record.getErrorString();
}

// Mounted for the proxy, a LUN becomes a device the proxy's discovery finds
// as the datastore, holding the disks' extents as the snapshot froze them
// where the block maps put them; an NFS snapshot becomes an exported folder.
void CheckProxylessMount(ArrayTest& t) {
    // Data at the start of the disk and where the volume's headers would lie
    // were the disk laid out at the front of the LUN.
    for (unsigned long long at : {0ULL, 1ULL << 20, 5ULL << 20}) {
        // The letter follows from the offset in MiB: 'a' at 0, 'b' at 1 MiB and 'f' at 5 MiB. Data
        // that lands at the wrong place therefore differs from what is expected there.
        std::string block(4096, static_cast<char>('a' + at / kMiB)), error;
        ASSERT_TRUE(t.world->WriteGuestDisk(t.VM("vm1"), 0, at, block.data(), block.size(), error)) << error;
    }
    const std::string layer = t.VM("vm1").disks[0].CurrentFile();
    std::string frozen(8 * kMiB, '\0'), error;
    // The whole disk of 8 MiB is read before the snapshot and serves as the expected content. The
    // later write of 'C' changes the live disk, so a device that showed the live data would not
    // match.
    ASSERT_TRUE(t.world->ReadDiskContent(layer, 0, &frozen[0], frozen.size(), error)) << error;
    ASSERT_TRUE(t.Snap(1234, {{"ds1", 77}, {"nfs1", 78}}));
    t.Write("vm1", 'C');
    SMVolSnapInfo record = t.ByJob(1234);
    record.setKELQMountMode(2 | ArraySim::kProxylessMountMode);
    // The host name is left empty: this mode presents the snapshot to the proxy, and no host takes
    // part.
    ArrayTest::SetPath(record, MountPath(kServer, "", "admin", kPassword));
    ZXSnapClientAPI client;
    const bool mounted = client.mountVolumes(record);
    // A machine may offer the loop control file and still refuse to set up a device. Such a
    // failure skips the check, while other mount errors fail it.
    if (!mounted && record.getErrorString().find("loop") != std::string::npos)
        GTEST_SKIP() << "No loop device: " << record.getErrorString();
    ASSERT_TRUE(mounted) << record.getErrorString();
    EXPECT_TRUE(record.getSnapActionFlags() & ArraySim::kProxylessActionFlag);
    const std::string device = record.getVolumes()[0].getMountDevice();
    EXPECT_EQ(device, record.getSnapList()[0].getSnapDevice());

    const SimDatastore& ds1 = *t.world->FindDatastore("ds1");
    // The device shows the datastore's original label and UUID. Unlike a mount on a host, the copy
    // is not given a new signature until the proxy asks for one below.
    EXPECT_EQ((std::map<std::string, std::string>{{"ds1", ds1.strUuid}}), Discovered(device));
    unsigned long long size = 0;
    std::vector<World::BlockMap> maps;
    std::vector<std::pair<std::string, std::string>> keys;
    // The map is taken from the live disk and gives positions only; the bytes come from the
    // device. Both agree because the copy of the LUN keeps the layout of the source.
    ASSERT_TRUE(t.world->DiskBlockMap(layer, size, maps, keys, error)) << error;
    EXPECT_TRUE(ReadByBlockMap(device, maps, size) == frozen);
    // The proxy's new signature leaves the disks as they were.
    {
        // The inner scope drops this device tree before Discovered builds its own for the same
        // device.
        ZxDeviceTreeDouble tree;
        tree.AddDevice(device);
        VMFSSanInfo san;
        ASSERT_TRUE(san.Discovery());
        ASSERT_TRUE(san.ResignatureDatastore(device, "snap-ds1"));
    }
    const auto resigned = Discovered(device);
    ASSERT_EQ(1u, resigned.count("snap-ds1"));
    EXPECT_NE(ds1.strUuid, resigned.at("snap-ds1"));
    // The old block map still applies after the new signature, so the change touched the volume's
    // identity and left the disk extents in place.
    EXPECT_TRUE(ReadByBlockMap(device, maps, size) == frozen);

    // The second volume is the NFS one. Its mount device is a folder path, not a device, and the
    // same path must appear among the world's exports until the unmount removes both.
    const std::string folder = record.getVolumes()[1].getMountDevice();
    EXPECT_TRUE(std::filesystem::exists(folder + "/vm2/vm2.vmx"));
    bool exported = false;
    for (const auto& share : t.world->nfsExports) exported = exported || share.strFolder == folder;
    EXPECT_TRUE(exported);

    ASSERT_TRUE(client.unmountVolumes(record)) << record.getErrorString();
    EXPECT_FALSE(std::filesystem::exists(folder));
    for (const auto& share : t.world->nfsExports) EXPECT_NE(folder, share.strFolder);
}

TEST_F(ArrayTest, ProxylessMountPresentsLunsAndExports) { CheckProxylessMount(*this); }

TEST_F(ArrayTest, ProxylessMountOnLoopDevices) {
    // Needs write access to the loop control device; without it the test is skipped, since that is
    // a matter of the machine's rights and not of the code.
    if (access("/dev/loop-control", W_OK) != 0) GTEST_SKIP() << "No loop device control on this machine";
    // Replaces the world and array made by the constructor with ones that present LUNs through
    // loop devices. It must come before any write or snapshot, as the world is built anew.
    Build(ArraySim::NewLoopDevices());
    CheckProxylessMount(*this);
}

TEST_F(ArrayTest, RevertPutsTheListedFilesBack) {
    std::string original, error;
    ASSERT_TRUE(world->ReadDatastoreFile("[ds1] vm1/vm1.vmx", original, error)) << error;
    ASSERT_TRUE(world->WriteDatastoreFile("[ds1] sub/note.txt", "kept", error)) << error;
    ASSERT_TRUE(Snap(1234, {{"ds1", 77}}));
    ASSERT_TRUE(world->WriteDatastoreFile("[ds1] vm1/vm1.vmx", "changed", error)) << error;
    // A folder of the datastore replaced by a link that leads outside it.
    const std::string outside = dir.Path() + "/outside";
    std::filesystem::create_directories(outside);
    // The snapshot still holds sub/note.txt, but in the live datastore the folder is now a link. A
    // revert that followed it would write the file outside the datastore.
    std::filesystem::remove_all(world->FindDatastore("ds1")->strFolder + "/sub");
    std::filesystem::create_directory_symlink(outside, world->FindDatastore("ds1")->strFolder + "/sub");
    SMVolSnapInfo record;
    record.reset(0);
    record.setRetrieveValidFlags(0x26);
    record.setArchFileId(77);
    ZXSnapClientAPI client;
    ASSERT_TRUE(client.getVolumeSnaps(record));
    // Names that leave the datastore, or that the snapshot lacks, revert nothing.
    const std::vector<std::pair<std::string, int>> refused = {
        {"../nfs1/vm2/vm2.vmx", ZXSM_ERR_BAD_REQUEST},
        {"/etc/hostname", ZXSM_ERR_BAD_REQUEST},
        {"vm1/missing.vmx", ZXSM_ERR_NOT_FOUND},
        {"sub/note.txt", ZXSM_ERR_BAD_REQUEST},
    };
    for (const auto& r : refused) {
        // Each request pairs a good name with a bad one, and the good one comes first. That
        // vm1.vmx still reads "changed" shows that the whole list is checked before the first file
        // is put back.
        EXPECT_FALSE(client.revertFiles(record, {FileInfo_t{"vm1/vm1.vmx"}, FileInfo_t{r.first}})) << r.first;
        EXPECT_EQ(r.second, client.getErrCode()) << r.first;
        std::string now;
        ASSERT_TRUE(world->ReadDatastoreFile("[ds1] vm1/vm1.vmx", now, error));
        EXPECT_EQ("changed", now);
    }
    // The refused request through the link wrote nothing at its target either.
    EXPECT_FALSE(std::filesystem::exists(outside + "/note.txt"));
    ASSERT_TRUE(client.revertFiles(record, {FileInfo_t{"vm1/vm1.vmx"}})) << record.getErrorString();
    std::string reverted;
    ASSERT_TRUE(world->ReadDatastoreFile("[ds1] vm1/vm1.vmx", reverted, error));
    EXPECT_EQ(original, reverted);
}

TEST_F(ArrayTest, AJobRecordClonesForOneMachine) {
    ASSERT_TRUE(Snap(1234, {{"ds1", 77}, {"nfs1", 78}}));
    const SMVolSnapInfo job = ByJob(1234);
    std::list<SMVolSnapInfo> clones;
    EXPECT_NE(0, job.cloneForKELQV2_VMware("not json", clones));
    // The request names the machine and the archive file of its datastore. Id 78 belongs to nfs1,
    // so the clone keeps that one volume and its snapshot and drops ds1.
    ASSERT_EQ(0, job.cloneForKELQV2_VMware(R"({"VMs":[{"vmname":"vm2","vmguid":"g2","datastores":[)"
                                           R"({"archiveFileId":"78","guid":"","name":"nfs1"}]}]})",
                                           clones));
    ASSERT_EQ(1u, clones.size());
    SMVolSnapInfo& vm = clones.front();
    ASSERT_EQ(1u, vm.getVolumes().size());
    ASSERT_EQ(1, vm.numOfSnap());
    const unsigned int snapId = vm.getSnapList()[0].getSnapId();
    // The clone refers to the same snapshot as the job's record, at index 1 there. Nothing is
    // copied on the array.
    EXPECT_EQ(job.getSnapList()[1].getSnapId(), snapId);
    EXPECT_EQ(101, vm.getVolumes()[0].getHypervisorType());

    // The clone gets a job and an archive file of its own before it is stored. The manager then
    // keeps it as another record of the same snapshot, found by file id 900, while the job's
    // record keeps 77 and 78.
    vm.getVolumes()[0].setJobId(555);
    vm.getVolumes()[0].setArchFileId(900);
    SMMetaDataInfo meta;
    // The metadata is tied to the clone's volume by that volume's id, which is how the lookup by
    // archive file can return it along with the volume.
    meta.setRefId(vm.getVolumes()[0].getSMVolumeId());
    meta.setRefType(1);
    meta.setMetaDataType(137);
    meta.setMetaData("vm-12");
    vm.addMetaData(meta, true);
    ZXSnapClientAPI client;
    ASSERT_TRUE(client.updateVolumeSnaps(vm)) << vm.getErrorString();

    SMVolSnapInfo byFile;
    byFile.setRetrieveValidFlags(0x26);
    byFile.setArchFileId(900);
    ASSERT_TRUE(client.getVolumeSnaps(byFile));
    ASSERT_EQ(1u, byFile.getVolumes().size());
    EXPECT_EQ(555, byFile.getVolumes()[0].getJobId());
    EXPECT_EQ(snapId, byFile.getSnapList()[0].getSnapId());
    ASSERT_EQ(1u, byFile.getMetaDataList().size());
    EXPECT_EQ("vm-12", byFile.getMetaDataList()[0].getMetaData());
    // The job's own record is unchanged.
    EXPECT_EQ((std::set<unsigned long long>{77, 78}), Files(ByJob(1234)));
}

// Engine 66 registers the machine from its mounted snapshot under the path
// text's name and names the clone after "cloneGUID:"; the unmount takes the
// clone away with the datastore, unless it runs.
TEST_F(ArrayTest, VMCloneEngineRegistersTheMachineFromTheSnapshot) {
    Write("vm1", 'A');
    // The engine is told which machine to register through the source GUID, so here it is the
    // machine's GUID and not left empty.
    ASSERT_TRUE(Snap(1234, {{"ds1", 77}}, nullptr, ArraySim::kVMCloneEngine, VM("vm1").strGuid));
    Write("vm1", 'C');
    const std::string withName = "{vcname:" + std::string(kServer) + ",esxname:esx1,dsname:vtrk_brevalock_mount," +
                                 "vmname:vm1_1234_QY_BACKUP,username:admin,password:" + kPassword + "}";
    const size_t machines = world->vms.size(), datastores = world->datastores.size();
    // Without a name to register under, nothing stays mounted.
    SMVolSnapInfo record = ByJob(1234);
    SetPath(record, MountPath(kServer, "esx1", "admin", kPassword));
    ZXSnapClientAPI client;
    EXPECT_FALSE(client.mountVolumes(record));
    EXPECT_EQ(ZXSM_ERR_MOUNT_FAILED, client.getErrCode());
    // The mount fails at the registration, after the path was accepted. The counts show that the
    // datastore was taken away again along with it.
    EXPECT_EQ(machines, world->vms.size());
    EXPECT_EQ(datastores, world->datastores.size());

    record = ByJob(1234);
    SetPath(record, withName);
    ASSERT_TRUE(client.mountVolumes(record)) << record.getErrorString();
    std::string error;
    const SimVM* clone = world->FindVM("vm1_1234_QY_BACKUP", "", false, error);
    ASSERT_NE(nullptr, clone) << error;
    // The mount device holds two facts in one text: the mounted datastore and the GUID of the
    // clone. The dsname of the path text does not appear; the datastore keeps the name built from
    // job and archive file.
    EXPECT_EQ("{device:ds1_QY_BACKUP_1234_2_77,cloneGUID:" + clone->strGuid + "}",
              record.getVolumes()[0].getMountDevice());
    // The source machine is still registered in the same world, so the clone must get another
    // GUID.
    EXPECT_NE(VM("vm1").strGuid, clone->strGuid);
    EXPECT_EQ("[ds1_QY_BACKUP_1234_2_77] vm1/vm1.vmx", clone->strConfigFile);
    EXPECT_EQ('A', ReadFirst(clone->disks[0].CurrentFile()));
    EXPECT_EQ('C', ReadFirst(VM("vm1").disks[0].CurrentFile()));

    // A running clone keeps its datastore.
    world->FindVM("vm1_1234_QY_BACKUP", "", false, error)->nPowerState = POWER_ON;
    // The power state is what blocks this unmount. A clone that is switched off is removed
    // together with its datastore, whereas a machine registered by hand blocks the unmount until
    // it is unregistered.
    EXPECT_FALSE(client.unmountVolumes(record));
    EXPECT_EQ(ZXSM_ERR_IN_USE, client.getErrCode());
    world->FindVM("vm1_1234_QY_BACKUP", "", false, error)->nPowerState = POWER_OFF;
    ASSERT_TRUE(client.unmountVolumes(record)) << record.getErrorString();
    EXPECT_EQ(nullptr, world->FindVM("vm1_1234_QY_BACKUP", "", false, error));
    EXPECT_EQ(machines, world->vms.size());
    EXPECT_EQ(datastores, world->datastores.size());
}

// A second mount of mounted snapshots: a controller node sharing the mount
// learns where the coordinator mounted them (60014), a DR mount finds them
// held by another mount host (60206), anything else is refused. A DR mount
// is unmounted only with its own DR flags.
TEST_F(ArrayTest, SecondMountsAndDRMounts) {
    ASSERT_TRUE(Snap(1234, {{"ds1", 77}}));
    // Builds a new request from the stored record. The mount device is cleared because the record
    // would already carry the name of the first mount; a name found after the call must then come
    // from the call itself.
    const auto Request = [&](unsigned int mountHost, unsigned int flags, unsigned long long flagsEx) {
        SMVolSnapInfo record = ByJob(1234);
        SetPath(record, MountPath(kServer, "esx1", "admin", kPassword));
        for (auto& v : record.getVolumes()) {
            v.setMountHostId(mountHost);
            v.setMountDevice("");
        }
        record.setSnapActionFlags(flags);
        record.setSnapActionFlagsEx(flagsEx);
        return record;
    };
    ZXSnapClientAPI client;
    SMVolSnapInfo coordinator = Request(1, ArraySim::kMultiMountActionFlags, 0);
    ASSERT_TRUE(client.mountVolumes(coordinator)) << coordinator.getErrorString();
    const struct {
        const char* name;
        unsigned int mountHost;
        unsigned int flags;
        unsigned long long flagsEx;
        int code;
    } cases[] = {
        {"controller node", 2, ArraySim::kMultiMountActionFlags, 0, ZXSM_ERR_MOUNTED_BY_COORDINATOR},
        {"no multi mount", 2, 0, 0, ZXSM_ERR_ALREADY_MOUNTED},
        {"same mount host", 1, ArraySim::kMultiMountActionFlags, 0, ZXSM_ERR_ALREADY_MOUNTED},
        {"DR mount", 2, 0, ArraySim::kDRMountFlag, ZXSM_ERR_MOUNTED_TO_OTHER_PROXY},
    };
    // The codes depend on host and flags together. Host 2 with the multi mount flags learns where
    // the snapshot is mounted, but host 1 with the same flags is refused, since it already holds
    // the mount. The name of the datastore is filled in for the first case and stays empty in the
    // others.
    for (const auto& c : cases) {
        SMVolSnapInfo record = Request(c.mountHost, c.flags, c.flagsEx);
        EXPECT_FALSE(client.mountVolumes(record)) << c.name;
        EXPECT_EQ(c.code, client.getErrCode()) << c.name;
        EXPECT_EQ(c.code == ZXSM_ERR_MOUNTED_BY_COORDINATOR ? "ds1_QY_BACKUP_1234_2_77" : "",
                  record.getVolumes()[0].getMountDevice())
            << c.name;
    }
    ASSERT_TRUE(client.unmountVolumes(coordinator)) << coordinator.getErrorString();

    const unsigned long long testFailover = ArraySim::kDRMountFlag | ArraySim::kDRTestFailoverFlag;
    SMVolSnapInfo dr = Request(2, 0, testFailover);
    ASSERT_TRUE(client.mountVolumes(dr)) << dr.getErrorString();
    // The mount was made with both DR flags. Sending none, or the DR mount flag without the test
    // failover flag, is refused as a bad request and leaves the datastore mounted.
    for (unsigned long long flagsEx : {0ULL, ArraySim::kDRMountFlag}) {
        SMVolSnapInfo record = dr;
        record.setSnapActionFlagsEx(flagsEx);
        EXPECT_FALSE(client.unmountVolumes(record)) << flagsEx;
        EXPECT_EQ(ZXSM_ERR_BAD_REQUEST, client.getErrCode()) << flagsEx;
    }
    EXPECT_NE(nullptr, world->FindDatastore("ds1_QY_BACKUP_1234_2_77"));
    ASSERT_TRUE(client.unmountVolumes(dr)) << dr.getErrorString();
    EXPECT_EQ(nullptr, world->FindDatastore("ds1_QY_BACKUP_1234_2_77"));
}

// A live mount holds its reservation: a plain unmount before it runs out is
// refused as reserved, after it or through the live unmount it goes.
TEST_F(ArrayTest, LiveMountsKeepTheirReservation) {
    ZxEnv::FakeTime clock;
    ASSERT_TRUE(Snap(1234, {{"ds1", 77}}));
    ZXSnapClientAPI client;
    // The two rounds use the same snapshot one after the other, so the second also shows that the
    // first one's unmount left it free to be mounted again.
    for (bool liveUnmount : {false, true}) {
        SMVolSnapInfo record = ByJob(1234);
        SetPath(record, MountPath(kServer, "esx1", "admin", kPassword));
        record.setTestReservationTime(3600);
        ASSERT_TRUE(client.doKELQLiveMount(record)) << record.getErrorString();
        ASSERT_EQ(1u, array->Snapshots().size());
        const std::string name = array->Snapshots()[0].strMountName;
        EXPECT_NE(0u, record.getVolumes()[0].getMountVolumeId());
        if (liveUnmount) {
            EXPECT_TRUE(client.doKELQLiveUnmount(record)) << record.getErrorString();
        } else {
            EXPECT_FALSE(client.unmountVolumes(record));
            EXPECT_EQ(ZXSM_ERR_VOLUME_RESERVED, client.getErrCode());
            EXPECT_NE(nullptr, world->FindDatastore(name));
            // The clock takes milliseconds and the reservation is 3600 seconds, so 3601 * 1000
            // moves it just past the end.
            clock.Advance(3601 * 1000UL);
            EXPECT_TRUE(client.unmountVolumes(record)) << record.getErrorString();
        }
        EXPECT_EQ(nullptr, world->FindDatastore(name)) << liveUnmount;
    }
}

TEST(StorageArrayWorldFile, ArraysComeFromTheWorldFile) {
    ZxTest::TempDir dir;
    // The text opens the world's object and leaves it open; each load below adds its own arrays
    // and the closing brace. "ds1" is the one datastore that they may name.
    const std::string head = R"({"server":{"name":"vc"},"datacenters":[{"name":"DC","datastores":[{"name":"ds1"}]}],)";
    std::string error;
    auto world = LoadWorldText(head + R"("storageArrays":[{"name":"a1","vendor":"V","engines":[3,42],)"
                                      R"("datastores":["ds1"]},{"name":"a2","snapshots":"non-persistent"}]})",
                               error, dir.Path() + "/w1");
    ASSERT_NE(nullptr, world) << error;
    ASSERT_EQ(2u, world->storageArrays.size());
    EXPECT_EQ("V", world->storageArrays[0].strVendor);
    EXPECT_EQ((std::vector<int>{3, 42}), world->storageArrays[0].engines);
    // An array without a "snapshots" entry counts as persistent. Another value than the known ones
    // is refused as a whole, with a null world and a message, as is a datastore that the world
    // lacks.
    EXPECT_EQ(ZXSM_SNAP_PERSISTENT, world->storageArrays[0].nSnapPersistence);
    EXPECT_EQ(ZXSM_SNAP_NON_PERSISTENT, world->storageArrays[1].nSnapPersistence);
    EXPECT_EQ(nullptr, LoadWorldText(head + R"("storageArrays":[{"name":"a1","snapshots":"sometimes"}]})", error,
                                     dir.Path() + "/w3"));
    EXPECT_NE(std::string::npos, error.find("snapshots must be"));
    EXPECT_EQ(nullptr, LoadWorldText(head + R"("storageArrays":[{"name":"a1","datastores":["ds9"]}]})", error,
                                     dir.Path() + "/w2"));
    EXPECT_NE(std::string::npos, error.find("ds9"));
}

// The default world brings its array and a backup system along when the
// setting names a folder for their files: the demo's machine on the array's
// datastore is snapped with an archive file the backup system reserved, and
// the snapshot mounts on a host. Forgetting the world takes both away.
TEST(StorageArrayWorldFile, TheDefaultWorldInstallsItsArrayAndABackupSystemWithTheSetting) {
    ZxTest::TempDir dir;
    ZXPlatformStore::ScopedOverrides settings;
    // Must be set before the default world is built. ForgetDefaultWorld drops one that an earlier
    // test may have left, so that FindServer below builds it again with this setting.
    settings.Set("vSphereSim", "sArrayFolder", dir.Path() + "/stand-ins");
    ForgetDefaultWorld();
    bool vcenter = false;
    std::shared_ptr<World> world = FindServer("vcenter.demo.local", vcenter);
    ASSERT_TRUE(world) << DefaultWorldError();
    std::string error;
    SimVM* app = world->FindVM("app01", "", false, error);
    ASSERT_NE(nullptr, app) << error;
    ASSERT_EQ(1u, world->storageArrays.size());
    EXPECT_EQ(std::vector<std::string>{"datastore2"}, world->storageArrays[0].datastores);
    // Searching backwards from position 0 makes this a test for the prefix: the machine's
    // configuration, and below each of its disks, lies on the datastore that the array serves.
    EXPECT_EQ(0u, app->strConfigFile.rfind("[datastore2] ", 0)) << app->strConfigFile;
    ASSERT_FALSE(app->disks.empty());
    for (const auto& disk : app->disks) EXPECT_EQ(0u, disk.strFile.rfind("[datastore2] ", 0)) << disk.strFile;

    ZXArchive archive(nullptr, false, "array snapshot");
    archive.SetJobID(31);
    CreateArgs_t args;
    CreateRet_t reserved;
    ASSERT_EQ(0, archive.CreateArchiveForSnapBackup(args, reserved));
    ASSERT_NE(0u, reserved.ullArchFileId);
    // The archive file comes from the backup system and not from a constant, so the snapshot, its
    // record and the name of the mounted datastore all depend on the id reserved above.
    ASSERT_TRUE(ArrayTest::Snap(31, {{"datastore2", reserved.ullArchFileId}}));
    SMVolSnapInfo record = ArrayTest::ByJob(31);
    ArrayTest::SetPath(record, MountPath("vcenter.demo.local", "esx1.demo.local", world->accounts[0].strUser,
                                         world->accounts[0].strPassword));
    ZXSnapClientAPI client;
    ASSERT_TRUE(client.mountVolumes(record)) << record.getErrorString();
    const std::string mounted = "datastore2_QY_BACKUP_31_2_" + std::to_string(reserved.ullArchFileId);
    EXPECT_NE(nullptr, world->FindDatastore(mounted));
    // Swaps the datastore name in brackets and keeps the rest of the path, so the file looked for
    // is the machine's own configuration inside the snapshot.
    const std::string config = "[" + mounted + "]" + app->strConfigFile.substr(app->strConfigFile.find(']') + 1);
    EXPECT_TRUE(world->DatastoreFileExists(config)) << config;
    EXPECT_TRUE(client.unmountVolumes(record)) << record.getErrorString();
    EXPECT_EQ(nullptr, world->FindDatastore(mounted));
    // The arrays' files stay in the named folder.
    EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/stand-ins/array"));

    ForgetDefaultWorld();
    // With the world gone no manager answers, so the lookup fails, and the archive creation below
    // fails for want of a backup system. The setting still exists at this point, so neither call
    // builds the world again.
    EXPECT_FALSE(ZXSnapClientAPI().getVolumeSnaps(record));
    ZXArchive without(nullptr, false, "array snapshot");
    without.SetJobID(31);
    EXPECT_NE(0, without.CreateArchiveForSnapBackup(args, reserved));
}

}  // namespace

namespace {
// The four requests of one machine's own snapshot, as a per-VM step makes
// them: one volume naming the machine, the VM reference before the volume
// has its id.
bool SnapMachine(SimVM& vm, int engine, int job, SMVolSnapInfo& record) {
    record.reset(0);
    record.setJobId(job);
    record.setSnapShotEngineId(engine);
    SMVolumeInfo volume;
    volume.setSourceDevice(vm.strName);
    volume.setSourceGUID(vm.strGuid);
    // The volume flags depend on the engine, with 58 and 59 sharing one value. The source device
    // is the name of the machine here, not of a datastore as in Snap.
    volume.setVolumeFlags(engine == 58 || engine == 59 ? 0x2000000 : 0x20000000);
    record.addVolume(volume, true);
    SMMetaDataInfo reference;
    // The reference has no volume id yet, since ids are given out during the requests. The manager
    // ties it to the volume later, which the test of the stored record checks.
    reference.setRefType(1);
    reference.setMetaDataType(137);
    reference.setMetaData(vm.strMoref);
    record.addMetaData(reference, true);
    record.updateTransientMetadata(0, 1, 148, "0");
    ZXSnapClientAPI client;
    // The same four steps in the same order as for datastores, again ending at the first failure;
    // the error stays in the caller's record.
    return client.prepareVolumeSnaps(record) && client.preCreateVolumeSnaps(record) &&
           client.createVolumeSnaps(record) && client.postCreateVolumeSnaps(record);
}

// Gives the first answer of the wanted type. Entries with another reference type, such as the
// machine's own reference, are passed over, and an empty string means that the engine answered
// nothing.
std::string Answer(const SMVolSnapInfo& record, int type) {
    for (const auto& meta : record.getMetaDataList())
        if (meta.getRefType() == 2 && meta.getMetaDataType() == type) return meta.getMetaData();
    return std::string();
}
}  // namespace

TEST_F(ArrayTest, APerVMEngineTakesAVMSnapshotOfTheMachineAndAnswersItsReference) {
    struct Case {
        int engine;
        int answerType;      // 0: the engine answers nothing
        const char* prefix;  // what comes before the reference
    };
    // Engine 77 puts the reference of the VM snapshot after a "|", engine 58 after
    // "vvolSnapshot=". Engine 66 answers nothing because it takes no VM snapshot of the machine.
    const Case cases[] = {{77, 6, "|"}, {58, 1, "vvolSnapshot="}, {66, 0, ""}};
    int job = 500;
    for (const Case& c : cases) {
        SimVM& vm = VM("vm1");
        // Snapshots of earlier rounds stay on the machine, so the engine without an answer is
        // checked against this count and not against zero.
        const size_t before = vm.snapshots.size();
        SMVolSnapInfo record;
        ASSERT_TRUE(SnapMachine(vm, c.engine, ++job, record)) << c.engine << " " << record.getErrorString();
        ASSERT_EQ(1, record.numOfSnap()) << c.engine;
        const auto snaps = array->Snapshots();
        // The newest snapshot is the last in the list, so this is the one just made and not that
        // of an earlier engine.
        const std::string made = snaps.back().strVMSnapshot;
        if (c.answerType == 0) {
            EXPECT_TRUE(made.empty());
            EXPECT_EQ(before, VM("vm1").snapshots.size());
            continue;
        }
        ASSERT_FALSE(made.empty()) << c.engine;
        EXPECT_NE(nullptr, World::FindSnapshot(VM("vm1"), made));
        const std::string text = Answer(record, c.answerType);
        // The text must hold the prefix directly followed by the reference; what else the engine
        // puts around them is left open.
        EXPECT_NE(std::string::npos, text.find(c.prefix + made)) << text;
        // The snapshot job's records give the answer back, with the machine's
        // reference under the volume's id.
        SMVolSnapInfo listed = ByJob(job);
        ASSERT_EQ(1u, listed.getVolumes().size());
        EXPECT_EQ(text, Answer(listed, c.answerType));
        bool reference = false;
        for (const auto& meta : listed.getMetaDataList())
            reference = reference || (meta.getMetaDataType() == 137 && meta.getMetaData() == vm.strMoref &&
                                      meta.getRefId() == listed.getVolumes()[0].getSMVolumeId());
        EXPECT_TRUE(reference) << c.engine;
    }
}

TEST_F(ArrayTest, EachRequestOfAMachinesSnapshotFailsOnScriptAndLeavesNoVMSnapshot) {
    // Each round scripts a failure into another of the four steps. The late ones matter most: when
    // the last step fails, the VM snapshot has already been taken and must be removed from the
    // machine again. Job 600 can be used each time because a failed round leaves no record.
    for (const char* request : {"prepareVolumeSnaps", "preCreateVolumeSnaps", "createVolumeSnaps",
                                "postCreateVolumeSnaps"}) {
        array->FailCall(request, ZXSM_ERR_STORAGE, 1);
        SMVolSnapInfo record;
        EXPECT_FALSE(SnapMachine(VM("vm1"), 77, 600, record)) << request;
        EXPECT_EQ(ZXSM_ERR_STORAGE, record.getErrorCode()) << request;
        EXPECT_TRUE(VM("vm1").snapshots.empty()) << request;
        EXPECT_TRUE(array->Snapshots().empty()) << request;
    }
    // One request names one machine; an unknown machine is refused.
    SMVolSnapInfo two;
    SMVolumeInfo volume;
    volume.setSourceDevice("vm1");
    volume.setVolumeFlags(0x20000000);
    two.addVolume(volume, true);
    two.addVolume(volume, true);
    ZXSnapClientAPI client;
    // Two volumes with the machine flag make the request invalid, even though both name the same
    // machine. It is refused in the first step, before anything is taken.
    EXPECT_FALSE(client.prepareVolumeSnaps(two));
    EXPECT_EQ(ZXSM_ERR_BAD_REQUEST, two.getErrorCode());
    // This machine is not part of the world and has a name but no GUID, so the array cannot find
    // it and the request ends with ZXSM_ERR_NOT_FOUND.
    SimVM ghost;
    ghost.strName = "ghost";
    SMVolSnapInfo record;
    EXPECT_FALSE(SnapMachine(ghost, 77, 601, record));
    EXPECT_EQ(ZXSM_ERR_NOT_FOUND, record.getErrorCode());
}
