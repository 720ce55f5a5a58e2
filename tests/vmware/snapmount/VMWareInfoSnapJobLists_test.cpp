// The datastore and volume lists of an array snapshot job over a simulated
// vCenter, and the volume records the job turns them into: machines that
// cannot take part keep their code, the others bring their datastores; each
// volume gets a record, a reserved archive file and its datastore in the
// job's document.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "platform/armgr/BackupSystemSim.h"
#include "platform/log/EvDebug.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"

namespace {

using BackupSim::BackupSystemSim;

// The using-declarations give the tests public access to members of the base classes, so they can
// seed the job's vendor and read the lists that the methods leave in the object between calls. It
// overrides nothing, so the behaviour seen is that of CVMWareInfo.
class JobListsObject : public CVMWareInfo {
public:
    JobListsObject() : CVMWareInfo(static_cast<VirtualServerInstanceType>(101)) {}
    using CVMInfo::m_volSnapInfo;
    using CVMWareInfo::m_lstJobDatastores;
    using CVMWareInfo::m_mapDatastoreVMs;
    using CVMWareInfo::m_strStorageVendor;
    using CVMWareInfo::m_vecSnapDatastores;
    using CVMWareInfo::PrepareVMDatastoreList;
};

// esx1 sees the LUNs of three NETAPP datastores, one of another vendor and
// one whose LUN gives no inquiry text; nfs1 is an NFS export.
class SnapJobListsTest : public ::testing::Test {
protected:
    // The static calls reset state that belongs to the class and not to one object. Without them a
    // datastore cached by one test could answer for the same name in the next, where it sits in
    // another world.
    SnapJobListsTest() {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        CVMWareInfo::ClearDSCacheForTest();
        VSphereSim::ProcessControl().Clear();
        // Build names this folder as the job's metadata folder, so it has to exist before a
        // document is written there.
        results = dir.Path() + "/results";
        std::filesystem::create_directories(results);
    }
    // The body runs before the members are destroyed, so the explicit resets are what put the
    // object ahead of the server it is connected to, and both ahead of the cache clearing.
    // Uninstall also runs for tests that installed no backup system.
    ~SnapJobListsTest() override {
        BackupSystemSim::Uninstall();
        obj.reset();
        server.reset();
        CVMWareInfo::ClearDSCacheForTest();
        CVMWareInfo::ResetLocalVMIdentityForTest();
    }

    // Adds a LUN of 1 GiB. Page 0x83 gets the text "id " plus the name, for instance "id naa.61";
    // with inquiry false the page stays unset, while the vendor is still filled in, so the two can
    // be told apart by the tests.
    void Lun(VSphereSim::WorldBuilder& b, const std::string& name, const std::string& vendor, bool inquiry = true) {
        VSphereSim::SimLun& lun = b.Lun(name, 1LL << 30);
        lun.strVendor = vendor;
        if (inquiry) lun.pages[0x83] = {"id " + name};
    }

    // build adds the machines.
    void Build(const std::function<void(VSphereSim::WorldBuilder&)>& build) {
        // The machines' callback runs after the host, LUNs, datastores and array are in place, so
        // it can refer to them by name. Only then is the world built, served and connected to, and
        // a machine added to the builder later would not be seen.
        VSphereSim::WorldBuilder b("vc.jobs.test");
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        // naa.66 is visible to esx1 but carries no datastore, which leaves it free for the raw
        // mappings of single tests.
        b.Host("esx1").luns = {"naa.61", "naa.62", "naa.63", "naa.64", "naa.65", "naa.66"};
        Lun(b, "naa.61", "NETAPP");
        Lun(b, "naa.62", "NETAPP");
        // Lower case on purpose: ds3 has to count as the same vendor as ds1 and ds2, so a job over
        // the three passes only if the comparison ignores case.
        Lun(b, "naa.63", "netapp");
        Lun(b, "naa.64", "OTHERCO");
        Lun(b, "naa.65", "NETAPP", false);
        Lun(b, "naa.66", "NETAPP");
        b.Lun("naa.67", 1LL << 30).strVendor = "NETAPP";  // no host sees it
        const char* names[] = {"ds1", "ds2", "ds3", "dsX", "dsNoInquiry"};
        const char* luns[] = {"naa.61", "naa.62", "naa.63", "naa.64", "naa.65"};
        for (int i = 0; i < 5; ++i) b.Datastore(names[i], "VMFS", 1LL << 40, {"esx1"}).luns = {luns[i]};
        VSphereSim::SimDatastore& nfs = b.Datastore("nfs1", "NFS", 1LL << 40, {"esx1"});
        nfs.strRemoteHost = "filer1";
        nfs.strRemotePath = "/vol/nfs1";
        // dsX and its LUN naa.64 are left out of the array. naa.67 is in it although esx1 has no
        // path to it, which is what makes a mapping to it fail.
        b.StorageArray("array1", "NETAPP", {3}, {"ds1", "ds2", "ds3", "dsNoInquiry", "nfs1"}).luns = {
            "naa.61", "naa.62", "naa.63", "naa.65", "naa.66", "naa.67"};
        build(b);
        world = b.Build(dir.Path() + "/world");
        server.reset(new VSphereSim::ScopedServer("vc.jobs.test", world));
        obj.reset(new JobListsObject());
        ASSERT_NE(0, obj->GetBridge()->Connect("https://vc.jobs.test/sdk", "admin", "pw"));
        // The 900 comes back in the snapshot volume name ds3_QY_BACKUP_900_2 that the volume
        // record test expects.
        ctx.m_nJobID = 900;
        ctx.m_nSnapshotJobID = 900;
        // Engine 3 accepts one vendor per job, so it is the strict default. Tests that want
        // several vendors overwrite it after Build, since Build would set it back.
        ctx.m_nSnapEngineID = 3;
        ctx.m_strMetadataFolder = results;
        ctx.m_bSnapBackup = true;
    }

    // A job machine as the agent names it; ghost machines get a GUID of
    // their own.
    void Job(const std::string& name, unsigned int first = 0, unsigned int clientId = 0) {
        // Build has to come first, because the name is looked up in its world. The two numbers and
        // the "carried-" text are followed through to the job's record by the first test.
        SVMBasicInfo basic;
        basic.strVMName = name;
        basic.strHostName = "esx1";
        basic.nField11 = first;
        basic.nClientId = clientId;
        basic.strField10 = "carried-" + name;
        std::string error;
        VSphereSim::SimVM* vm = world->FindVM(name, "", false, error);
        // The name ends the made-up GUID, giving for instance 4210dead-0000-0000-0000-ghost1. Two
        // ghosts therefore stay two entries in the map that is keyed by GUID.
        basic.strVMGuid = vm ? vm->strGuid : "4210dead-0000-0000-0000-" + name;
        ctx.m_vecVMs.push_back(basic);
    }
    // Takes the GUID from the job's list and not from the world, so ghost machines are found too.
    // A name that was not given to Job yields an empty string.
    std::string Guid(const std::string& name) {
        for (const SVMBasicInfo& b : ctx.m_vecVMs)
            if (b.strVMName == name) return b.strVMGuid;
        return std::string();
    }
    // Reads through operator[], so asking for a machine without a record adds a default one to the
    // job's map.
    unsigned int CodeOf(const std::string& name) { return ctx.m_mapVMInfo[Guid(name)].nSnapErrorCode; }
    // Keeps the order of the job's list, so comparisons with the result check the order as well as
    // the names.
    std::vector<std::string> Datastores() {
        return std::vector<std::string>(obj->m_lstJobDatastores.begin(), obj->m_lstJobDatastores.end());
    }
    int LastCode() { return static_cast<int>(obj->GetLastVMError()); }

    // Declared first and so destroyed last: the folder outlives the world, server and object that
    // use files in it.
    ZxTest::TempDir dir;
    std::string results;
    ZXVMDetect::ScopedIdentity identity;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<JobListsObject> obj;
    MountCtx ctx;
};

// Machines that cannot take part keep their code and bring no datastore.
TEST_F(SnapJobListsTest, MachinesThatCannotTakePartKeepTheirCode) {
    Build([](VSphereSim::WorldBuilder& b) {
        // The configuration sits on ds1 and the disk on ds2, so this one machine has to bring two
        // datastores.
        b.Disk(b.VM("good", "esx1", "ds1"), 1 << 20, "ds2");
        // The machines that are refused sit on ds3. If ds3 turned up in the list, one of them
        // would have been let through.
        VSphereSim::SimVM& tmpl = b.VM("tmpl", "esx1", "ds3");
        tmpl.bTemplate = true;
        b.Disk(tmpl, 1 << 20);
        VSphereSim::SimVM& arch = b.VM("arch", "esx1", "ds3");
        // This configuration entry alone makes the machine count as archived; its disk would
        // otherwise be eligible.
        arch.extraConfig.push_back({"QyStub.ReparseData", "stub"});
        b.Disk(arch, 1 << 20);
        // Its single disk is independent, which leaves nothing to snapshot.
        b.Disk(b.VM("indep", "esx1", "ds3"), 1 << 20).bIndependent = true;
        VSphereSim::SimVM& mixed = b.VM("mixed", "esx1", "ds3");
        // The configuration on ds3 and the disk on dsX belong to different vendors, which engine 3
        // refuses.
        b.Disk(mixed, 1 << 20, "dsX");
        VSphereSim::SimVM& lost = b.VM("lostlun", "esx1", "ds3");
        b.Disk(lost, 1 << 20);
        // The mapped LUN exists but esx1 does not see it, so its details cannot be found.
        b.RdmDisk(lost, "naa.67", false);
    });
    for (const char* name : {"good", "ghost", "arch", "tmpl", "indep", "mixed", "lostlun"}) Job(name, 5, 77);
    // Raw mappings have to be switched on here, so that the LUN behind lostlun is looked up and
    // its failure shows.
    ctx.m_bRDMSnapEnabled = true;
    // The call succeeds although six of the seven machines are refused: one that can take part is
    // enough.
    ASSERT_EQ(1, obj->_PrepareDSListForSnap(ctx));

    const struct {
        const char* name;
        int code;
    } cases[] = {{"good", 0},
                 {"ghost", ErrorCodes::kVMNotFound},
                 {"arch", ErrorCodes::kArchived},
                 {"tmpl", ErrorCodes::kTemplate},
                 {"indep", ErrorCodes::kNoSnapEligibleDisk},
                 {"mixed", ErrorCodes::kMixedArrayVendors},
                 {"lostlun", ErrorCodes::kRDMLunInfo}};
    for (const auto& c : cases) EXPECT_EQ(c.code, static_cast<int>(CodeOf(c.name))) << c.name;
    // Only the good machine's datastores, each once, its server recorded.
    EXPECT_EQ((std::vector<std::string>{"ds1", "ds2"}), Datastores());
    std::string host;
    EXPECT_EQ(1, obj->getESXServerContext("ds2", host));
    EXPECT_EQ("esx1", host);
    std::vector<VMInfoStructs::SVMInfo> vms;
    // Five of the refused machines have files on ds3, yet none of them was entered under it, so
    // the lookup finds nothing.
    EXPECT_EQ(0, obj->GetdsVMInfoContext("ds3", vms));
    ASSERT_EQ(1, obj->GetdsVMInfoContext("ds1", vms));
    ASSERT_EQ(1u, vms.size());
    // The job record's numbers land crosswise: the first on the quiesce
    // request, the second (the client id) on the client id.
    const VMInfoStructs::SVMInfo& good = ctx.m_mapVMInfo[Guid("good")];
    EXPECT_EQ(5u, good.nQuiesceRequest);
    EXPECT_EQ(77u, good.nClientId);
    EXPECT_EQ("carried-good", good.strField36);
    EXPECT_EQ(good.strVMGuid, vms[0].strVMGuid);
}

TEST_F(SnapJobListsTest, MixedVendorsPassUnderAMultiStorageEngineAndRawMappingsFollowTheSwitch) {
    Build([](VSphereSim::WorldBuilder& b) {
        b.Disk(b.VM("mixed", "esx1", "ds1"), 1 << 20, "dsX");
        VSphereSim::SimVM& rdm = b.VM("rdm", "esx1", "ds2");
        b.Disk(rdm, 1 << 20);
        // ds3 holds just the mapping file, and naa.66 behind it has no datastore. ds3 can
        // therefore reach the list through the mapping file alone.
        b.RdmDisk(rdm, "naa.66", false, "ds3");
    });
    Job("mixed");
    Job("rdm");
    ctx.m_nSnapEngineID = 24;
    // The expected order follows from the job: machine by machine, first the configuration's
    // datastore and then those of the disks.
    ASSERT_EQ(1, obj->_PrepareDSListForSnap(ctx));
    EXPECT_EQ(0u, CodeOf("mixed"));
    // With mappings off the mapping file's datastore is still snapped.
    EXPECT_EQ((std::vector<std::string>{"ds1", "dsX", "ds2", "ds3"}), Datastores());
}

TEST_F(SnapJobListsTest, WholeListFailures) {
    Build([](VSphereSim::WorldBuilder& b) {
        b.Disk(b.VM("a", "esx1", "ds1"), 1 << 20);
        b.Disk(b.VM("b", "esx1", "ds2"), 1 << 20);
    });
    {
        // Every machine failing fails the list.
        Job("ghost1");
        Job("ghost2");
        EvLogCapture log;
        // Both names are unknown to the world, so no machine is left to bring a datastore and the
        // result turns to 0.
        EXPECT_EQ(0, obj->_PrepareDSListForSnap(ctx));
        EXPECT_TRUE(log.Contains("All the VM's that selected for backup are not found on the ESX server"));
    }
    {
        // One configuration path that cannot be split fails the whole list.
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        std::string error;
        // The path lacks the "[datastore] " part in front, so no datastore can be taken from it.
        world->FindVM("b", "", false, error)->strConfigFile = "b.vmx";
    }
    // The ghosts have to go, or the failure below could be theirs and not that of machine b.
    ctx.m_vecVMs.clear();
    Job("a");
    Job("b");
    // Machine a is sound and comes first, but it does not save the list. The code is left on the
    // object and on the record of b, so the caller can tell which machine stopped it.
    EXPECT_EQ(0, obj->_PrepareDSListForSnap(ctx));
    EXPECT_EQ(ErrorCodes::kConfigPath, LastCode());
    EXPECT_EQ(static_cast<unsigned int>(ErrorCodes::kConfigPath), CodeOf("b"));
}

TEST_F(SnapJobListsTest, VolumeListAndItsFailures) {
    Build([](VSphereSim::WorldBuilder& b) {
        b.Disk(b.VM("a", "esx1", "ds1"), 1 << 20);
        b.Disk(b.VM("n", "esx1", "nfs1"), 1 << 20);
        b.Disk(b.VM("c", "esx1", "dsNoInquiry"), 1 << 20);
    });
    // c is in the world but stays out of the job for now, so its LUN does not disturb the first
    // list.
    Job("a");
    Job("n");
    ASSERT_EQ(1, obj->_PrepareDSListForSnap(ctx));
    std::vector<SVolSnap> volumes;
    // Works from the lists that _PrepareDSListForSnap left in the object, so the order of the two
    // calls matters.
    ASSERT_EQ(1, obj->_GetVolumeList(ctx, volumes));
    ASSERT_EQ(2u, volumes.size());
    EXPECT_EQ("ds1", volumes[0].strVolumeName);
    EXPECT_EQ(volumes[0].datastore.strUuid, volumes[0].strVolumeGuid);
    EXPECT_FALSE(volumes[0].strVolumeGuid.empty());
    EXPECT_EQ("esx1", volumes[0].strField3);
    // Still 0 at this stage, because the archive file is reserved later by _UpdateVolSnapInfo.
    EXPECT_EQ(0u, volumes[0].nArchiveFileId);
    ASSERT_EQ(1u, volumes[1].vecVMs.size());
    EXPECT_EQ("n", volumes[1].vecVMInfos[0].strVMName);
    EXPECT_EQ(1u, volumes[1].datastore.vecVMs.size());
    // The job's datastore list follows: an NFS datastore is among them.
    EXPECT_TRUE(obj->AreNFSDatastoresPresent());
    EXPECT_EQ(2u, obj->m_vecSnapDatastores.size());

    // A LUN without inquiry text stops the list.
    Job("c");
    // Preparing the datastores does not need the inquiry text, so this still succeeds with c in
    // the job; the missing text is noticed when the volumes are listed.
    ASSERT_EQ(1, obj->_PrepareDSListForSnap(ctx));
    volumes.clear();
    EXPECT_EQ(0, obj->_GetVolumeList(ctx, volumes));
    EXPECT_EQ(ErrorCodes::kLunInquiryMissing, LastCode());
}

TEST(SnapJobListsText, DatastoreAndServerText) {
    JobListsObject obj;
    std::string ds = "keep", server = "keep";
    // The pair x:y between the two known keys is passed over, and the closing brace does not end
    // up in the server's name.
    EXPECT_EQ(1, obj._ParseDSSERVER("{datastore:ds1,x:y,server:esx1}", ds, server));
    EXPECT_EQ("ds1", ds);
    EXPECT_EQ("esx1", server);
    ds = server = "keep";
    // Neither key is present. The result is still 1 and both outputs keep what they held, so a
    // caller has to set them beforehand to notice.
    EXPECT_EQ(1, obj._ParseDSSERVER("{name:ds1}", ds, server));
    EXPECT_EQ("keep", ds);
    EXPECT_EQ("keep", server);
}

// The volume records: one per volume, each with its archive file reserved
// and its datastore in the document, which reads back whole.
TEST_F(SnapJobListsTest, ThreeDatastoresGiveThreeRecordsArchiveFilesAndDatastores) {
    Build([](VSphereSim::WorldBuilder& b) {
        b.Disk(b.VM("a", "esx1", "ds1"), 1 << 20, "ds2");
        b.Disk(b.VM("b", "esx1", "ds3"), 1 << 20);
    });
    // Has to be installed before _UpdateVolSnapInfo, which reserves the archive files there; the
    // fixture's destructor takes it out again.
    std::shared_ptr<BackupSystemSim> backup = BackupSystemSim::Install(dir.Path());
    Job("a");
    Job("b");
    ctx.m_bIndexed = true;
    ASSERT_EQ(1, obj->_PrepareDSListForSnap(ctx));
    std::vector<SVolSnap> volumes;
    ASSERT_EQ(1, obj->_GetVolumeList(ctx, volumes));
    ASSERT_EQ(3u, volumes.size());
    // Changes the volumes in place: the reserved id is put into the list entry, its datastore and
    // the stored record, and the loop below holds the three against the backup system's own list.
    ASSERT_EQ(1, obj->_UpdateVolSnapInfo(ctx, volumes));

    const auto files = backup->ArchiveFiles();
    ASSERT_EQ(3u, files.size());
    const auto& records = obj->m_volSnapInfo.getVolumeList();
    ASSERT_EQ(3u, records.size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(files[i].ullId, volumes[i].nArchiveFileId);
        EXPECT_EQ(files[i].ullId, volumes[i].datastore.nArchiveFileId);
        EXPECT_EQ(files[i].ullId, records[i].getArchFileId());
        EXPECT_EQ(volumes[i].strVolumeName, records[i].getSourceDevice());
        EXPECT_EQ("esx1", records[i].getSourcePath());
        // The value is bit 32, just above what 32 bits can hold, so the flags have to be kept in a
        // 64-bit number throughout.
        EXPECT_EQ(0x100000000ULL, records[i].getVolumeFlagsEx());
        EXPECT_EQ(1, obj->m_volSnapInfo.getKELQDatastoreTypeForVol(static_cast<int>(i)));
    }
    EXPECT_NE(files[0].ullId, files[1].ullId);
    std::vector<VMInfoStructs::SDatastoreInfo> read;
    ASSERT_EQ(1, obj->ReadSnapMetadataXML(read, ctx));
    ASSERT_EQ(3u, read.size());
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(volumes[i].strVolumeName, read[i].strName);
    // The vendor text stays in upper case although ds3, the last volume, reports it in lower case.
    EXPECT_EQ("NETAPP", obj->m_strStorageVendor);

    // A machine's volume names from the document.
    SVolume volume;
    // Looks the machine up by GUID in the document written above, so it depends on
    // _UpdateVolSnapInfo having run.
    ASSERT_EQ(1, obj->_GetVOLNameUsingVMGUID(Guid("b"), volume));
    EXPECT_EQ("ds3", volume.m_strField1);
    EXPECT_EQ("ds3_QY_BACKUP_900_2", volume.m_strField2);
    EXPECT_EQ("_b_", volume.m_strField4);
    // The configuration path has its datastore replaced by the snapshot volume's name, while the
    // part after the bracket stays as it was.
    EXPECT_EQ("[ds3_QY_BACKUP_900_2] b/b.vmx", volume.m_strField7);
    EXPECT_EQ(0, obj->_GetVOLNameUsingVMGUID("4210dead-0000-0000-0000-000000000000", volume));
}

TEST_F(SnapJobListsTest, OneVendorPerJobAndNFSVendors) {
    Build([](VSphereSim::WorldBuilder& b) { b.Disk(b.VM("a", "esx1", "ds1"), 1 << 20); });
    // Builds a datastore with one LUN per vendor text; an empty list gives a datastore without
    // LUNs.
    auto store = [](const std::string& type, const std::vector<std::string>& vendors) {
        VMInfoStructs::SDatastoreInfo ds;
        ds.strType = type;
        for (const std::string& v : vendors) {
            VMInfoStructs::SSCSILunInfo lun;
            lun.strVendor = v;
            ds.vecLuns.push_back(lun);
        }
        return ds;
    };
    const struct {
        unsigned int engine;
        std::string jobVendor;
        std::vector<std::string> luns;
        int result;
    } cases[] = {
        {3, "", {"NETAPP"}, 1},              // "NE" against "NE"
        {27, "", {"NETAPP"}, 0},             // "NE" against "Is"
        {3, "N", {"N"}, 0},                  // a short vendor text compares what it has
        {3, "NETAPP", {"OTHERCO"}, 0},       // a second vendor in the job
        {3, "", {"NETAPP", "OTHERCO"}, 0},   // two vendors in one datastore
        {24, "NETAPP", {"OTHERCO"}, 1},      // a multi-storage engine
        {27, "", {"NETAPP", "netapp"}, 1},   // the engine check needs a single LUN
    };
    for (const auto& c : cases) {
        ctx.m_nSnapEngineID = c.engine;
        // The object carries the job's vendor from call to call, so it is set anew for each row;
        // otherwise a row would be judged against the vendor of the row before.
        obj->m_strStorageVendor = c.jobVendor;
        EXPECT_EQ(c.result, obj->_VerifySnapMountParams(ctx, store("VMFS", c.luns))) << c.engine << c.luns[0];
    }
    // The two different vendors that fail for VMFS in the fifth row pass here, because the vendor
    // rule is not applied to NFS.
    EXPECT_EQ(1, obj->_VerifySnapMountParams(ctx, store("NFS", {"A", "B"})));

    // Each datastore starts with the vendor text "filer". Engines 3, 43 and 76 replace it with
    // their own, 58 succeeds and keeps it, and 5 fails and leaves it untouched.
    const struct {
        unsigned int engine;
        int result;
        const char* vendor;
    } nfs[] = {{3, 1, "NETAPP"}, {43, 1, "INFINIDAT"}, {58, 1, "filer"}, {76, 1, "Oracle ZFS Storage (REST)"},
               {5, 0, "filer"}};
    for (const auto& c : nfs) {
        ctx.m_nSnapEngineID = c.engine;
        VMInfoStructs::SDatastoreInfo ds = store("NFS", {"filer"});
        EXPECT_EQ(c.result, obj->GetControlHostInfoList(ds, ctx)) << c.engine;
        EXPECT_EQ(c.vendor, ds.vecLuns[0].strVendor) << c.engine;
    }
    VMInfoStructs::SDatastoreInfo none = store("NFS", {});
    EXPECT_EQ(0, obj->GetControlHostInfoList(none, ctx));
}

// A failure at the second volume keeps the first volume's record and file.
TEST_F(SnapJobListsTest, ASecondVendorStopsAtItsVolume) {
    Build([](VSphereSim::WorldBuilder& b) { b.Disk(b.VM("a", "esx1", "ds1"), 1 << 20); });
    std::shared_ptr<BackupSystemSim> backup = BackupSystemSim::Install(dir.Path());
    ctx.m_nSnapEngineID = 42;
    // The volumes are filled in by hand, so the outcome depends on _UpdateVolSnapInfo alone and
    // not on the list methods.
    std::vector<SVolSnap> volumes(2);
    volumes[0].strVolumeName = "ds1";
    volumes[0].datastore.strName = "ds1";
    volumes[0].datastore.strType = "VMFS";
    volumes[0].datastore.vecLuns.resize(1);
    volumes[0].datastore.vecLuns[0].strVendor = "NETAPP";
    // Copied before the changes, so the second volume differs from the first in its name and
    // vendor and in nothing else.
    volumes[1] = volumes[0];
    volumes[1].strVolumeName = volumes[1].datastore.strName = "dsX";
    volumes[1].datastore.vecLuns[0].strVendor = "OTHERCO";
    EvLogCapture log;
    EXPECT_EQ(0, obj->_UpdateVolSnapInfo(ctx, volumes));
    EXPECT_TRUE(log.Contains("Vendor1: [NETAPP] Vendor2:[OTHERCO]"));
    EXPECT_EQ(1u, obj->m_volSnapInfo.getVolumeList().size());
    // Two files against one record: the second volume's archive file is reserved before its vendor
    // is checked, and it stays when the check fails.
    EXPECT_EQ(2u, backup->ArchiveFiles().size());
    EXPECT_EQ(ErrorCodes::kVolSnapInfo, LastCode());
}

}  // namespace

// One machine's datastore list, as the volume registration after its backup
// takes it: the configuration's and each eligible disk's datastore, an RDM's
// LUN under its own identifier, filtered disks marked and left out, one
// vendor unless the engine snaps several arrays.
TEST_F(SnapJobListsTest, OneMachinesDatastoreListForItsVolume) {
    Build([](VSphereSim::WorldBuilder& b) {
        VSphereSim::SimVM& vm = b.VM("web", "esx1", "ds1");
        b.Disk(vm, 1 << 20, "ds2");
        b.Disk(vm, 1 << 20, "ds3");
        // The mapping file lies on ds1, which the configuration brings anyway, so the LUN behind
        // it is the one new entry this disk can add to the map.
        b.RdmDisk(vm, "naa.66", false, "ds1");
        VSphereSim::SimVM& mixed = b.VM("mixed", "esx1", "ds1");
        b.Disk(mixed, 1 << 20, "dsX");
    });
    Job("web");
    Job("mixed");
    // Fetches a fresh record for each use, since PrepareVMDatastoreList marks disks in the one it
    // is given and the tests alter paths in it.
    auto load = [&](const std::string& name) {
        VMInfoStructs::SVMInfo vm;
        EXPECT_TRUE(obj->GetBridge()->GetVMInfoForVM(name, Guid(name), "esx1", 0x20000059ULL, 0, vm));
        return vm;
    };
    // Keys are compared without regard to case, so two spellings of a datastore share one entry.
    typedef std::map<std::string, VMInfoStructs::SDatastoreInfo, __less_nocase_cmp> DatastoreMap;
    auto names = [](const DatastoreMap& m) {
        std::vector<std::string> out;
        for (const auto& e : m) out.push_back(e.first);
        return out;
    };

    // ds3 is filtered: marked in the record and in the job's map entry.
    SDiskFilter filter;
    // With this filter the disk whose datastore is ds3 drops out, and ds3 with it, as nothing else
    // of the machine lies there.
    filter.nType = 4;
    filter.strValue = "ds3";
    ctx.m_vecDiskFilters.push_back(filter);
    VMInfoStructs::SVMInfo web = load("web");
    // The marks are also made in the job's own copy of the machine, so it has to be in the map
    // before the call.
    ctx.m_mapVMInfo[web.strVMGuid] = web;
    DatastoreMap map;
    ASSERT_TRUE(obj->PrepareVMDatastoreList(ctx, web, map));
    std::string lunId;
    // Of the machine's disks the raw mapping is the one that carries a LUN identifier, and that
    // identifier is the key expected in the map.
    for (const VMInfoStructs::SDisk& d : web.vecDisks)
        if (!d.strLunUuid.empty()) lunId = d.strLunUuid;
    ASSERT_FALSE(lunId.empty());
    std::vector<std::string> expected{"ds1", "ds2", lunId};
    // Sorted with the map's own comparison, because the place of the LUN identifier among the
    // names depends on its text.
    std::sort(expected.begin(), expected.end(), __less_nocase_cmp());
    EXPECT_EQ(expected, names(map));
    EXPECT_EQ(lunId, map[lunId].strUuid);
    EXPECT_EQ(lunId, map[lunId].strName);
    EXPECT_FALSE(map["ds2"].vecLuns.empty());
    size_t filtered = 0;
    for (size_t i = 0; i < web.vecDisks.size(); ++i) {
        // Adds the flag as 0 or 1, so the sum is the number of filtered disks: one, the disk on
        // ds3.
        filtered += web.vecDisks[i].bField39;
        EXPECT_EQ(web.vecDisks[i].bField39, ctx.m_mapVMInfo[web.strVMGuid].vecDisks[i].bField39) << i;
    }
    EXPECT_EQ(1u, filtered);

    // Two vendors: 206 unless the engine snaps several arrays.
    const struct {
        unsigned int engine;
        bool ok;
    } engines[] = {{3, false}, {23, true}, {24, true}};
    for (const auto& e : engines) {
        ctx.m_nSnapEngineID = e.engine;
        // A successful call does not set the code back. Without this, engine 23 would still show
        // the code that engine 3 left behind.
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
        VMInfoStructs::SVMInfo vm = load("mixed");
        DatastoreMap m;
        EXPECT_EQ(e.ok, obj->PrepareVMDatastoreList(ctx, vm, m)) << e.engine;
        EXPECT_EQ(e.ok ? 0 : ErrorCodes::kMixedArrayVendors, LastCode()) << e.engine;
    }

    // A configuration path without a datastore, and a datastore vCenter
    // does not know, fail with a code.
    VMInfoStructs::SVMInfo bad = load("web");
    // A usable path looks like "[ds1] web/web.vmx"; here the bracketed part is missing.
    bad.strConfigFilePath = "web/web.vmx";
    DatastoreMap m;
    EXPECT_FALSE(obj->PrepareVMDatastoreList(ctx, bad, m));
    EXPECT_EQ(ErrorCodes::kConfigPath, LastCode());
    bad = load("web");
    // This path splits properly, so the failure comes one step later, at the lookup of the
    // datastore, and has a different code.
    bad.strConfigFilePath = "[gone] web/web.vmx";
    EXPECT_FALSE(obj->PrepareVMDatastoreList(ctx, bad, m));
    EXPECT_EQ(ErrorCodes::kSnapDatastoreList, LastCode());
}
