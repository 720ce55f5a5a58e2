// The full mount report of a snapshot-backup machine: configuration files,
// the disks the snapshot holds (skipped ones counted), the LUNs of raw
// device mappings for IndexingV2 jobs and the machine's tag file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "platform/log/EvDebug.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/snapmount/SnapMountTestWorld.h"

namespace {

// The unit number is worked into both sizes, so a report line can be traced to its disk: unit 3
// gives a maximum of 1003 and a current size of 503.
VMInfoStructs::SDisk Disk(const std::string& file, int kind, unsigned int unit) {
    VMInfoStructs::SDisk d;
    d.strFileName = file;
    d.eDiskType = static_cast<DiskType_t>(kind);
    d.strBusType = "scsi";
    d.nUnitNumber = unit;
    d.llMaxSize = 1000 + unit;
    d.llCurrSize = 500 + unit;
    return d;
}

// Sizes differ from file to file for the same reason, while the modification time is fixed.
VMInfoStructs::SVMFile File(const std::string& name, int kind, UINT64 size) {
    VMInfoStructs::SVMFile f;
    f.strFileName = name;
    f.nFileType = kind;
    f.llFileSize = size;
    f.llModifyTime = 1700000000;
    return f;
}

}  // namespace

TEST(VMWareInfoSnapBackupMountInfo, ReportOfFilesDisksLunsAndTags) {
    ZxTest::TempDir results;
    SnapJobObject obj;
    MountCtx ctx;
    ctx.m_bSnapBackup = true;
    ctx.m_bIndexed = true;
    ctx.m_strVMName = "web";
    ctx.m_strVMGuid = "4210aaaa-0000-0000-0000-000000000001";
    ctx.m_strMetadataFolder = results.Path();
    // The tag file is looked for in a folder named by the machine's GUID below the metadata
    // folder, which has to exist before the file is written. Its text is 7 bytes long, the size
    // expected in the last row.
    std::filesystem::create_directories(results.File(ctx.m_strVMGuid));
    results.Write(ctx.m_strVMGuid + "/VMTags.xml", "<tags/>");
    VMInfoStructs::SVMInfo& vm = ctx.m_vmInfo;
    vm.strConfigFilePath = "[ds1] web/web.vmx";
    // Kinds 1 and 2 reach the report; the file of kind 3 does not, so the three files give two
    // rows.
    vm.fileLayout.vecFiles = {File("[ds1] web/web.vmx", 1, 100), File("[ds1] web/vmware.log", 2, 200),
                              File("[ds1] web/web.nvram", 3, 300)};
    // An ordinary disk kind, left out only because it is independent.
    VMInfoStructs::SDisk independent = Disk("[ds1] web/web_1.vmdk", 4, 1);
    independent.bIndependent = true;
    VMInfoStructs::SDisk virtualMap = Disk("[ds1] web/web_2.vmdk", 10, 2);
    VMInfoStructs::SDisk physicalMap = Disk("[ds2] web/web_3.vmdk", 11, 3);
    // The physical-mode mapping is reported twice for an IndexingV2 job: once as a disk on ds2 and
    // once more under this LUN UUID.
    physicalMap.strLunUuid = "lun-3";
    VMInfoStructs::SDisk elsewhere = Disk("[ds1] web/web_4-000001.vmdk", 4, 4);
    // The parent path supplies the display name and the datastore, here ds2, while the file name
    // stays that of the disk's own file on ds1.
    elsewhere.strParentPath = "[ds2] base/web_4.vmdk";
    vm.fileLayout.vecDisks = {Disk("[ds1] web/web.vmdk", 4, 0), independent, virtualMap, physicalMap, elsewhere};

    std::vector<VMInfoStructs::SMountInfoFull> info;
    EvLogCapture log;
    // The call also fills in the machine's name and GUID under the centric fields and counts the
    // skipped disks in the context, so the context is output as well as input.
    ASSERT_EQ(1, obj._GetFULLMountInfoForSnapbackp(ctx, info));
    EXPECT_EQ(ctx.m_strVMGuid, ctx.m_strCentricVMGuid);
    EXPECT_EQ("web", ctx.m_strCentricVMName);
    // The independent disk and the virtual-mode mapping (mappings are off).
    EXPECT_EQ(2u, ctx.m_nSkippedDiskCount);
    EXPECT_TRUE(log.Contains("Skipping disk [[ds1] web/web_1.vmdk] Independent: [1] DiskType: [4]"));

    // One row for each entry, in report order: configuration files, then disks with a LUN directly
    // after its mapping, then the tag file. File-backed rows carry kind 18 whether the disk came
    // in as 4 or 11, and only the LUN row keeps 11.
    struct SExpected {
        unsigned int fileBacked;
        const char* display;
        const char* fileName;
        const char* datastore;
        int kind;
        UINT64 size;
    } expected[] = {
        {0, "web.vmx", "web.vmx", "", 0, 100},
        {0, "vmware.log", "vmware.log", "", 0, 200},
        {1, "web.vmdk", "[ds1] web/web.vmdk", "ds1", 18, 1000},
        {1, "[ds2] web/web_3.vmdk", "[ds2] web/web_3.vmdk", "ds2", 18, 1003},
        {0, "lun-3", "lun-3", "lun-3", 11, 1003},
        {1, "[ds2] base/web_4.vmdk", "[ds1] web/web_4-000001.vmdk", "ds2", 18, 1004},
        {0, "VMTags.xml", "VMTags.xml", "", 0, 7},
    };
    // An ASSERT, because the loop below indexes the table by the report's size and would run past
    // its end if the report were longer.
    ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), info.size());
    for (size_t i = 0; i < info.size(); ++i) {
        SCOPED_TRACE(expected[i].display);
        // Each entry holds exactly one disk, and the backing flag is stored both on the entry and
        // on that disk.
        ASSERT_EQ(1u, info[i].vecDisks.size());
        const VMInfoStructs::SDisk& d = info[i].vecDisks[0];
        EXPECT_EQ(expected[i].fileBacked, info[i].nFileBacked);
        EXPECT_EQ(expected[i].fileBacked, d.nBackingKind);
        EXPECT_EQ(expected[i].display, d.strDisplayName);
        EXPECT_EQ(expected[i].fileName, d.strFileName);
        EXPECT_EQ(expected[i].datastore, d.strDatastoreName);
        EXPECT_EQ(expected[i].kind, static_cast<int>(d.eDiskType));
        EXPECT_EQ(expected[i].size, d.llMaxSize);
    }
    // The index name starts from bus, numbers and file name, is encoded, and is then corrected in
    // place by FixIndexName. Entry 2 is the first disk, after the two configuration files.
    std::string index = obj.GetEncodedIndexingName("scsi0-0-web.vmdk");
    VMInfoStructs::SDisk::FixIndexName(index);
    EXPECT_EQ(index, info[2].vecDisks[0].strIndexName);
    EXPECT_EQ(500u, info[2].vecDisks[0].llCurrSize);

    // Without IndexingV2 neither the LUN nor the tag file is reported.
    info.clear();
    ctx.m_bIndexed = false;
    ASSERT_EQ(1, obj._GetFULLMountInfoForSnapbackp(ctx, info));
    // Seven entries less the LUN and the tag file: two files and three disks.
    EXPECT_EQ(5u, info.size());

    // A path that cannot be split ends the report; what came before stays.
    info.clear();
    // Without the bracketed datastore the path has no datastore part to split off. As this is the
    // first disk, just the two configuration files have been reported by then.
    vm.fileLayout.vecDisks[0].strFileName = "web.vmdk";
    EXPECT_EQ(0, obj._GetFULLMountInfoForSnapbackp(ctx, info));
    EXPECT_EQ(2u, info.size());
    EXPECT_EQ(ErrorCodes::kConfigPath, static_cast<int>(obj.GetLastVMError()));
}
