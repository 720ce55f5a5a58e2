// Mount reports of a streaming mount: the mount folder's files, then one
// record per open disk matched to the machine's disk, partial output on a
// failure or cancellation, and the volume walk of the file report. The disk
// layer's open disks are played by the object's test hook.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"

namespace {
// One open disk as the test hook hands it back. The sizes used in the tests differ from those of
// the machine's disks, so a check on the size shows which source the report took it from.
struct OpenDisk {
    std::string name, path, indexName, datastore, changeId;
    unsigned long long size;
};

// The current size is half the maximum, so a report that swapped or merged the two would show: 4
// << 20 gives a current size of 2 << 20.
VMInfoStructs::SDisk VMDisk(const char* bus, unsigned int busNumber, unsigned int unit, UINT64 size,
                            const char* label, const char* displayName, unsigned int provisioning) {
    VMInfoStructs::SDisk d;
    d.strBusType = bus;
    d.nBusNumber = busNumber;
    d.nUnitNumber = unit;
    d.llMaxSize = size;
    d.llCurrSize = size / 2;
    d.strLabel = label;
    d.strDiskGuid = displayName;
    d.nProvisioningType = provisioning;
    return d;
}

class MountReportTest : public VMWareInfoOpsTest {
protected:
    // Replaces the object's disk hooks as a whole, so each call starts a new scenario. failAt is a
    // zero-based index: 1 makes the second disk unreadable, and -1 matches no disk.
    void UseOpenDisks(const std::vector<OpenDisk>& disks, int failAt = -1) {
        CVMWareInfo::SMountDiskHooks hooks;
        // Both hooks capture the list by value, because callers pass temporaries that are gone by
        // the time the report runs.
        hooks.numDisks = [disks](const std::string&, const std::string&, unsigned int& count) {
            count = static_cast<unsigned int>(disks.size());
            return true;
        };
        // The unnamed string between indexName and datastore is an output that the hook leaves
        // untouched, so no test can rest on it.
        hooks.diskInfo = [disks, failAt](const std::string&, const std::string&, unsigned int index,
                                         std::string& name, std::string& path, std::string& indexName, std::string&,
                                         std::string& datastore, unsigned long long& size, std::string& changeId) {
            if (static_cast<int>(index) == failAt || index >= disks.size()) return false;
            const OpenDisk& d = disks[index];
            name = d.name;
            path = d.path;
            indexName = d.indexName;
            datastore = d.datastore;
            size = d.size;
            changeId = d.changeId;
            return true;
        };
        obj->SetMountDiskHooksForTest(hooks);
    }
    MountCtx Ctx() {
        MountCtx ctx;
        ctx.m_strVMName = "vmOn";
        ctx.m_strVMGuid = Guid("vmOn");
        ctx.m_strMountPath = folder.Path();
        return ctx;
    }
    // Picks the records of one kind, 0 for files and 1 for disks, and checks on the way that each
    // record carries exactly one disk. The pointers lead into out, so out must outlive them and
    // must not be changed while they are in use.
    static std::vector<const VMInfoStructs::SDisk*> Disks(const std::vector<VMInfoStructs::SMountInfoFull>& out,
                                                          unsigned int kind) {
        std::vector<const VMInfoStructs::SDisk*> disks;
        for (const auto& r : out) {
            EXPECT_EQ(1u, r.vecDisks.size());
            if (r.nFileBacked == kind) disks.push_back(&r.vecDisks.front());
        }
        return disks;
    }
    // File name to flags value of the kind-0 records.
    static std::map<std::string, UINT64> Files(const std::vector<VMInfoStructs::SMountInfoFull>& out) {
        // A map drops the order and merges equal names, so order and record count have to be
        // checked on out itself.
        std::map<std::string, UINT64> files;
        for (const VMInfoStructs::SDisk* d : Disks(out, 0)) files[d->strIndexName] = d->llFlags;
        return files;
    }

    ZxTest::TempDir folder;
};
}  // namespace

TEST_F(MountReportTest, FilesOfTheMountFolderComeFirstThenTheOpenDisksMatchedToTheMachine) {
    folder.Write("catalog", "12345");
    folder.Write("VMTags.xml", "<t/>");
    folder.Write("vmOn.vmx", "x");
    // The report leaves this file out: the three other files and two open disks make the five
    // records expected below.
    folder.Write(".hidden", "x");
    MountCtx ctx = Ctx();
    // Unit 10 stands before unit 1 on purpose. A match that only compared the start of the text
    // "scsi0-1" would take the first disk and report 10 << 20 instead of 4 << 20.
    ctx.m_vmInfo.vecDisks = {VMDisk("scsi", 0, 10, 10 << 20, "Hard disk 10", "disk-ten", 2),
                             VMDisk("scsi", 0, 1, 4 << 20, "Hard disk 2", "disk-one", 3)};
    // The first disk has a partner at scsi 0:1, so its 999 must give way to the machine's size.
    // The second sits on ide 0:0, where the machine has no disk, so its 777 must survive.
    UseOpenDisks({{"scsi0-1-vmOn.vmdk", "[ds1] vmOn/vmOn_1.vmdk", "scsi0-1-vmOn_1.vmdk", "ds1", "52 aa/7", 999},
                  {"ide0-0-other.vmdk", "[ds1] vmOn/other.vmdk", "ide0-0-other.vmdk", "ds1", "52 bb/2", 777}});
    std::vector<VMInfoStructs::SMountInfoFull> out;
    EvLogCapture log;
    ASSERT_EQ(1, obj->_GetFullMountInfo_VCB4(ctx, out));
    EXPECT_EQ(0, Code());
    ASSERT_EQ(5u, out.size());
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(0u, out[i].nFileBacked) << i;  // files before disks

    EXPECT_EQ((std::map<std::string, UINT64>{{"VMTags.xml", 4}, {"catalog", 0}, {"vmOn.vmx", 0}}), Files(out));
    for (const VMInfoStructs::SDisk* f : Disks(out, 0)) {
        // The file name is the full path in the mount folder, while the index and display names
        // are the bare name.
        EXPECT_EQ(folder.File(f->strIndexName), f->strFileName);
        EXPECT_EQ(f->strIndexName, f->strDisplayName);
        EXPECT_EQ(0u, f->nBackingKind);
        // Only this file has a length worth telling apart: five bytes were written, and both sizes
        // must say so.
        if (f->strIndexName == "catalog") {
            EXPECT_EQ(5u, f->llMaxSize);
            EXPECT_EQ(5u, f->llCurrSize);
        }
    }

    std::vector<const VMInfoStructs::SDisk*> disks = Disks(out, 1);
    ASSERT_EQ(2u, disks.size());
    const VMInfoStructs::SDisk& d = *disks[0];
    EXPECT_EQ(DiskTypeVMDKvcb4, d.eDiskType);
    EXPECT_EQ(1u, d.nBackingKind);
    EXPECT_EQ("scsi0-1-vmOn.vmdk", d.strFileName);
    // The expected text comes from the object's own encoder, so the test holds whatever the
    // encoding looks like. It also shows that the index name is built from the layer's index name
    // and not from its file name.
    EXPECT_EQ(obj->GetEncodedIndexingName("scsi0-1-vmOn_1.vmdk"), d.strIndexName);
    EXPECT_EQ("52 aa/7", d.strChangeId);
    EXPECT_EQ("ds1", d.strDatastoreName);
    // Unit 1, not unit 10: the sizes, label, display name and provisioning
    // are the machine's disk's.
    EXPECT_EQ(4u << 20, d.llMaxSize);
    EXPECT_EQ(2u << 20, d.llCurrSize);
    EXPECT_EQ("Hard disk 2", d.strLabel);
    EXPECT_EQ("disk-one", d.strDiskGuid);
    EXPECT_EQ(3u, d.nProvisioningType);
    // No disk of the machine matches: the layer's values stay.
    const VMInfoStructs::SDisk& other = *disks[1];
    EXPECT_EQ(777u, other.llMaxSize);
    // The layer gives a single size, so without a match it serves as both maximum and current
    // size.
    EXPECT_EQ(777u, other.llCurrSize);
    EXPECT_TRUE(other.strLabel.empty());
    // The doubled bracket is right: the log puts its own brackets around a path that already
    // begins with [ds1].
    EXPECT_TRUE(log.Contains("Could not update disk info for [[ds1] vmOn/other.vmdk]")) << log.All();
    EXPECT_FALSE(log.Contains("Could not update disk info for [[ds1] vmOn/vmOn_1.vmdk]"));
}

TEST_F(MountReportTest, ABackupCopyFlagsTheBlockInformationFilesOfTheSnapshotBackup) {
    for (const char* name : {"VMTags.xml", "disk1.xml", "disk1.ZXF", "disk1.imf", "catalog", "vmOn.vmx"})
        folder.Write(name, "x");
    // Both switches must be on before the .xml, .ZXF and .imf files get the value 4; either one
    // alone changes nothing. VMTags.xml has 4 in all three cases, and catalog and vmOn.vmx stay at
    // 0.
    struct Case {
        const char* name;
        bool backupCopy;
        bool blockInfo;
        std::map<std::string, UINT64> flags;
    } cases[] = {
        {"ordinary backup", false, true,
         {{"VMTags.xml", 4}, {"disk1.xml", 0}, {"disk1.ZXF", 0}, {"disk1.imf", 0}, {"catalog", 0}, {"vmOn.vmx", 0}}},
        {"copy without block information", true, false,
         {{"VMTags.xml", 4}, {"disk1.xml", 0}, {"disk1.ZXF", 0}, {"disk1.imf", 0}, {"catalog", 0}, {"vmOn.vmx", 0}}},
        {"copy with block information", true, true,
         {{"VMTags.xml", 4}, {"disk1.xml", 4}, {"disk1.ZXF", 4}, {"disk1.imf", 4}, {"catalog", 0}, {"vmOn.vmx", 0}}},
    };
    // With an empty list the disk count still succeeds, so the report returns 1 with file records
    // only.
    UseOpenDisks({});
    for (const Case& c : cases) {
        MountCtx ctx = Ctx();
        ctx.m_bBackupCopy = c.backupCopy;
        ctx.m_bDiskBlockInfoCollected = c.blockInfo;
        std::vector<VMInfoStructs::SMountInfoFull> out;
        EXPECT_EQ(1, obj->_GetFullMountInfo_VCB4(ctx, out)) << c.name;
        EXPECT_EQ(c.flags, Files(out)) << c.name;
    }
}

TEST_F(MountReportTest, ADiskOnAMountedSnapshotDatastoreIsReportedUnderTheOriginalDatastore) {
    {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
        // The key is the mounted datastore and the value the original one, the reverse of what the
        // map's name suggests.
        CVMWareInfo::c_OrgdsToMounteds["snap-1_QY_BACKUP_ds1"] = "ds1";
    }
    UseOpenDisks({{"[snap-1_QY_BACKUP_ds1] vmOn/vmOn.vmdk", "[snap-1_QY_BACKUP_ds1] vmOn/vmOn.vmdk",
                   "scsi0-0-vmOn.vmdk", "snap-1_QY_BACKUP_ds1", "", 100}});
    std::vector<VMInfoStructs::SMountInfoFull> out;
    // The map is static and outlives this test, so a failure here must not end the test before the
    // entry is erased. That is why this check is not an ASSERT.
    EXPECT_EQ(1, obj->_GetFullMountInfo_VCB4(Ctx(), out));
    {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
        CVMWareInfo::c_OrgdsToMounteds.erase("snap-1_QY_BACKUP_ds1");
    }
    std::vector<const VMInfoStructs::SDisk*> disks = Disks(out, 1);
    ASSERT_EQ(1u, disks.size());
    // The file name keeps the mounted datastore, while the display name, backup name and datastore
    // name go back to ds1.
    EXPECT_EQ("[snap-1_QY_BACKUP_ds1] vmOn/vmOn.vmdk", disks[0]->strFileName);
    EXPECT_EQ("[ds1] vmOn/vmOn.vmdk", disks[0]->strDisplayName);
    EXPECT_EQ("[ds1] vmOn/vmOn.vmdk", disks[0]->strBackupFileName);
    EXPECT_EQ("ds1", disks[0]->strDatastoreName);
    // The index texts are made safe as file names.
    EXPECT_EQ(std::string::npos, disks[0]->strIndexName2.find('/'));
}

TEST_F(MountReportTest, FailuresAndCancellationKeepWhatWasReportedSoFar) {
    folder.Write("catalog", "x");
    const std::vector<OpenDisk> three = {{"a.vmdk", "[ds1] a.vmdk", "scsi0-0-a.vmdk", "ds1", "", 1},
                                         {"b.vmdk", "[ds1] b.vmdk", "scsi0-1-b.vmdk", "ds1", "", 1},
                                         {"c.vmdk", "[ds1] c.vmdk", "scsi0-2-c.vmdk", "ds1", "", 1}};
    // failAt counts from zero, so 1 leaves one disk reported. cancelAfter is the number of
    // questions the job answers before it cancels: 0 stops before the first disk, 1 after it, and
    // -1 does not cancel.
    struct Case {
        const char* name;
        bool hooks;
        int failAt;
        int cancelAfter;
        int code;
        size_t disksReported;
    } cases[] = {
        // The disk layer does not know the machine: the files are reported.
        {"no open disk", false, -1, -1, 16, 0},
        {"second disk unreadable", true, 1, -1, 23, 1},
        {"cancelled after the first disk", true, -1, 1, 4000, 1},
        {"cancelled at once", true, -1, 0, 4000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty hooks take the scripted disks of an earlier case away, so the report has to ask
        // the real disk layer, which has no open disk for this machine.
        if (c.hooks)
            UseOpenDisks(three, c.failAt);
        else
            obj->SetMountDiskHooksForTest(CVMWareInfo::SMountDiskHooks());
        // The count runs on between calls, so it has to start at zero for cancelAfter to mean the
        // same in each case.
        job.questions = 0;
        job.cancelAfterQuestions = c.cancelAfter;
        std::vector<VMInfoStructs::SMountInfoFull> out;
        // The result is 0 in all four cases although out holds records, so a caller that wants the
        // partial report must read out after a failure too.
        EXPECT_EQ(0, obj->_GetFullMountInfo_VCB4(Ctx(), out));
        EXPECT_EQ(c.code, Code());
        EXPECT_EQ(1u, Disks(out, 0).size());
        EXPECT_EQ(c.disksReported, Disks(out, 1).size());
    }
    // Cancellation is turned off again so that the code below can only come from the folder that
    // does not exist.
    job.cancelAfterQuestions = -1;

    MountCtx missing = Ctx();
    missing.m_strMountPath = folder.File("gone");
    std::vector<VMInfoStructs::SMountInfoFull> out;
    EvLogCapture log;
    EXPECT_EQ(0, obj->_GetFullMountInfo_VCB4(missing, out));
    EXPECT_EQ(13, Code());
    EXPECT_TRUE(log.Contains("FindFirstFile failed!! err=")) << log.All();
    // The three scripted disks of the last case are still installed, so an empty list shows that
    // an unreadable folder ends the report before the disks are asked for.
    EXPECT_TRUE(out.empty());
}

TEST_F(MountReportTest, TheFileReportWalksTheVolumesAndListsNone) {
    // The logs show how a volume gets its name. "C:" loses its colon, an empty letter at index 1
    // becomes Volume1, and "LongName" is too long, so it is logged as such and replaced by
    // Volume2.
    struct Case {
        const char* name;
        bool counted;
        unsigned int count;
        std::vector<std::string> letters;  // "!" = the volume cannot be read
        int result;
        int code;
        std::vector<std::string> logs;
    } cases[] = {
        {"machine unknown", false, 0, {}, 0, 16, {}},
        {"no volume", true, 0, {}, 0, 16, {"VM [vmOn] has 0 volumes"}},
        {"volumes",
         true,
         3,
         {"C:", "", "LongName"},
         1,
         0,
         {"Volume [C] mounted at [/mnt/v0]", "Volume [Volume1] mounted at [/mnt/v1]",
          "Volume [LongName] returned longer mount path than expected [/mnt/v2]",
          "Volume [Volume2] mounted at [/mnt/v2]"}},
        {"second volume unreadable", true, 2, {"C:", "!"}, 0, 23, {"Volume [C] mounted at [/mnt/v0]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVMWareInfo::SMountDiskHooks hooks;
        // The hooks refer to the current case instead of copying it, so they may only run while
        // cases exists. The next round replaces them before the object is used again.
        hooks.numVolumes = [&c](const std::string&, const std::string&, unsigned int& count) {
            count = c.count;
            return c.counted;
        };
        hooks.volumeInfo = [&c](const std::string&, const std::string&, unsigned int index, std::string& mountPath,
                                std::string& letter) {
            // There is no range check here: count must not exceed the number of letters, and the
            // report must not ask for an index at or beyond count.
            if (c.letters[index] == "!") return false;
            mountPath = "/mnt/v" + std::to_string(index);
            letter = c.letters[index];
            return true;
        };
        obj->SetMountDiskHooksForTest(hooks);
        std::vector<VMInfoStructs::SMountInfoFile> out;
        EvLogCapture log;
        EXPECT_EQ(c.result, obj->_GetFileMountInfo_VCB4(Ctx(), out));
        EXPECT_EQ(c.code, Code());
        // The list stays empty even when the walk succeeds with 1, so the logs are the only sign
        // of which volumes were visited.
        EXPECT_TRUE(out.empty());
        for (const std::string& line : c.logs) EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.All();
    }
}
