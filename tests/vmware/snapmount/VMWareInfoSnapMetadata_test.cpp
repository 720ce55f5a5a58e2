// The VMware object's snapshot metadata document: the writer datastore by
// datastore, its read-back, the document's path in each kind of job, the
// raw read and replacement, the parent document of the IndexingV2 road and
// the instant-VM restore's read of the document.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "common/VMInfoErrorCodes.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "tests/snap/SnapMetadataRecords.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"

namespace {

// Opens the object's job id, folder and datastore lists to the tests. Some are inputs that decide
// the document's path, others are results of reading it.
struct MetadataProbe : CVMWareInfo {
    using CVMWareInfo::m_nJobVMCount;
    using CVMWareInfo::m_nSnapshotJobID;
    using CVMWareInfo::m_strMetadataFolder;
    using CVMWareInfo::m_strSnapshotJobID;
    using CVMWareInfo::m_vecMetadataDatastores;
    using CVMWareInfo::m_vecSnapDatastores;
};

// Moves on by one character after each hit, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct SnapMetadataTest : ::testing::Test {
    ZxTest::TempDir tmp;
    MetadataProbe obj;
    // Three datastores holding machines 1 and 2, 2 and 3, and 4. Machine 2 is on two of them, so
    // there are five entries but four machines, the number given as m_nJobVMCount.
    SnapTest::SJob job = SnapTest::MakeJob({{1, 2}, {2, 3}, {4}});
    std::string document;

    void SetUp() override {
        job.ctx.m_strMetadataFolder = tmp.Path();
        obj.m_strMetadataFolder = tmp.Path();
        // The text form of the id goes into the file name, and the numeric form is kept equal to
        // it.
        obj.m_strSnapshotJobID = "4242";
        obj.m_nSnapshotJobID = 4242;
        obj.m_nJobVMCount = 4;
        document = tmp.File("backup_4242.xml");
    }
    // Hands over one datastore per call together with the volumes of the whole job, as the
    // document grows by one datastore at a time.
    int Write(size_t i) { return obj.GenerateMetadataXML(job.ctx, job.datastores[i], job.volumes); }
    // Reads with a context of its own, so nothing set for writing can stand in for what the
    // document says. It uses EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    std::vector<VMInfoStructs::SDatastoreInfo> ReadBack(int expected = 1) {
        std::vector<VMInfoStructs::SDatastoreInfo> list;
        MountCtx ctx;
        ctx.m_strMetadataFolder = tmp.Path();
        EXPECT_EQ(expected, obj.ReadSnapMetadataXML(list, ctx));
        return list;
    }
};

}  // namespace

TEST_F(SnapMetadataTest, DatastoresAddUpCallByCallAndReadBackFieldForField) {
    ZXPlatformStore::ScopedOverrides settings;
    // Set before the first write, since the version goes into the document's header and comes back
    // in the context when it is read.
    settings.Set("", "sProductVersion", "SP34");
    ASSERT_EQ(1, Write(0));
    ASSERT_EQ(1u, ReadBack().size());
    ASSERT_EQ(1, Write(1));
    ASSERT_EQ(1, Write(2));

    std::vector<VMInfoStructs::SDatastoreInfo> list;
    // Kept outside ReadBack, because the header values arrive in the context and are checked
    // below.
    MountCtx ctx;
    ctx.m_strMetadataFolder = tmp.Path();
    ASSERT_EQ(1, obj.ReadSnapMetadataXML(list, ctx));
    EXPECT_EQ("SP34", ctx.m_strNasCheckField120);
    EXPECT_EQ("11.0", ctx.m_strSnapMetadataField64);
    EXPECT_TRUE(ctx.m_bDiskBlockInfoCollected);
    EXPECT_EQ(3u, ctx.m_nSnapEngineID);
    const std::string text = tmp.Read(document);
    // Three writes leave a single header, so each call writes the document anew and does not
    // append to the file.
    EXPECT_EQ(1u, Count(text, "jobId=\"4242\""));
    EXPECT_EQ(1u, Count(text, "vmCount=\"4\""));
    EXPECT_EQ(1u, Count(text, "linuxProxy=\"1\""));
    EXPECT_EQ(1u, Count(text, "transportMode=\"4\""));

    ASSERT_EQ(3u, list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& want = job.datastores[i];
        const auto& got = list[i];
        SCOPED_TRACE(want.strName);
        EXPECT_EQ(want.strName, got.strName);
        EXPECT_EQ(want.strUuid, got.strUuid);
        EXPECT_EQ(want.strType, got.strType);
        EXPECT_EQ(want.nArchiveFileId, got.nArchiveFileId);
        EXPECT_EQ(want.llCapacity, got.llCapacity);
        EXPECT_EQ(want.llFreeSpace, got.llFreeSpace);
        ASSERT_EQ(want.vecLuns.size(), got.vecLuns.size());
        for (size_t l = 0; l < got.vecLuns.size(); ++l)
            EXPECT_EQ(SnapTest::LunText(want.vecLuns[l]), SnapTest::LunText(got.vecLuns[l]));
        ASSERT_EQ(want.vecVMs.size(), got.vecVMs.size());
        for (size_t k = 0; k < got.vecVMs.size(); ++k) {
            // The expected values come from the job's map, looked up by GUID, because that is
            // where the writer takes a machine's details from.
            const VMInfoStructs::SVMInfo& vm = job.ctx.m_mapVMInfo.at(want.vecVMs[k].strVMGuid);
            const VMInfoStructs::SVMInfo& r = got.vecVMs[k];
            const SVMBasicInfo& basic = job.volumes[i].vecVMs[k];
            SCOPED_TRACE(vm.strVMName);
            EXPECT_EQ(SnapTest::MachineCoreText(vm, basic), SnapTest::MachineCoreText(r, SnapTest::BasicOf(r)));
            EXPECT_EQ(vm.strVMName, r.strMetadataField10);
            EXPECT_EQ(vm.strHardwareVersion, r.strHardwareVersion);
            EXPECT_EQ(vm.strHostVersion, r.strHostVersion);
            EXPECT_EQ(vm.strHostBuild, r.strHostBuild);
            EXPECT_EQ(vm.strHostFullVersion, r.strHostFullVersion);
            // Archive ids per machine are written for engines 58 and 59; this job runs under
            // engine 3.
            EXPECT_EQ(0u, r.nArchiveFileId);
            ASSERT_EQ(2u, r.vecNetworkCards.size());
            EXPECT_EQ(vm.vecNetworkCards[0].strMacAddress, r.vecNetworkCards[0].strMacAddress);
            EXPECT_EQ(vm.vecNetworkCards[1].strNetworkName, r.vecNetworkCards[1].strNetworkName);
            // File lists go into the document for crash-consistent jobs, and this one is not.
            EXPECT_TRUE(r.fileLayout.vecFiles.empty());
            EXPECT_EQ(r.vecDisks.size(), r.llNumDisks);
            // The disks written are those of the file layout, so its count is the one to expect in
            // the machine's own disk list after reading.
            ASSERT_EQ(vm.fileLayout.vecDisks.size(), r.vecDisks.size());
            for (size_t d = 0; d < r.vecDisks.size(); ++d) {
                const auto& wd = vm.fileLayout.vecDisks[d];
                const auto& rd = r.vecDisks[d];
                EXPECT_EQ(SnapTest::DiskCoreText(wd), SnapTest::DiskCoreText(rd));
                EXPECT_EQ(wd.strLunUuid, rd.strLunUuid);
                EXPECT_EQ(wd.bIndependent, rd.bIndependent);
                EXPECT_EQ(wd.bPersistent, rd.bPersistent);
                EXPECT_EQ(wd.nBusNumber, rd.nBusNumber);
                // Set only by the patches after the machine snapshots.
                EXPECT_TRUE(rd.strIndexName.empty());
                EXPECT_TRUE(rd.strChangeId.empty());
                // The reader fills the machine's disk list and its file layout with the same
                // disks, in the same order.
                EXPECT_EQ(rd.strFileName, r.fileLayout.vecDisks[d].strFileName);
            }
        }
    }
}

TEST_F(SnapMetadataTest, ADatastoreGivenTwiceIsWrittenTwiceAndReadOnce) {
    ASSERT_EQ(1, Write(0));
    ASSERT_EQ(1, Write(1));
    ASSERT_EQ(1, Write(0));
    // The space after the name keeps longer element names from being counted.
    EXPECT_EQ(3u, Count(tmp.Read(document), "<VMDatastoreInfo "));
    ASSERT_EQ(2u, ReadBack().size());
    ASSERT_EQ(1, Write(2));
    // The count stays at three: this write first reads the document, where the repeated datastore
    // counts once, giving two, and then adds its own. The duplicate is gone from the file after
    // that.
    EXPECT_EQ(3u, Count(tmp.Read(document), "<VMDatastoreInfo "));
    EXPECT_EQ(3u, ReadBack().size());
}

TEST_F(SnapMetadataTest, AMachineOnTwoDatastoresIsListedUnderBothAndOnceUnderEach) {
    // vm2 sits on ds1 and ds2; ds1's volume lists it twice.
    job.volumes[0].vecVMs.push_back(job.volumes[0].vecVMs[1]);
    ASSERT_EQ(1, Write(0));
    ASSERT_EQ(1, Write(1));
    const std::string text = tmp.Read(document);
    EXPECT_EQ(2u, Count(text, "vmGuid=\"4210aaaa-0000-0000-0000-000000000002\""));
    // ds1 gives machines 1 and 2, its repeated entry being dropped, and ds2 gives 2 and 3, so four
    // entries in all with machine 2 under both.
    EXPECT_EQ(4u, Count(text, "<VMInfo "));
}

TEST_F(SnapMetadataTest, AMachineMissingFromTheMapLeavesTheDocumentAsItWas) {
    ASSERT_EQ(1, Write(0));
    const std::string kept = tmp.Read(document);
    // This is machine 3, which is on the second datastore but not on the first, so the document
    // written so far does not list it.
    job.ctx.m_mapVMInfo.erase(job.datastores[1].vecVMs[1].strVMGuid);
    EvLogCapture log;
    EXPECT_EQ(0, Write(1));
    EXPECT_TRUE(log.Contains("Failed to get VM GUID [4210aaaa-0000-0000-0000-000000000003] in the Map"));
    EXPECT_EQ(kept, tmp.Read(document));
    EXPECT_EQ(ErrorCodes::kGeneric, static_cast<int>(obj.GetLastVMError()));
    // The document now lists a machine the map lacks: every later write fails.
    job.ctx.m_mapVMInfo.erase(job.datastores[0].vecVMs[0].strVMGuid);
    // Machine 4 of this datastore is still in the map. The write fails over machine 1, whose entry
    // in the existing document has to be written again.
    EXPECT_EQ(0, Write(2));
    EXPECT_EQ(kept, tmp.Read(document));
}

TEST_F(SnapMetadataTest, AnExistingDocumentThatCannotBeReadFailsTheWriteAndStays) {
    ASSERT_EQ(1, Write(0));
    // The first text is no XML at all. The second is well formed, but its archive id 99999999999
    // is above 4294967295, the largest unsigned 32-bit number.
    for (const std::string& bad : {std::string("not <xml"),
                                  std::string("<VMSnapBackup><backups><Backup><datastores><datastores>"
                                              "<VMDatastoreInfo archiveFileId=\"99999999999\"/></datastores>"
                                              "</datastores></Backup></backups></VMSnapBackup>")}) {
        tmp.Write("backup_4242.xml", bad);
        EvLogCapture log;
        EXPECT_EQ(0, Write(1));
        EXPECT_TRUE(log.Contains("ReadSnapMetadataXML Failed"));
        // Starting a new document instead would lose the datastores already recorded, so the text
        // has to stay as it is, unreadable or not.
        EXPECT_EQ(bad, tmp.Read(document));
        EXPECT_EQ(ErrorCodes::kSnapMetadata, static_cast<int>(obj.GetLastVMError()));
    }
}

TEST_F(SnapMetadataTest, VVolEnginesWriteArchiveIdsOfTheMachinesAndNoLuns) {
    for (unsigned int engine : {58u, 59u}) {
        tmp.Write("backup_4242.xml", "");
        // Each engine starts without a document; the empty write before it makes sure there is a
        // file to remove.
        remove(document.c_str());
        job.ctx.m_nSnapEngineID = engine;
        ASSERT_EQ(1, Write(0));
        ASSERT_EQ(1, Write(1));
        const std::string text = tmp.Read(document);
        EXPECT_EQ(0u, Count(text, "<ExtentsInfo "));
        const auto list = ReadBack();
        ASSERT_EQ(2u, list.size());
        for (const auto& ds : list) {
            EXPECT_EQ(0u, ds.nArchiveFileId);
            EXPECT_TRUE(ds.vecLuns.empty());
            // 4000000000 is above 2147483647, the largest signed 32-bit number, so the id survives
            // only if it is written and read as unsigned.
            for (const auto& vm : ds.vecVMs) EXPECT_EQ(4000000000u, vm.nArchiveFileId);
        }
    }
}

TEST_F(SnapMetadataTest, CrashConsistentMachinesListTheirStateFilesOnly) {
    job.ctx.m_bCrashConsistent = true;
    ASSERT_EQ(1, Write(2));
    const auto list = ReadBack();
    ASSERT_EQ(1u, list.size());
    std::vector<std::string> names;
    for (const auto& f : list[0].vecVMs[0].fileLayout.vecFiles) names.push_back(f.strFileName);
    // The endings .vmx, .vmsd and .vmsn are let through, and the last two names show that case
    // does not matter.
    EXPECT_EQ((std::vector<std::string>{"[ds1] vm4/vm4.vmx", "[ds1] vm4/vm4.vmsd", "[ds1] vm4/vm4-1.vmsn",
                                        "[ds1] vm4/vm4.VMX", "[ds1] vm4/vm4-2.VmSn"}),
              names);
}

TEST_F(SnapMetadataTest, AFilteredDiskMarksTheHeader) {
    ASSERT_EQ(1, Write(2));
    EXPECT_EQ(1u, Count(tmp.Read(document), "anyDiskFiltered=\"0\""));
    // The mark is set on the disk in the map's file layout, which the writer reads. The header is
    // formed again on each write, so it changes with this one.
    job.ctx.m_mapVMInfo.at(job.datastores[0].vecVMs[0].strVMGuid).fileLayout.vecDisks[1].bField39 = true;
    ASSERT_EQ(1, Write(0));
    EXPECT_EQ(1u, Count(tmp.Read(document), "anyDiskFiltered=\"1\""));
}

TEST_F(SnapMetadataTest, AJobOfThreeDatastoresWithoutThePreviousDocumentWritesAllThree) {
    // A job that collects block information names the previous job's
    // document only while its own datastore list is empty.
    job.ctx.m_bSnapBackup = true;
    job.ctx.m_nSnapMetadataJobID = 4100;
    // With the list filled, the path stays backup_4242.xml and each write finds what the one
    // before stored. With an empty list, the block-information case of the path table would turn
    // the reads to backup_4100.xml.
    obj.m_vecSnapDatastores = job.datastores;
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(1, Write(i));
    EXPECT_EQ(3u, ReadBack().size());
    EXPECT_EQ(3u, Count(tmp.Read(document), "<VMDatastoreInfo "));
}

TEST_F(SnapMetadataTest, TheDocumentPathOfEachKindOfJob) {
    // Each row changes a common starting state, set in the loop below, and names the path that
    // should follow from it.
    const struct {
        const char* name;
        void (*set)(MountCtx&, MetadataProbe&);
        const char* expected;  // below the folder
    } cases[] = {
        {"the object's job id", [](MountCtx&, MetadataProbe&) {}, "results/backup_4242.xml"},
        {"VVol live browse under IndexingV2",
         [](MountCtx& c, MetadataProbe&) {
             c.m_nSnapEngineID = 58;
             c.m_bLiveBrowse = true;
             c.m_bIndexed = true;
         },
         "results/backup_77_vm-guid.xml"},
        {"VVol snap restore under IndexingV2",
         [](MountCtx& c, MetadataProbe&) {
             c.m_nSnapEngineID = 59;
             c.m_bSnapMount = true;
             c.m_bIndexed = true;
         },
         "results/backup_77_vm-guid.xml"},
        {"block-information snapshot backup reads the previous job's document",
         [](MountCtx& c, MetadataProbe&) {
             c.m_bSnapBackup = true;
             c.m_bDiskBlockInfoCollected = true;
             c.m_nSnapMetadataJobID = 4100;
         },
         "results/backup_4100.xml"},
        {"... not once the job's datastore list is filled",
         [](MountCtx& c, MetadataProbe& o) {
             c.m_bSnapBackup = true;
             c.m_bDiskBlockInfoCollected = true;
             c.m_nSnapMetadataJobID = 4100;
             // One element is enough: it is whether the list is empty that decides, not what it
             // holds.
             o.m_vecSnapDatastores.resize(1);
         },
         "results/backup_4242.xml"},
        {"proxy-less live browse with metadata job id 0 falls through",
         [](MountCtx& c, MetadataProbe&) {
             c.m_bLiveBrowse = true;
             c.m_bESXProxyLessBackup = true;
         },
         "results/backup_4242.xml"},
        {"proxy-less live browse of a metadata job",
         [](MountCtx& c, MetadataProbe&) {
             c.m_bLiveBrowse = true;
             c.m_bESXProxyLessBackup = true;
             c.m_nSnapMetadataJobID = 4100;
         },
         "results/backup_4100.xml"},
        {"VVol backup copy under IndexingV2 from its copy folder",
         [](MountCtx& c, MetadataProbe&) {
             c.m_nSnapEngineID = 58;
             c.m_bBackupCopy = true;
             c.m_bIndexed = true;
             c.m_strLocalMountPath = "copy";
         },
         "copy/backup_812_vm-guid.xml"},
        {"VVol backup copy without a machine",
         [](MountCtx& c, MetadataProbe&) {
             c.m_nSnapEngineID = 58;
             c.m_bBackupCopy = true;
             c.m_bIndexed = true;
             // Without a GUID the name falls back to the job id alone, and the folder to the
             // results folder, although a copy folder was not given here either.
             c.m_strVMGuid.clear();
         },
         "results/backup_812.xml"},
        {"backup copy without IndexingV2 keeps the results folder",
         [](MountCtx& c, MetadataProbe&) {
             c.m_bBackupCopy = true;
             c.m_strLocalMountPath = "copy";
         },
         "results/backup_4242.xml"},
    };
    for (const auto& c : cases) {
        // A new object and context for each row, so no flag of an earlier row takes part in the
        // choice.
        MetadataProbe o;
        o.m_strSnapshotJobID = "4242";
        MountCtx ctx;
        ctx.m_strMetadataFolder = "results";
        // The four ids differ, 4242 in the object, 812 and 77 here and 4100 in some rows, so the
        // expected file name shows which one was used.
        ctx.m_nSnapshotJobID = 812;
        ctx.m_nCentricJobID = 77;
        ctx.m_strVMGuid = "vm-guid";
        c.set(ctx, o);
        std::string path;
        ASSERT_TRUE(o.GetSnapBackupMetadataXMLName(ctx, path)) << c.name;
        EXPECT_EQ(c.expected, path) << c.name;
    }
}

TEST_F(SnapMetadataTest, WithoutAJobResultsFolderNothingIsReadOrWritten) {
    MetadataProbe fresh;
    job.ctx.m_strMetadataFolder.clear();
    // Filled beforehand to show that a failed call empties the path and does not leave an old one
    // for the caller to use.
    std::string path = "before";
    EXPECT_FALSE(fresh.GetSnapBackupMetadataXMLName(job.ctx, path));
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(0, fresh.GenerateMetadataXML(job.ctx, job.datastores[0], job.volumes));
    EXPECT_EQ(ErrorCodes::kGeneric, static_cast<int>(fresh.GetLastVMError()));
    // A first write takes the context's folder and job id.
    job.ctx.m_strMetadataFolder = tmp.Path();
    job.ctx.m_nJobID = 5151;
    // The object has no folder or job id of its own yet, so it takes both from the context and
    // keeps the folder for later calls.
    ASSERT_EQ(1, fresh.GenerateMetadataXML(job.ctx, job.datastores[0], job.volumes));
    EXPECT_EQ(tmp.Path(), fresh.m_strMetadataFolder);
    EXPECT_FALSE(tmp.Read(tmp.File("backup_5151.xml")).empty());
}

TEST_F(SnapMetadataTest, AGuidThatIsNoPlainNameNamesNoDocument) {
    // The GUID becomes part of a file name, so an empty one or one with a slash is refused. The
    // flags below match the live browse row of the path table.
    for (const std::string& guid : {std::string(), std::string("../../etc/passwd"), std::string("a/b")}) {
        MountCtx ctx;
        ctx.m_strMetadataFolder = tmp.Path();
        ctx.m_nSnapEngineID = 58;
        ctx.m_bLiveBrowse = true;
        ctx.m_bIndexed = true;
        ctx.m_strVMGuid = guid;
        std::string path = "before";
        EXPECT_FALSE(obj.GetSnapBackupMetadataXMLName(ctx, path));
        EXPECT_TRUE(path.empty());
        std::vector<VMInfoStructs::SDatastoreInfo> list;
        // The result is 0, a failure, and not the -1 that stands for a document that does not
        // exist yet.
        EXPECT_EQ(0, obj.ReadSnapMetadataXML(list, ctx));
    }
}

TEST_F(SnapMetadataTest, AFirstReadFindsNoDocumentAndEmptiesTheMetadataList) {
    obj.m_vecMetadataDatastores.resize(2);
    std::vector<VMInfoStructs::SDatastoreInfo> list;
    // -1 tells a first read from a failed one, and the member list is left as it was in that case.
    EXPECT_EQ(-1, obj.ReadSnapMetadataXML(list, job.ctx));
    EXPECT_EQ(2u, obj.m_vecMetadataDatastores.size());
    ASSERT_EQ(1, Write(0));
    EXPECT_EQ(1, obj.ReadSnapMetadataXML(list, job.ctx));
    EXPECT_TRUE(obj.m_vecMetadataDatastores.empty());
    // Here the member list is itself the destination, so it has to be emptied before it is filled;
    // clearing it afterwards would throw the result away.
    EXPECT_EQ(1, obj.ReadSnapMetadataXML(obj.m_vecMetadataDatastores, job.ctx));
    EXPECT_EQ(1u, obj.m_vecMetadataDatastores.size());
}

TEST_F(SnapMetadataTest, RawReadAndReplacement) {
    // Null when there is no document yet. The raw write below reports 0 for success and -1 for
    // failure, unlike the 1 and 0 of the other methods here.
    EXPECT_EQ(nullptr, obj._ReadMetadataXmlFileRaw());
    EXPECT_EQ(0, obj._DumpMetadataXmlFileRaw("<VMSnapBackup/>"));
    char* text = obj._ReadMetadataXmlFileRaw();
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("<VMSnapBackup/>", text);
    // The buffer belongs to the caller and is released with free, not delete.
    free(text);
    EXPECT_EQ(-1, obj._DumpMetadataXmlFileRaw(nullptr));
    obj.m_strMetadataFolder = tmp.File("missing-folder");
    // A missing folder is not created by the write; it makes it fail.
    EXPECT_EQ(-1, obj._DumpMetadataXmlFileRaw("<VMSnapBackup/>"));
}

TEST_F(SnapMetadataTest, TheParentDocumentDropsFileListsAndIndexRecords) {
    // Makes the writer list files in the source document; otherwise the empty file lists checked
    // below would prove nothing.
    job.ctx.m_bCrashConsistent = true;
    ASSERT_EQ(1, Write(0));
    ASSERT_EQ(1, Write(1));
    const std::string target = tmp.File("parent.xml");
    ASSERT_TRUE(obj.CreateParentBackupXML_V2(job.ctx, document, target));
    std::vector<VMInfoStructs::SDatastoreInfo> list;
    MountCtx ctx;
    ASSERT_EQ(1, obj.ParseSnapXMLFile(tmp.Read(target), list, ctx));
    ASSERT_EQ(2u, list.size());
    for (const auto& ds : list)
        for (const auto& vm : ds.vecVMs) {
            EXPECT_TRUE(vm.fileLayout.vecFiles.empty());
            EXPECT_TRUE(vm.strHostName.empty());
            EXPECT_TRUE(vm.vecNetworkCards.empty());
            // The disks have to survive, as they are what remains of a machine once its files,
            // host and network cards are dropped.
            EXPECT_FALSE(vm.vecDisks.empty());
        }
    EXPECT_FALSE(obj.CreateParentBackupXML_V2(job.ctx, tmp.File("none.xml"), target));
    // The root element is opened but not closed, so the source exists and yet cannot be parsed.
    tmp.Write("bad.xml", "<VMSnapBackup>");
    EXPECT_FALSE(obj.CreateParentBackupXML_V2(job.ctx, tmp.File("bad.xml"), target));
    EXPECT_FALSE(obj.CreateParentBackupXML_V2(job.ctx, document, tmp.File("missing/parent.xml")));
}

TEST_F(SnapMetadataTest, TheInstantRestoreFromASnapshotNeedsTheDocument) {
    RestoreCtx restore;
    restore.m_nSnapJobId = 4242;
    restore.m_strVMName = "restored";
    restore.m_strOldVMGuid = "4210aaaa-0000-0000-0000-000000000001";
    obj.m_strMetadataFolder = tmp.Path();
    obj.m_strSnapshotJobID = "4242";
    {
        MountCtx mountCtx;
        // Both attempts return 0, so the error code here and the log text below are what show how
        // far each one came.
        EXPECT_EQ(0, obj._InitRestoreVM_VCB4_InstantVM_SNAP(restore, mountCtx, PxfsCtx()));
        EXPECT_EQ(ErrorCodes::kSnapMetadata, static_cast<int>(obj.GetLastVMError()));
    }
    ASSERT_EQ(1, Write(0));
    MountCtx mountCtx;
    EvLogCapture log;
    EXPECT_EQ(0, obj._InitRestoreVM_VCB4_InstantVM_SNAP(restore, mountCtx, PxfsCtx()));
    EXPECT_TRUE(log.Contains("Failed to Mount the VM from the snap"));
    // The document was read before the mount failed: the object now holds its single datastore.
    EXPECT_EQ(1u, obj.m_vecMetadataDatastores.size());
    EXPECT_TRUE(mountCtx.m_bBackupCopy);
}

TEST_F(SnapMetadataTest, IndependentDisksGoInOnlyWhenTheJobTakesThem) {
    VMInfoStructs::SVMInfo& vm = job.ctx.m_mapVMInfo.at(job.datastores[2].vecVMs[0].strVMGuid);
    // Both disks of the machine are independent, and the second is a raw mapping as well, so the
    // two switches can be told apart.
    vm.fileLayout.vecDisks[0].bIndependent = true;
    vm.fileLayout.vecDisks[1].bIndependent = true;
    vm.fileLayout.vecDisks[1].eDiskType = static_cast<DiskType_t>(10);  // a raw device mapping
    // With both switches off no disk is written; independent disks alone let the first one in; the
    // second needs both switches.
    const struct {
        bool independent, rdm;
        size_t disks;
    } cases[] = {{false, false, 0}, {true, false, 1}, {true, true, 2}};
    for (const auto& c : cases) {
        // Without this the entry of the round before would still be in the document and the read
        // would not show this round's disks alone.
        remove(document.c_str());
        job.ctx.m_bIndependentDiskSnapEnabled = c.independent;
        job.ctx.m_bRDMSnapEnabled = c.rdm;
        EvLogCapture log;
        ASSERT_EQ(1, Write(2));
        const auto list = ReadBack();
        ASSERT_EQ(1u, list.size());
        EXPECT_EQ(c.disks, list[0].vecVMs[0].vecDisks.size());
        // The second disk is skipped in the first two rows, which expect 0 and 1 disks, and goes
        // in with the third.
        EXPECT_EQ(c.disks < 2, log.Contains("Skipping disk [[ds1] vm4/vm4_1.vmdk] Mode [Independent] Type [10]"));
    }
}
