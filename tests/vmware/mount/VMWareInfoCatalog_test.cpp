/*
 * Checks how a machine's description is written to a text file named catalog and read back key by
 * key. The write tests fill an SVMInfo, pass it to GenerateCatalogFile with a temporary folder and
 * compare the lines, and the Find methods then read from that folder. Other tests write a catalog
 * by hand to try the reader alone, or check the helpers for disk matching and for turning mounted
 * datastore names back into original ones. That translation reads a process-wide map, so a test
 * that needs an entry must set it before calling the writer or helper.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/ZxCriticalSection.h"
#include "platform/log/EvDebug.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"

namespace {
// Sets entries of the process-wide snapshot-mount map for one test.
class ScopedMountMap {
public:
    // Copies the whole map under its lock, then adds the entries on top: an equal key is
    // overwritten, while unrelated entries stay visible to the test.
    explicit ScopedMountMap(const std::map<std::string, std::string>& entries) {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
        m_saved = CVMWareInfo::c_OrgdsToMounteds;
        for (const auto& e : entries) CVMWareInfo::c_OrgdsToMounteds[e.first] = e.second;
    }
    // Puts the full copy back instead of erasing the added keys, which also brings back
    // overwritten values and drops whatever was inserted during the test.
    ~ScopedMountMap() {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
        CVMWareInfo::c_OrgdsToMounteds = m_saved;
    }

private:
    std::map<std::string, std::string> m_saved;
};

// Leaves the parent path and storage policy unset. The writer then repeats the file name as
// diskname and writes no policy lines, as the sata1:3 disk in the first test shows.
VMInfoStructs::SDisk Disk(const std::string& bus, unsigned n, unsigned u, const std::string& file) {
    VMInfoStructs::SDisk d;
    d.strBusType = bus;
    d.nBusNumber = n;
    d.nUnitNumber = u;
    d.strFileName = file;
    return d;
}

VMInfoStructs::SVMFile File(const std::string& name, int type) {
    VMInfoStructs::SVMFile f;
    f.strFileName = name;
    f.nFileType = type;
    return f;
}

// Treats a line feed as the end of a line, not as a separator, so a trailing one adds no empty
// entry. Blank lines in between are kept, and so is a last line without a line feed.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        if (lf == std::string::npos) lf = text.size();
        out.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return out;
}
}  // namespace

TEST(VMWareInfoCatalog, WritesLinesInOrderAndReadsEveryKeyBack) {
    ZxTest::TempDir dir;
    ScopedMountMap map(std::map<std::string, std::string>{{"ds1_QY_BACKUP_7", "ds1"}});
    CVMWareInfo obj;
    VMInfoStructs::SVMInfo vm;
    // Holds four characters that are stored as a bar and two hex digits: quote |22, line feed |0A,
    // backslash |5C and bar |7C. Unescaped, the line feed would start a second config.vmx line,
    // and the literal |22 at the end would read back as a quote.
    vm.strVMName = "evil\"\nconfig.vmx = \"[x] y.vmx\" \\ |22";
    vm.strVMGuid = "guid-1";
    vm.strConfigFilePath = "[ds1_QY_BACKUP_7] vm1/vm1.vmx";
    vm.strHostName = "esx1";
    vm.strStoragePolicyId = "pol-1";
    vm.strStoragePolicyName = "Gold";
    vm.vecDisks.push_back(Disk("scsi", 0, 0, "[ds1_QY_BACKUP_7] vm1/vm1-000001.vmdk"));
    vm.vecDisks[0].strParentPath = "[ds1_QY_BACKUP_7] vm1/vm1.vmdk";
    vm.vecDisks[0].strStoragePolicyId = "dpol";
    vm.vecDisks[0].strStoragePolicyName = "Silver";
    // Its datastore is unknown to the map: the name stays as it is.
    vm.vecDisks.push_back(Disk("sata", 1, 3, "[ds9_QY_BACKUP_1] vm1/vm1_1.vmdk"));
    // Type 1 gives a config.file key and type 2 a config.log key, both numbered by position in
    // this list. The nvram file of type 3 gets no line but still uses up number 3, so the vmxf
    // file becomes config.file4.
    vm.fileLayout.vecFiles = {File("[ds1] vm1/vm1.vmx", 1), File("[ds1] vm1/vmware.log", 2),
                              File("[ds1] vm1/vmware-1.log", 2), File("[ds1] vm1/vm1.nvram", 3),
                              File("[ds1] vm1/vm1.vmxf", 1)};
    vm.strToolsStatus = "toolsOk";
    ASSERT_TRUE(obj.GenerateCatalogFile(dir.Path().c_str(), vm));

    std::vector<std::string> expected = {
        "display_name = \"evil|22|0Aconfig.vmx = |22[x] y.vmx|22 |5C |7C22\"",
        "uuid = \"guid-1\"",
        "config.vmx = \"[ds1] vm1/vm1.vmx\"",
        "host = \"esx1\"",
        "vmStoragePolicyId = \"pol-1\"",
        "vmStoragePolicyName = \"Gold\"",
        "disk.scsi0:0.filename = \"[ds1] vm1/vm1-000001.vmdk\"",
        "disk.scsi0:0.diskname = \"[ds1] vm1/vm1.vmdk\"",
        "disk.scsi0:0.vmStoragePolicyId = \"dpol\"",
        "disk.scsi0:0.vmStoragePolicyName = \"Silver\"",
        "disk.sata1:3.filename = \"[ds9_QY_BACKUP_1] vm1/vm1_1.vmdk\"",
        "disk.sata1:3.diskname = \"[ds9_QY_BACKUP_1] vm1/vm1_1.vmdk\"",
        "config.file0 = \"[ds1] vm1/vm1.vmx\"",
        "config.log1 = \"[ds1] vm1/vmware.log\"",
        "config.log2 = \"[ds1] vm1/vmware-1.log\"",
        "config.file4 = \"[ds1] vm1/vm1.vmxf\"",
        "toolsStatus = \"toolsOk\"",
    };
    EXPECT_EQ(expected, Lines(ZxTest::TempDir::Read(dir.File("catalog"))));

    std::vector<std::pair<std::string, std::string>> keys = {
        {"display_name", vm.strVMName},
        {"uuid", "guid-1"},
        {"config.vmx", "[ds1] vm1/vm1.vmx"},
        {"host", "esx1"},
        {"vmStoragePolicyId", "pol-1"},
        {"vmStoragePolicyName", "Gold"},
        {"disk.scsi0:0.filename", "[ds1] vm1/vm1-000001.vmdk"},
        {"disk.scsi0:0.diskname", "[ds1] vm1/vm1.vmdk"},
        {"disk.scsi0:0.vmStoragePolicyId", "dpol"},
        {"disk.scsi0:0.vmStoragePolicyName", "Silver"},
        {"disk.sata1:3.filename", "[ds9_QY_BACKUP_1] vm1/vm1_1.vmdk"},
        {"disk.sata1:3.diskname", "[ds9_QY_BACKUP_1] vm1/vm1_1.vmdk"},
        {"config.file0", "[ds1] vm1/vm1.vmx"},
        {"config.log1", "[ds1] vm1/vmware.log"},
        {"config.log2", "[ds1] vm1/vmware-1.log"},
        {"config.file4", "[ds1] vm1/vm1.vmxf"},
        {"toolsStatus", "toolsOk"},
    };
    for (const auto& k : keys) {
        CWqString value;
        EXPECT_TRUE(obj.FindKeyInCatalogFile(dir.Path().c_str(), k.first.c_str(), value)) << k.first;
        EXPECT_EQ(k.second, value.str()) << k.first;
    }
    CWqString value;
    ASSERT_TRUE(obj.FindVMXNameInCatalogFile(dir.Path().c_str(), value));
    EXPECT_EQ("[ds1] vm1/vm1.vmx", value.str());
    ASSERT_TRUE(obj.FindDiskNameInCatalogFile(dir.Path().c_str(), "scsi0:0", value));
    EXPECT_EQ("[ds1] vm1/vm1.vmdk", value.str());
    ASSERT_TRUE(obj.FindDiskFileNameInCatalogFile(dir.Path().c_str(), "scsi0:0", value));
    EXPECT_EQ("[ds1] vm1/vm1-000001.vmdk", value.str());
    EvLogCapture log;
    ASSERT_TRUE(obj.FindtoolsStatusInCatalogFile(dir.Path().c_str(), value));
    EXPECT_TRUE(log.Contains("Tools status of source VM [toolsOk]"));
    // A gap in the file numbers is not filled by a longer key.
    EXPECT_FALSE(obj.FindKeyInCatalogFile(dir.Path().c_str(), "config.file1", value));
    // Reverse lookup, from a path to the id inside its disk key. Case is ignored, so [DS1]
    // VM1/vm1.vmdk finds disk.scsi0:0.diskname and gives scsi0:0.
    ASSERT_TRUE(obj.FindDiskIdInCatalogFile(dir.Path().c_str(), "[DS1] VM1/vm1.vmdk", value));
    EXPECT_EQ("scsi0:0", value.str());
    ASSERT_TRUE(obj.FindDiskIdInCatalogFile(dir.Path().c_str(), "[ds9_QY_BACKUP_1] vm1/vm1_1.vmdk", value));
    EXPECT_EQ("sata1:3", value.str());
    // This path is in the catalog as config.vmx and config.file0, but neither is a disk key, so
    // there is no id to return.
    EXPECT_FALSE(obj.FindDiskIdInCatalogFile(dir.Path().c_str(), "[ds1] vm1/vm1.vmx", value));
}

TEST(VMWareInfoCatalog, MinimalMachineGivesFiveLinesAndReplacesOlderCatalog) {
    ZxTest::TempDir dir;
    // Far longer than the new catalog, so leftovers would show up below if the writer did not cut
    // the old content off.
    dir.Write("catalog", std::string(10000, 'x') + "\n");
    CVMWareInfo obj;
    VMInfoStructs::SVMInfo vm;
    vm.strVMName = "vm1";
    ASSERT_TRUE(obj.GenerateCatalogFile(dir.Path().c_str(), vm));
    // The uuid, config.vmx, host and toolsStatus lines are written even when empty, while policy,
    // disk and file lines appear only when there is something to list.
    std::vector<std::string> expected = {"display_name = \"vm1\"", "uuid = \"\"", "config.vmx = \"\"",
                                         "host = \"\"", "toolsStatus = \"\""};
    EXPECT_EQ(expected, Lines(ZxTest::TempDir::Read(dir.File("catalog"))));
    // Starts non-empty because a key that exists with an empty value must return true and clear
    // the output, whereas an absent key returns false.
    CWqString value = "old";
    EXPECT_TRUE(obj.FindKeyInCatalogFile(dir.Path().c_str(), "uuid", value));
    EXPECT_EQ("", value.str());
}

TEST(VMWareInfoCatalog, UnwritableFolderFailsWithLog) {
    EvLogCapture log;
    CVMWareInfo obj;
    VMInfoStructs::SVMInfo vm;
    EXPECT_FALSE(obj.GenerateCatalogFile("/nonexistent-folder/sub", vm));
    EXPECT_TRUE(log.Contains("Unable to open catalog file /nonexistent-folder/sub/catalog"));
    CWqString value;
    EXPECT_FALSE(obj.FindKeyInCatalogFile("/nonexistent-folder/sub", "uuid", value));
    EXPECT_FALSE(obj.FindDiskIdInCatalogFile("/nonexistent-folder/sub", "x", value));
}

TEST(VMWareInfoCatalog, ReaderSkipsBadLinesMatchesCaseAndReadsLongLines) {
    ZxTest::TempDir dir;
    // A reader with a fixed line buffer of, say, 4096 or 8192 characters would cut this value
    // short or split the line in two.
    std::string longValue(9000, 'a');
    // The first line has the wanted key but no equals sign, so the search must go on to the
    // second. TOOLSSTATUS is in capitals because keys are compared without regard to case.
    dir.Write("catalog",
              "disk.scsi0:1.filename \"no equals\"\n"
              "disk.scsi0:1.filename = \"[ds] a/b.vmdk\"\n"
              "TOOLSSTATUS = \"toolsNotRunning\"\n"
              "host = \"" + longValue + "\"\n"
              "config.vmx = \"[ds] old\\\"style.vmx\"\n");
    CVMWareInfo obj;
    CWqString value;
    ASSERT_TRUE(obj.FindDiskFileNameInCatalogFile(dir.Path().c_str(), "scsi0:1", value));
    EXPECT_EQ("[ds] a/b.vmdk", value.str());
    ASSERT_TRUE(obj.FindtoolsStatusInCatalogFile(dir.Path().c_str(), value));
    EXPECT_EQ("toolsNotRunning", value.str());
    ASSERT_TRUE(obj.FindKeyInCatalogFile(dir.Path().c_str(), "host", value));
    EXPECT_EQ(longValue, value.str());
    // Catalogs of earlier backups keep their backslash escapes.
    ASSERT_TRUE(obj.FindVMXNameInCatalogFile(dir.Path().c_str(), value));
    EXPECT_EQ("[ds] old\"style.vmx", value.str());
    EXPECT_FALSE(obj.FindKeyInCatalogFile(dir.Path().c_str(), "uuid", value));
}

TEST(VMWareInfoCatalog, MatchDiskNameFromCatalogFile) {
    // A bare disk file name is placed in the folder of the config path: vm1_1.vmdk with [ds1]
    // vm1/vm1.vmx stands for [ds1] vm1/vm1_1.vmdk. A catalog name without .vmdk, as in the first
    // row, still matches it.
    struct Row {
        const char* catalogDisk;
        const char* diskFile;
        const char* config;
        bool match;
    } rows[] = {
        {"[ds1] vm1/vm1_1", "vm1_1.vmdk", "[ds1] vm1/vm1.vmx", true},
        {"[ds1] vm1/vm1_1.vmdk", "vm1_1.vmdk", "[ds1] vm1/vm1.vmx", true},
        {"[ds1] vm1/vm1_1.VMDK", "vm1_1.vmdk", "[ds1] vm1/vm1.vmx", false},  // case counts in the end
        {"[ds2] vm1/vm1_1.vmdk", "vm1_1.vmdk", "[ds1] vm1/vm1.vmx", false},
        {"[ds3] x/data.vmdk", "[ds3] x/data.vmdk", "[ds1] vm1/vm1.vmx", true},   // own datastore path
        {"[ds1] vm1/data.vmdk", "data.vmdk", "[ds1] vm1/vm1.vmx", true},         // placed beside the vmx
        {"[ds1] vm1/vm1_1", "vm1_1.vmdk", "not a path", false},
    };
    CVMWareInfo obj;
    for (const auto& r : rows)
        EXPECT_EQ(r.match, obj.MatchDiskNameFromCatalogFile(r.catalogDisk, r.diskFile, r.config))
            << r.catalogDisk << " / " << r.diskFile;
    EvLogCapture log;
    obj.MatchDiskNameFromCatalogFile("a", "b", "bad");
    EXPECT_TRUE(log.Contains("Unable to parse vmx name from catalog file bad"));
}

TEST(VMWareInfoCatalog, UpdatedNameWithoutMarker) {
    ScopedMountMap map(std::map<std::string, std::string>{{"ds1_QY_BACKUP_7", "ds1"}});
    CVMWareInfo obj;
    struct Row {
        const char* in;
        const char* outBefore;
        const char* out;
    } rows[] = {
        {"[ds1] vm/vm.vmx", "x", "[ds1] vm/vm.vmx"},
        {"[ds1_QY_BACKUP_7] vm/vm.vmx", "x", "[ds1] vm/vm.vmx"},
        {"ds1_QY_BACKUP_7", "x", "ds1"},
        {"[ds2_QY_BACKUP_7] vm/vm.vmx", "kept", "kept"},
        {"ds2_QY_BACKUP_7", "kept", "kept"},
    };
    for (const auto& r : rows) {
        // Preset because a marked name with no map entry leaves the output untouched, so a caller
        // has to initialise it. A name without the marker is copied as it is.
        std::string out = r.outBefore;
        obj.GetUpdatedNameWOQY_BACKUP(r.in, out);
        EXPECT_EQ(r.out, out) << r.in;
    }
}
