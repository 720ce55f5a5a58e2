// The snapshot helper's per-VM operations: edits of the job's document per
// machine, the per-VM copy of the document, the machine's datastore JSON,
// the clone of the job's snapshot record for one machine, one machine's
// request and the catalog documents.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/log/EvDebug.h"
#include "platform/log/EvEvent.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "platform/xml/vsXMLFile.h"
#include "snap/SnapMetadataDocument.h"
#include "snap/VMSnapUtils.h"
#include "tests/snap/SnapMetadataRecords.h"
#include "tests/support/TempDir.h"

namespace {

// The fixed part is 35 characters long and a one-digit n completes the usual 36. The result must
// equal the GUIDs that MakeJob assigns, because the tests use it as a key into the machine map.
// Entries relies on the same length when it cuts a GUID with substr(35) to get the number back.
std::string GuidOf(int n) { return "4210aaaa-0000-0000-0000-00000000000" + std::to_string(n); }

// "datastore:GUID=code/archive id" of every machine entry of a document.
std::vector<std::string> Entries(const std::string& path) {
    VirtualServer::VMSnapBackup root;
    // A failed load is reported without ending the helper, which then returns whatever the root
    // holds. The caller's comparison of the list fails as well.
    EXPECT_EQ(1, vsXMLFile(path).Load(root));
    std::vector<std::string> out;
    // The walk goes from backup to datastore to machine in document order, so a machine on two
    // datastores yields two entries. For example, machine 3 on ds3 with code 99 and archive file
    // 555 becomes ds3:3=99/555. A GUID shorter than 35 characters would make substr throw.
    for (const CNMessageBase& backup : root.getlistobject(1, 1))
        for (const CNMessageBase& ds : SnapMetadataDocument::DatastoreEntries(backup))
            for (const CNMessageBase& vm : SnapMetadataDocument::MachineEntries(ds))
                out.push_back(ds.getstring(1, 1) + ":" + vm.getstring(2, 5).substr(35) + "=" +
                              std::to_string(vm.getint64(76)) + "/" + std::to_string(vm.getint64(47)));
    return out;
}

// Document() must run first in a test that uses job: it builds the records, points them at the
// work folder and writes the file that the test then edits or copies.
struct SnapUtilPerVMTest : ::testing::Test {
    // The job's document over five datastores: vm1 on ds1 and ds3.
    std::string Document() {
        job = SnapTest::MakeJob({{1, 2}, {2}, {1, 3}, {3}, {2}});
        job.ctx.m_strMetadataFolder = work.Path();
        // Codes and archive file ids are cleared before writing, so a nonzero value found later
        // can be traced to an edit made by a test.
        for (auto& vm : job.ctx.m_mapVMInfo) {
            vm.second.nArchiveFileId = 0;
            vm.second.nSnapErrorCode = 0;
        }
        // Machine 2 has code 5 when the document is written. DocumentEditsPerMachine removes it
        // from the map and expects 0, a value that differs from the one its record held.
        job.ctx.m_mapVMInfo[GuidOf(2)].nSnapErrorCode = 5;
        for (const auto& ds : job.datastores) EXPECT_EQ(1, util.GenerateMetadataXML(job.ctx, ds, job.volumes));
        return work.File("backup_4242.xml");
    }

    ZxTest::TempDir work;
    EvEvent event;
    CVMSnapUtil util{event};
    SnapTest::SJob job;
};

TEST_F(SnapUtilPerVMTest, DocumentEditsPerMachine) {
    const std::string path = Document();
    MountCtx& ctx = job.ctx;
    // Every machine's code; one the map lacks is written as 0.
    ctx.m_mapVMInfo[GuidOf(1)].nSnapErrorCode = 17;
    // Machine 2 has entries on ds1, ds2 and ds5 but no longer a record. The patch must still
    // succeed and reset all three.
    ctx.m_mapVMInfo.erase(GuidOf(2));
    ASSERT_TRUE(util.PatchBackupXMLWithVMErrorCode(ctx, path));
    // One machine's archive file in each of its entries.
    ctx.m_strVMGuid = GuidOf(3);
    // The archive file id is taken from m_vmInfo and the machine from m_strVMGuid. The map record
    // of machine 3 is not changed here.
    ctx.m_vmInfo.nArchiveFileId = 555;
    // The path is const, so the call gets a modifiable copy, and Entries below still reads the
    // file under the original name.
    std::string named = path;
    ASSERT_TRUE(util.UpdateXMLFileWithVMAFileId(ctx, named));
    // One machine's status: its first entry only.
    ASSERT_TRUE(util.SetVMStatusInMetadataXml(path, "unused", GuidOf(3), static_cast<VMInfoStructs::EVMInfoError>(99),
                                              "bad"));
    // The three edits add up. Machine 1 has 17 on ds1 and ds3, machine 2 is back to 0 everywhere,
    // and machine 3 has 555 on both ds3 and ds4 but 99 just on ds3, its first entry. The
    // comparison also proves that no edit reorders or drops entries.
    const std::vector<std::string> expected = {"ds1:1=17/0", "ds1:2=0/0",   "ds2:2=0/0",  "ds3:1=17/0",
                                               "ds3:3=99/555", "ds4:3=0/555", "ds5:2=0/0"};
    EXPECT_EQ(expected, Entries(path));

    // Each of the four operations must report failure when its source document does not exist, and
    // none may pass this off as an empty document.
    const std::string missing = work.File("none.xml");
    std::string missingNamed = missing;
    EXPECT_FALSE(util.PatchBackupXMLWithVMErrorCode(ctx, missing));
    EXPECT_FALSE(util.UpdateXMLFileWithVMAFileId(ctx, missingNamed));
    EXPECT_FALSE(util.SetVMStatusInMetadataXml(missing, "", GuidOf(3), static_cast<VMInfoStructs::EVMInfoError>(1),
                                               ""));
    EXPECT_FALSE(util.CreateVMBackupXML(ctx, missing, work.File("vm.xml")));
}

TEST_F(SnapUtilPerVMTest, PerVMCopyKeepsTheMachinesDatastoresOnly) {
    const std::string path = Document();
    // Replacing the first eight characters gives the same GUID in another letter case than the one
    // in the document.
    job.ctx.m_strVMGuid = "4210AAAA" + GuidOf(1).substr(8);  // case ignored
    const std::string target = work.File("vm1.xml");
    ASSERT_TRUE(util.CreateVMBackupXML(job.ctx, path, target));
    // Filtering happens on two levels: datastores without the machine disappear, and on ds1 and
    // ds3 the neighbours, machines 2 and 3, are dropped too.
    EXPECT_EQ((std::vector<std::string>{"ds1:1=0/0", "ds3:1=0/0"}), Entries(target));

    // Without IndexingV2 there is nothing to copy.
    job.ctx.m_bIndexed = false;
    const std::string none = work.File("none.xml");
    // The call returns true although no file is made, so a caller cannot take success as proof
    // that the target exists.
    EXPECT_TRUE(util.CreateVMBackupXML(job.ctx, path, none));
    EXPECT_NE(1, vsXMLFile(none).Exists());
}

TEST_F(SnapUtilPerVMTest, DatastoreJsonHasSortedKeysAndTextIds) {
    VMInfoStructs::SVMInfo vm;
    vm.strVMName = "web";
    vm.strVMGuid = "g1";
    // The map orders names without regard to case, and the list in the JSON follows that order:
    // DS1 comes first although it was added last.
    std::map<std::string, VMInfoStructs::SDatastoreInfo, __less_nocase_cmp> datastores;
    datastores["ds2"].strUuid = "u2";
    datastores["ds2"].nArchiveFileId = 72;
    datastores["DS1"].strUuid = "u1";
    datastores["DS1"].nArchiveFileId = 71;
    std::string json;
    ASSERT_TRUE(util.PrepareJSONForVMDSList(vm, datastores, json));
    // The text is compared whole, so spacing, key order and the quotes around the ids all count.
    // AddSMVolumeForVM takes a document of this shape in the clone tests below.
    EXPECT_EQ("{\"VMs\":[{\"datastores\":[{\"archiveFileId\":\"71\",\"guid\":\"u1\",\"name\":\"DS1\"},"
              "{\"archiveFileId\":\"72\",\"guid\":\"u2\",\"name\":\"ds2\"}],\"vmguid\":\"g1\",\"vmname\":\"web\"}]}",
              json);
}

// The scripted snapshot client answers with two volumes of job 30, and the context describes one
// machine of that job. The ids are all different (30 for the snapshot job, 40 for the running job,
// 41 for the machine's own job), so a mix-up between them shows in the checks.
struct SnapUtilCloneTest : ::testing::Test {
    void SetUp() override {
        script = ZXSnapClientScript::Install();
        for (const char* name : {"ds1", "ds2"}) {
            SMVolumeInfo v;
            v.setSourceDevice(name);
            v.setJobId(30);
            // The password is there for the log checks, which look for the word in what the calls
            // write.
            v.setMountPath("{esxname:esx1,password:secret}");
            script->vecAnswerVolumes.push_back(v);
        }
        ctx.m_nJobID = 40;
        ctx.m_nSnapshotJobID = 30;
        ctx.m_nZenfoldID = 2;
        ctx.m_nCentricJobID = 41;
        ctx.m_nCentricAppID = 9;
        ctx.m_eInstanceType = 101;
        ctx.m_strVMName = "web";
        ctx.m_vmInfo.nArchiveFileId = 555;
        ctx.m_vmInfo.nClientId = 7;
    }
    // TearDown runs even after a failed ASSERT, so the installed script does not leak into the
    // next test.
    void TearDown() override { ZXSnapClientScript::Uninstall(); }

    std::shared_ptr<ZXSnapClientScript> script;
    EvEvent event;
    CVMSnapUtil util{event};
    MountCtx ctx;
};

TEST_F(SnapUtilCloneTest, TheJobsRecordClonedForOneMachine) {
    // Just ds2 is listed, by name alone, while the client knows ds1 as well. The clone must pick
    // its volumes by matching this name with the source device.
    const std::string json = "{\"VMs\":[{\"datastores\":[{\"name\":\"ds2\"}],\"vmguid\":\"g\",\"vmname\":\"web\"}]}";
    EvLogCapture log;
    ASSERT_TRUE(util.AddSMVolumeForVM(ctx, json));
    ASSERT_EQ(1u, script->vecVolumeRequests.size());
    // 37 is 0x25, the same flags that the snapshot tests expect for a look-up by job.
    EXPECT_EQ(37u, script->vecVolumeRequests[0].getRetrieveValidFlags());
    EXPECT_EQ(2u, script->vecVolumeRequests[0].getSnapActionFlags());
    ASSERT_EQ(1u, script->vecRequests.size());
    EXPECT_EQ("updateVolumeSnaps", script->vecRequests[0].first);
    const SMVolSnapInfo& stored = script->vecRequests[0].second;
    // The record as a whole carries the running job's id, 40, while each cloned volume moves from
    // job 30 to the machine's job, 41.
    EXPECT_EQ(40, stored.getJobId());
    ASSERT_EQ(1u, stored.getVolumeList().size());
    const SMVolumeInfo& v = stored.getVolumeList()[0];
    EXPECT_EQ("ds2", v.getSourceDevice());
    EXPECT_EQ(41, v.getJobId());
    // The archive file and client ids come from ctx.m_vmInfo, since the JSON above holds neither.
    EXPECT_EQ(555u, v.getArchFileId());
    EXPECT_EQ(9u, v.getAppId());
    EXPECT_EQ(7u, v.getOriginClientId());
    EXPECT_FALSE(log.Contains("secret"));

    // Refusals: another instance type, an empty list, no parent record, a
    // list that names none of the job's volumes, a failed store.
    const struct {
        const char* name;
        unsigned int instance;
        std::string json;
        // False makes the query for the parent job's volumes fail, and store set to false does the
        // same for the final update.
        bool parent;
        bool store;
        const char* log;
    } cases[] = {
        {"direct ESX", 100, json, true, true, "not support for instance type [100]"},
        {"empty", 101, "", true, true, "Empty JSON string for datastore list found."},
        {"no parent", 101, json, false, true, "GetVolSnaps failed."},
        {"no volume", 101, "{\"VMs\":[{\"datastores\":[{\"name\":\"dsZ\"}]}]}", true, true,
         "Empty SMVolSnapInfo list for VM [web]"},
        {"store", 101, json, true, false, "UpdateVolumeSnaps() Failed for VM [web]"},
    };
    for (const auto& c : cases) {
        // Context and script are shared by all rows, so each row sets everything a previous one
        // may have changed, including the recorded failures.
        ctx.m_eInstanceType = c.instance;
        script->bVolumeSnapsResult = c.parent;
        script->mapFailures.clear();
        if (!c.store) script->mapFailures["updateVolumeSnaps"] = 1;
        EvLogCapture refused;
        EXPECT_FALSE(util.AddSMVolumeForVM(ctx, c.json)) << c.name;
        // Every row returns false, so the message is what proves that the refusal came from the
        // intended check and not from an earlier one.
        EXPECT_TRUE(refused.Contains(c.log)) << c.name << "\n" << refused.All();
    }
}

TEST_F(SnapUtilCloneTest, OneMachinesRequestOnItsArchiveFile) {
    ctx.m_nSnapEngineID = 66;
    ctx.m_bQuiesce = true;
    ctx.m_strCentricVMName = "web";
    ctx.m_strCentricVMGuid = "g1";
    ctx.m_strSnapMountPath = "{esxname:esx1,password:secret}";
    ctx.m_bIndexed = true;
    VMInfoStructs::SVMInfo vm;
    vm.strHostName = "esx1";
    vm.strMoref = "vm-12";
    vm.nClientId = 7;
    UINT64 archiveFileId = 321;
    SMVolSnapInfo request;
    EvLogCapture log;
    ASSERT_TRUE(util.CreateVMSMVolSnapInfo(ctx, vm, archiveFileId, request));
    // The archive file id passed in is stored in the machine's record as well as in the request.
    // It is 321, not the 555 held by ctx.m_vmInfo.
    EXPECT_EQ(321u, vm.nArchiveFileId);
    ASSERT_EQ(1u, request.getVolumeList().size());
    const SMVolumeInfo& v = request.getVolumeList()[0];
    EXPECT_EQ(0x20000000u, v.getVolumeFlags());
    EXPECT_EQ(41, v.getJobId());
    EXPECT_EQ(7u, v.getOriginClientId());
    EXPECT_EQ(321u, v.getArchFileId());
    EXPECT_EQ(101, v.getHypervisorType());
    ASSERT_EQ(1u, request.getMetaDataList().size());
    EXPECT_EQ(137, request.getMetaDataList()[0].getMetaDataType());
    EXPECT_EQ("vm-12", request.getMetaDataList()[0].getMetaData());
    ASSERT_EQ(1u, request.getTransientMetadata().size());
    EXPECT_EQ(148, request.getTransientMetadata()[0].nType);
    EXPECT_EQ("1", request.getTransientMetadata()[0].strValue);
    EXPECT_FALSE(log.Contains("secret"));
    // The mount path must still be logged, with the password replaced by asterisks. Without this
    // line the check above would also pass if nothing were logged.
    EXPECT_TRUE(log.Contains("[Mount path - {esxname:esx1,password:******}]")) << log.All();
}

TEST(SnapUtilPerVM, EngineAndVolumeMarks) {
    EXPECT_TRUE(CVMSnapUtil::isVVolSnap(58));
    EXPECT_TRUE(CVMSnapUtil::isVVolSnap(59));
    EXPECT_FALSE(CVMSnapUtil::isVVolSnap(66));
    SMVolSnapInfo record;
    SMVolumeInfo plain;
    record.addVolume(plain, true);
    EXPECT_FALSE(CVMSnapUtil::IsV2BasedVolume(record));
    SMVolumeInfo marked;
    // The value needs more than 32 bits, so the extended flags have to stay 64 bits wide on their
    // way through the setter and the check.
    marked.setVolumeFlagsEx(0x100000001ULL);
    record.addVolume(marked, true);
    // One marked volume is enough, and here it is the second, so the check has to look beyond the
    // first.
    EXPECT_TRUE(CVMSnapUtil::IsV2BasedVolume(record));
}

TEST(SnapUtilPerVM, CatalogDocumentsJoinFolderAndName) {
    ZxTest::TempDir work;
    EvEvent event;
    CVMSnapUtil util(event);
    MountCtx ctx;
    ctx.m_nJobID = 40;
    ctx.m_strMetadataFolder = work.Path();  // no "/" at its end
    ctx.m_bVMCentric = true;
    SVMBasicInfo basic;
    basic.strVMName = "web";
    basic.strVMGuid = "g1";
    basic.nJobId = 41;
    ctx.m_vecVMs = {basic, basic};
    ctx.m_vecVMs[1].strVMGuid = "g2";
    std::string path;
    ASSERT_TRUE(util.GenerateSnapBackupCatalogXml(ctx, path));
    // The name uses m_nJobID, and the separator is added because the folder has none.
    EXPECT_EQ(work.Path() + "/backup_40.xml", path);
    VirtualServer::VMSnapBackup root;
    ASSERT_EQ(1, vsXMLFile(path).Load(root));
    ASSERT_EQ(1u, root.getlistobject(1, 1).size());
    // This reference, like machines below, points into root and must not be used after root is
    // loaded again further down.
    const CNMessageBase& backup = root.getlistobject(1, 1)[0];
    EXPECT_EQ(40, backup.getint64(1));
    EXPECT_EQ(1, backup.getint64(22));
    // No datastore was given, yet both machines sit under a single datastore entry, so readers can
    // walk this document like any other.
    ASSERT_EQ(1u, SnapMetadataDocument::DatastoreEntries(backup).size());
    const CNMessageList& machines =
        SnapMetadataDocument::MachineEntries(SnapMetadataDocument::DatastoreEntries(backup)[0]);
    ASSERT_EQ(2u, machines.size());
    EXPECT_EQ("g2", machines[1].getstring(2, 5));
    EXPECT_EQ(41, machines[1].getint64(70));

    std::map<std::string, VMInfoStructs::SVMInfo> vms;
    VMInfoStructs::SVMInfo& vm = vms["g3"];
    vm.strVMName = "db";
    vm.strVMGuid = "g3";
    vm.nArchiveFileId = 77;
    vm.strHostName = "esx1";
    vm.vecDisks.resize(2);
    // Just the second disk gets values, so a swapped or merged disk list would fail the checks on
    // disks[1].
    vm.vecDisks[1].bField39 = true;
    vm.vecDisks[1].llMaxSize = 4096;
    // This overload takes the machines from the map instead of ctx.m_vecVMs. It writes to the same
    // path, and g3 as the first machine shows that the earlier content was replaced.
    ASSERT_TRUE(util.GenerateSnapBackupCatalogXml(ctx, path, vms));
    ASSERT_EQ(1, vsXMLFile(path).Load(root));
    const CNMessageBase& entry = SnapMetadataDocument::MachineEntries(
        SnapMetadataDocument::DatastoreEntries(root.getlistobject(1, 1)[0])[0])[0];
    EXPECT_EQ("g3", entry.getstring(2, 5));
    EXPECT_EQ(77, entry.getint64(47));
    const CNMessageList& disks = entry.getlistobject(14, 41);
    ASSERT_EQ(2u, disks.size());
    EXPECT_EQ(1, disks[1].getint64(14));
    EXPECT_EQ(4096, disks[1].getint64(19));
    EXPECT_NE(std::string::npos, entry.getstring(16, 43).find("esx1"));

    // Neither folder of this path exists. The call must fail and not create them.
    ctx.m_strMetadataFolder = work.File("missing/folder");
    EXPECT_FALSE(util.GenerateSnapBackupCatalogXml(ctx, path));
}

}  // namespace
