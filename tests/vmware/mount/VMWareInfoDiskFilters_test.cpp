// Disk filters of the VMware object: each rule kind through the base
// dispatcher, the disks a storage-array snapshot backup left out, and the
// extent and change-tracking names of filtered disks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/EvDebug.h"
#include "vmware/VMWareInfo.h"

namespace {
// Reaches the snapshot metadata datastore list the filters read.
struct FilterProbe : CVMWareInfo {
    using CVMWareInfo::m_vecMetadataDatastores;
};

// Builds a disk without a snapshot, so base and current path are the same. The datastore is cut
// from between the brackets, which expects the path to open with one: [DS1] gives DS1. The index
// name joins bus, numbers and base file name, as in scsi0-1-web.vmdk.
VMInfoStructs::SDisk Disk(const std::string& file, const std::string& bus, unsigned busNumber, unsigned unit,
                          const std::string& label) {
    VMInfoStructs::SDisk d;
    d.strFileName = file;
    d.strParentPath = file;
    d.strBusType = bus;
    d.nBusNumber = busNumber;
    d.nUnitNumber = unit;
    d.strLabel = label;
    size_t close = file.find(']');
    if (close != std::string::npos) d.strDatastoreName = file.substr(1, close - 1);
    d.strIndexName = bus + std::to_string(busNumber) + "-" + std::to_string(unit) + "-" + file.substr(file.rfind('/') + 1);
    return d;
}

MountCtx WithFilter(unsigned kind, const std::string& value) {
    MountCtx ctx;
    SDiskFilter f;
    f.nType = kind;
    f.strValue = value;
    ctx.m_vecDiskFilters.push_back(f);
    return ctx;
}
}  // namespace

TEST(VMWareInfoDiskFilters, EachRuleKindMatchesAsTheJobWrites) {
    FilterProbe obj;
    const auto d1 = Disk("[DS1] web/web.vmdk", "scsi", 0, 1, "Hard disk 2");
    const auto d2 = Disk("[ds2] web/web_1.vmdk", "scsi", 0, 3, "Hard disk 23");
    const auto d3 = Disk("[ds.example] db.example.com/db.example.com.vmdk", "sata", 1, 0, "Hard disk 3");
    // Columns m1 to m3 belong to d1 to d3. Bracketed labels compare disk numbers, not characters:
    // [2-3] picks disks 2 and 3 but not 23, whereas [23] picks only disk 23. The words before the
    // bracket are ignored there, and a reversed, doubled or unclosed range matches nothing.
    struct Case {
        unsigned kind;
        const char* filter;
        bool m1, m2, m3;
    } cases[] = {
        // pattern: any depth without "/", datastore brackets literal, case counts
        {2, "*.vmdk", true, true, true},
        {2, "web_1.vmdk", false, true, false},
        {2, "[DS1] web/*", true, false, false},
        {2, "[ds1] web/*", false, false, false},
        {2, "/[ds2] web/web_1.vmdk", false, false, false},  // a leading "/" is used as written
        {2, "[ds.example] db.example.com/*.vmdk", false, false, true},
        // virtual device node: blanks removed, case ignored, number ranges
        {3, "SCSI (0:1)", true, false, false},
        {3, "SCSI(0:[0-2])", true, false, false},
        {3, "scsi(0:[2-5])", false, true, false},
        {3, "sata(1:0)", false, false, true},
        {3, "ide(0:1)", false, false, false},
        // datastore: case ignored
        {4, "ds1", true, false, false},
        {4, "DS.EXAMPLE", false, false, true},
        // label: pattern without brackets, numeric ranges with them
        {5, "hard DISK 2", true, false, false},
        {5, "Hard disk 2*", true, true, false},
        {5, "Hard disk [2-3]", true, false, true},
        {5, "anything [2-3]", true, false, true},
        {5, "Hard disk [3-2]", false, false, false},
        {5, "Hard disk [1-2-3]", false, false, false},
        {5, "Hard disk [23]", false, true, false},  // one number names that disk
        {5, "Hard disk [1-2000000000]", true, true, true},
        {5, "Hard disk [2-3", false, false, false},
        // index path: case ignored
        {7, "SCSI0-3-web_1.vmdk", false, true, false},
        // kinds the VMware object leaves to the base: never match
        {1, "[DS1] web/web.vmdk", false, false, false},
        {6, "thin", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + c.filter);
        MountCtx ctx = WithFilter(c.kind, c.filter);
        EXPECT_EQ(c.m1, obj.IsDiskFiltered(ctx, d1));
        EXPECT_EQ(c.m2, obj.IsDiskFiltered(ctx, d2));
        EXPECT_EQ(c.m3, obj.IsDiskFiltered(ctx, d3));
    }

    EvLogCapture log;
    // A malformed range is logged as well as refused, so a mistyped rule can be told from one that
    // simply matches nothing.
    EXPECT_FALSE(obj.IsDiskFilteredByLabel("Hard disk [1-2-3]", d1));
    EXPECT_TRUE(log.Contains("Valid range not found:[Hard disk [1-2-3]]"));
}

TEST(VMWareInfoDiskFilters, SnapshotJobsTakeTheDatastoreFromTheBasePath) {
    FilterProbe obj;
    MountCtx ctx;
    // With this flag the datastore is read from the parent path. The current file and
    // strDatastoreName both say snapds, yet the rule for ORIG is the one that matches, case
    // ignored.
    ctx.m_bSnapBackup = true;
    auto d = Disk("[snapds] vm/vm-000001.vmdk", "scsi", 0, 0, "Hard disk 1");
    d.strParentPath = "[orig] vm/vm.vmdk";
    EXPECT_TRUE(obj.IsDiskFilteredByDatastore(ctx, "ORIG", d));
    EXPECT_FALSE(obj.IsDiskFilteredByDatastore(ctx, "snapds", d));
    // Without a parent path the current file name is used instead, so snapds now matches.
    d.strParentPath.clear();
    EXPECT_TRUE(obj.IsDiskFilteredByDatastore(ctx, "snapds", d));
    // No path long enough for a datastore: no datastore, no match.
    for (const char* path : {"", "[", "x", "[ds"}) {
        // The empty rule is the hard case: it must not count as equal to the datastore that these
        // paths fail to give.
        d.strFileName = path;
        EXPECT_FALSE(obj.IsDiskFilteredByDatastore(ctx, "", d)) << path;
    }
}

TEST(VMWareInfoDiskFilters, FlatAndChangeTrackingNamesKeepDotsOfFoldersAndDatastores) {
    FilterProbe obj;
    // Only a dot behind the last slash can start the extension. In folder.v2/disk the dots belong
    // to the datastore and the folder, so both names come back unchanged. The delta flag changes
    // the extent suffix and leaves the -ctk name alone.
    struct Case {
        const char* name;
        bool delta;
        const char* extent;
        const char* ctk;
    } cases[] = {
        {"[ds] vm/vm.vmdk", false, "[ds] vm/vm-flat.vmdk", "[ds] vm/vm-ctk.vmdk"},
        {"[ds] vm/vm.vmdk", true, "[ds] vm/vm-delta.vmdk", "[ds] vm/vm-ctk.vmdk"},
        {"[ds.1] web01.example.com/web01.example.com.vmdk", false,
         "[ds.1] web01.example.com/web01.example.com-flat.vmdk", "[ds.1] web01.example.com/web01.example.com-ctk.vmdk"},
        {"[ds.1] folder.v2/disk", false, "[ds.1] folder.v2/disk", "[ds.1] folder.v2/disk"},
        {"nodot", true, "nodot", "nodot"},
    };
    for (const Case& c : cases) {
        std::string extent, ctk;
        obj.GetFlatVMDKName(c.name, extent, ctk, c.delta);
        EXPECT_EQ(c.extent, extent) << c.name;
        EXPECT_EQ(c.ctk, ctk) << c.name;
    }
}

// Describes one machine in the snapshot metadata, with a kept disk on ds1 and a left-out disk on
// ds2. The tests query it by machine id, index name, file name and datastore, and the context
// names the same machine.
class SnapshotExclusionTest : public ::testing::Test {
protected:
    SnapshotExclusionTest() {
        VMInfoStructs::SVMInfo vm;
        // Upper case here and lower case in the context, since machine ids are compared without
        // regard to case.
        vm.strVMGuid = "42-AA";
        auto kept = Disk("[ds1] vm/vm-000001.vmdk", "scsi", 0, 0, "Hard disk 1");
        kept.strParentPath = "[ds1] vm/vm.vmdk";
        kept.strIndexName.clear();  // made from the base path
        auto left = Disk("[ds2] vm/vm_1-000001.vmdk", "scsi", 0, 1, "Hard disk 2");
        left.strParentPath = "[ds2] vm/vm_1.vmdk";
        // The name compared below is therefore derived: bus, numbers and base file name give
        // scsi0-1-vm_1.vmdk, without the -000001 of the snapshot file.
        left.strIndexName.clear();
        // This flag marks the disk as left out. The kept disk does not set it, and the checks
        // below must let that disk through.
        left.bField39 = true;
        vm.fileLayout.vecDisks = {kept, left};
        VMInfoStructs::SDatastoreInfo ds;
        ds.strName = "ds1";
        ds.vecVMs.push_back(vm);
        obj.m_vecMetadataDatastores.push_back(ds);
        ctx.m_strVMGuid = "42-aa";
    }
    FilterProbe obj;
    MountCtx ctx;
};

TEST_F(SnapshotExclusionTest, DisksLeftOutOfTheSnapshotBackupAreFiltered) {
    EXPECT_TRUE(obj.IsDiskFilteredForBackupToTape("42-aa", "SCSI0-1-vm_1.vmdk"));
    EXPECT_FALSE(obj.IsDiskFilteredForBackupToTape("42-aa", "scsi0-0-vm.vmdk"));
    // An unknown or empty machine id finds no metadata entry, and then nothing counts as excluded.
    EXPECT_FALSE(obj.IsDiskFilteredForBackupToTape("other", "scsi0-1-vm_1.vmdk"));
    EXPECT_FALSE(obj.IsDiskFilteredForBackupToTape("", "scsi0-1-vm_1.vmdk"));

    // Files of the left-out disk: base, current, flat, delta and ctk names.
    for (const char* file : {"[ds2] vm/vm_1.vmdk", "[DS2] vm/vm_1-flat.vmdk", "[ds2] vm/vm_1-ctk.vmdk",
                             "[ds2] vm/vm_1-000001-delta.vmdk", "[ds2] vm/vm_1-000001-ctk.vmdk"})
        EXPECT_TRUE(obj.IsDiskFiltered(ctx, std::string(file))) << file;
    EXPECT_FALSE(obj.IsDiskFiltered(ctx, std::string("[ds1] vm/vm-flat.vmdk")));
    // The left-out disk is on ds2, while ds1 holds the kept one and must stay.
    EXPECT_TRUE(obj.IsDatastoreFiltered(ctx, "ds2"));
    EXPECT_FALSE(obj.IsDatastoreFiltered(ctx, "DS2"));  // exact names here
    EXPECT_FALSE(obj.IsDatastoreFiltered(ctx, "ds1"));
}

TEST_F(SnapshotExclusionTest, StreamingDecisionCountsOnlyRuleFilteredDisks) {
    auto d = Disk("[ds2] vm/vm_1.vmdk", "scsi", 0, 1, "Hard disk 2");
    // The caller's count runs on through all three contexts, whereas m_nSkippedDiskCount belongs
    // to a single context.
    int count = 0;

    // Streaming backup: the rules decide and both counts rise.
    MountCtx streaming = WithFilter(5, "Hard disk 2");
    EXPECT_TRUE(obj.CheckIfDiskIsFiltered(streaming, d, count));
    EXPECT_EQ(1, count);
    EXPECT_EQ(1u, streaming.m_nSkippedDiskCount);
    // The new label no longer fits the rule. It also shows further down that the backup copy finds
    // the excluded disk without comparing labels.
    d.strLabel = "Hard disk 9";
    EXPECT_FALSE(obj.CheckIfDiskIsFiltered(streaming, d, count));
    EXPECT_EQ(1, count);

    // Backup copy: the snapshot backup's own exclusions, counts untouched.
    MountCtx copy;
    copy.m_bBackupCopy = true;
    copy.m_strVMGuid = "42-AA";
    EXPECT_TRUE(obj.CheckIfDiskIsFiltered(copy, d, count));
    EXPECT_EQ(1, count);
    EXPECT_EQ(0u, copy.m_nSkippedDiskCount);
    copy.m_strVMGuid = "not-in-metadata";
    EXPECT_FALSE(obj.CheckIfDiskIsFiltered(copy, d, count));

    // A live browse that is not proxy-less: rules first, then the exclusions.
    MountCtx browse;
    browse.m_bLiveBrowse = true;
    browse.m_strVMGuid = "42-AA";
    // No rule is set here, so the first step finds nothing and the exclusion decides. It still
    // raises the count, from 1 to 2, unlike the backup copy.
    EXPECT_TRUE(obj.CheckIfDiskIsFiltered(browse, d, count));
    EXPECT_EQ(2, count);
}

TEST(VMWareInfoDiskFilters, ConfigurationFileDatastoreFilter) {
    FilterProbe obj;
    MountCtx ctx = WithFilter(4, "DS1");
    EXPECT_TRUE(obj.IsVMXFiltered(ctx, "ds1"));
    EXPECT_FALSE(obj.IsVMXFiltered(ctx, "ds2"));
    // A datastore rule applies to the configuration file, but an index path rule with the very
    // same text is passed over. An empty rule list filters nothing.
    EXPECT_FALSE(obj.IsVMXFiltered(WithFilter(7, "ds1"), "ds1"));
    EXPECT_FALSE(obj.IsVMXFiltered(MountCtx(), "ds1"));
}
