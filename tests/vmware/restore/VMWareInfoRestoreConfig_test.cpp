/*
 * Checks how a restored machine's VMX file is rewritten, and how the current and backed-up files
 * are read. Most tests put a catalog and a VMX file in a temporary folder, call ModifyVMXFile with
 * the context from MakeContext, and compare the file, the log and the re-register flag with what
 * is expected. Hooks on the object stand in for the two edits that follow the line rewrite, so
 * tests can see their calls and make the first fail. The later tests feed the same kinds of lines
 * to ParseCurrentVMXFile, ParseOriginalVMXFile and the line helpers, which undo the UUID layout
 * and the escaping.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <map>
#include <string>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"

namespace {
// Records the restore edits the rewrite asks for.
class RecordingVMWareInfo : public CVMWareInfo {
public:
    // Both hooks capture this, so the object has to stay where it was built: a copy or a move
    // would go on recording into the old one.
    RecordingVMWareInfo() {
        SRestoreEditHooks hooks;
        // reconfigResult is read when the hook runs, not when it is installed, so a test can still
        // set it after construction. The path and host are joined with a bar so that one string
        // compare checks both.
        hooks.reconfigSnapshotWorkingDir = [this](const char* path, const std::string& host) {
            reconfigCalls.push_back(std::string(path) + "|" + host);
            return reconfigResult;
        };
        // Reports false each time, while LogsOnceAndCallsRestoreEdits still expects the rewrite to
        // succeed. A false from this step is therefore not a failure of the whole call.
        hooks.removeNetworksFromVMX = [this](const RestoreCtx&, const char* path) {
            networkCalls.push_back(path);
            return false;
        };
        SetRestoreEditHooksForTest(hooks);
    }
    // Set to false before the call to make the step after the line rewrite fail.
    bool reconfigResult = true;
    std::vector<std::string> reconfigCalls;
    std::vector<std::string> networkCalls;
};

const char kCatalog[] =
    "display_name = \"vm1\"\n"
    "config.vmx = \"[ds1] vm1/vm1.vmx\"\n"
    "disk.scsi0:0.filename = \"[ds1] vm1/vm1.vmdk\"\n"
    "disk.scsi0:0.diskname = \"[ds1] vm1/vm1.vmdk\"\n"
    "disk.scsi0:1.filename = \"[ds1] vm1/vm1_1.vmdk\"\n"
    "disk.scsi0:1.diskname = \"[ds1] vm1/vm1_1\"\n"
    "disk.scsi0:2.filename = \"[ds1] vm1/vm1_2.vmdk\"\n"
    "disk.scsi0:2.diskname = \"[ds1] vm1/vm1_2.vmdk\"\n";

// Leads each input in the table and has to come through unchanged. It also keeps the file from
// becoming empty in rows whose own lines are all dropped.
const char kBase[] = "config.version = \"8\"\n";

// Kind 1 is a file-backed disk, the only kind that a disk line may be matched to; callers pass
// another kind to get a disk the rewrite must pass over.
VMInfoStructs::SDisk RestoredDisk(const char* name, DiskType_t type, const char* backupName, const char* newPath,
                                  unsigned kind = 1) {
    VMInfoStructs::SDisk d;
    d.strFileName = name;
    d.eDiskType = type;
    d.strBackupFileName = backupName;
    d.strNewFilePath = newPath;
    d.nBackingKind = kind;
    return d;
}

// The two UUIDs differ from each other and from the location UUID passed by the table test, so a
// value written under the wrong key shows up in the comparison.
RestoreCtx MakeContext() {
    RestoreCtx ctx;
    // The quote would end a VMX value early, so it has to be written as a bar and its hex code:
    // new"vm becomes new|22vm.
    ctx.m_strVMName = "new\"vm";
    ctx.m_strDestHost = "esx2";
    ctx.m_strNewBiosUuid = "564d1234-5678-9abc-def0-123456789abc";
    ctx.m_strNewInstanceUuid = "50201111-2222-3333-4444-555566667777";
    ctx.m_vecDisks.push_back(
        RestoredDisk("disk0", static_cast<DiskType_t>(1), "[ds1] vm1/vm1.vmdk", "[ds2] new/new.vmdk"));
    // This backup name has no datastore or folder, yet the line for scsi0:1, listed in the catalog
    // as [ds1] vm1/vm1_1.vmdk, must still find it.
    ctx.m_vecDisks.push_back(
        RestoredDisk("disk1", static_cast<DiskType_t>(18), "vm1_1.vmdk", "[ds2] new/new_1.vmdk"));
    // Not a file-backed disk: never matched.
    ctx.m_vecDisks.push_back(
        RestoredDisk("disk2", static_cast<DiskType_t>(1), "[ds1] vm1/vm1_2.vmdk", "[ds2] new/rdm.vmdk", 2));
    return ctx;
}

// Decides which present lines may be switched off. The upper-case entry for scsi0:2 must still
// count as a hard disk, the cdrom at ide1:0 must not, and a slot missing here, such as sata0:5, is
// treated as a hard disk.
const std::map<std::string, std::string> kDeviceTypes = {
    {"scsi0:0", "scsi-hardDisk"}, {"scsi0:2", "SCSI-HARDDISK"}, {"ide1:0", "cdrom-image"}};

// One rewrite case. Input and output leave out kBase, which the test puts in front of both, and an
// empty output means that the lines are dropped.
struct Row {
    const char* name;
    const char* input;
    const char* output;
    bool keepPresent;
    bool inPlace;
    bool archived;
    const char* hostLog;
    int encryptedSetting;  // -1 absent
    int dvSwitchSetting;   // -1 absent
    // The value the call must leave in its re-register output, not a setting passed in.
    bool reRegister;
    // The defaults let a row name only what departs from the plain case, but a row that needs a
    // late argument must spell out those before it.
    Row(const char* n, const char* in, const char* out, bool keep = false, bool place = false, bool archive = false,
        const char* hlog = "", int encrypted = -1, int dvSwitch = -1, bool reReg = false)
        : name(n), input(in), output(out), keepPresent(keep), inPlace(place), archived(archive), hostLog(hlog),
          encryptedSetting(encrypted), dvSwitchSetting(dvSwitch), reRegister(reReg) {}
};

// Keys match in any case, but the spelling written back depends on the rule: DISPLAYNAME and
// UUID.LOCATION come out in their usual form, while CTKENABLED keeps its capitals. UUIDs become
// spaced byte pairs with a dash after the eighth: 564d1234-5678-9abc-def0-123456789abc gives 56 4d
// 12 34 56 78 9a bc-de f0 12 34 56 78 9a bc. A disk or adapter line that cannot be split, such as
// one with two equals signs, is dropped, whereas a line no rule covers keeps even its trailing
// blanks and carriage return.
const Row kRows[] = {
    {"displayName in any case, value escaped", "DISPLAYNAME = \"old\"\n", "displayName = \"new|22vm\"\n"},
    {"nvram", "nvram = \"vm1.nvram\"\n", "nvram = \"newbase.nvram\"\n"},
    {"extendedConfigFile", "extendedConfigFile = \"vm1.vmxf\"\n", "extendedConfigFile = \"newbase.vmxf\"\n"},
    {"swap file", "sched.swap.derivedName = \"/vmfs/old.vswp\"\n",
     "sched.swap.derivedName = \"/vmfs/volumes/ds2/new.vswp\"\n"},
    {"old stub dropped", "QyStub.ReparseData = \"abc\"\n", ""},
    {"disk file name by catalog file name", "scsi0:0.fileName = \"vm1.vmdk\"\n",
     "scsi0:0.fileName = \"[ds2] new/new.vmdk\"\n"},
    {"disk file name by catalog disk name", "scsi0:1.fileName = \"vm1_1.vmdk\"\n",
     "scsi0:1.fileName = \"[ds2] new/new_1.vmdk\"\n"},
    {"disk not restored keeps its name", "scsi0:2.fileName = \"vm1_2.vmdk\"\n", "scsi0:2.fileName = \"vm1_2.vmdk\"\n"},
    {"disk not restored marked not present", "scsi0:2.present = \"TRUE\"\n", "scsi0:2.present = \"FALSE\"\n"},
    {"restored disk stays present", "scsi0:0.present = \"TRUE\"\n", "scsi0:0.present = \"TRUE\"\n"},
    {"disk without device type counts as a hard disk", "sata0:5.present = \"TRUE\"\n", "sata0:5.present = \"FALSE\"\n"},
    {"controller present kept", "scsi0.present = \"TRUE\"\n", "scsi0.present = \"TRUE\"\n"},
    {"cdrom present kept", "ide1:0.present = \"TRUE\"\n", "ide1:0.present = \"TRUE\"\n"},
    {"present kept on request", "scsi0:2.present = \"TRUE\"\n", "scsi0:2.present = \"TRUE\"\n", true},
    {"independent modes dropped",
     "scsi0:0.mode = \"independent-persistent\"\nscsi0:1.mode = \"INDEPENDENT-NONPERSISTENT\"\n"
     "scsi0:2.mode = \"persistent\"\n",
     "scsi0:2.mode = \"persistent\"\n"},
    {"per-disk ctkEnabled kept", "scsi0:0.ctkEnabled = \"TRUE\"\n", "scsi0:0.ctkEnabled = \"TRUE\"\n"},
    {"unsplittable disk line dropped", "scsi0:3.bad line\nnvme0:0 = a = b\n", ""},
    {"dvswitch re-registers", "ethernet0.dvs.switchId = \"x\"\n", "ethernet0.dvs.switchId = \"x\"\n", false, false,
     false, "", -1, -1, true},
    {"dvswitch setting off", "ethernet0.dvs.switchId = \"x\"\n", "ethernet0.dvs.switchId = \"x\"\n", false, false,
     false, "", -1, 0, false},
    {"externalId dropped", "ethernet0.externalId = \"x\"\nethernet0.present = \"TRUE\"\n",
     "ethernet0.present = \"TRUE\"\n"},
    {"externalId kept in place", "ethernet0.externalId = \"x\"\n", "ethernet0.externalId = \"x\"\n", false, true},
    {"unsplittable adapter line dropped", "ethernet0 broken\n", ""},
    {"bios uuid", "uuid.bios = \"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff\"\n",
     "uuid.bios = \"56 4d 12 34 56 78 9a bc-de f0 12 34 56 78 9a bc\"\n"},
    {"instance uuid", "vc.uuid = \"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff\"\n",
     "vc.uuid = \"50 20 11 11 22 22 33 33-44 44 55 55 66 66 77 77\"\n"},
    {"location uuid", "UUID.LOCATION = \"00 11\"\n", "uuid.location = \"56 4d aa aa bb bb cc cc-dd dd ee ee ff ff 00 00\"\n"},
    {"location uuid of an archived machine kept", "uuid.location = \"00 11\"\n", "uuid.location = \"00 11\"\n", false,
     false, true},
    {"machine ctkEnabled off", "ctkEnabled = \"TRUE\"\nCTKENABLED = \"true\"\n",
     "ctkEnabled = \"FALSE\"\nCTKENABLED = \"FALSE\"\n"},
    {"host log", "migrate.hostLog = \"old.hlog\"\n", "migrate.hostLog = \"new.hlog\"\n", false, false, false,
     "new.hlog"},
    {"host log kept without a new one", "migrate.hostLog = \"old.hlog\"\n", "migrate.hostLog = \"old.hlog\"\n"},
    {"encryption dropped", "encryption.keySafe = \"k\"\ndr.protectionService = \"p\"\n", ""},
    {"encryption re-registers", "encryption.keySafe = \"k\"\ndr.protectionService = \"p\"\n", "", false, false, false,
     "", 1, -1, true},
    {"other lines byte for byte", "guestOS=other   \r\n# comment\n\n", "guestOS=other   \r\n# comment\n\n"},
};

// Absent and 0 are separate cases. With no setting a DVSwitch adapter causes re-registration and 0
// prevents it, while an encrypted machine is re-registered only in the row that sets 1.
void SetSetting(ZXPlatformStore::ScopedOverrides& o, const char* key, int value) {
    if (value < 0)
        ZXPlatformStore::SetAbsent("VirtualServer", key);
    else
        o.Set("VirtualServer", key, static_cast<long long>(value));
}

// The match is exact, so a file too few fails as well as one too many. Names starting with a dot,
// which include the folder itself and its parent, are not counted.
bool NoFilesBut(const std::string& folder, size_t count) {
    size_t n = 0;
    DIR* d = opendir(folder.c_str());
    // A folder that cannot be opened must not pass as one with the right number of files.
    if (!d) return false;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n == count;
}
}  // namespace

TEST(VMWareInfoRestoreConfig, RewritesEachLineByItsRule) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        // A new folder for each row keeps the file count at the end from seeing what an earlier
        // row wrote.
        ZxTest::TempDir dir;
        // No argument of the call names the catalog; it is found from the folder of the VMX file,
        // so both must be written to the same place.
        dir.Write("catalog", kCatalog);
        std::string vmx = dir.Write("new.vmx", std::string(kBase) + row.input);
        ZXPlatformStore::ScopedOverrides settings;
        SetSetting(settings, "ReRegisterEncryptedVM", row.encryptedSetting);
        SetSetting(settings, "ReRegisterDVSwitchVM", row.dvSwitchSetting);
        RestoreCtx ctx = MakeContext();
        ctx.m_bKeepPresentEntries = row.keepPresent;
        ctx.m_bInPlace = row.inPlace;
        ctx.m_bArchivedVM = row.archived;
        RecordingVMWareInfo obj;
        // Starts as the opposite of the expected value, so a call that never writes the flag fails
        // in each row, whichever value is expected.
        bool reRegister = !row.reRegister;
        EXPECT_TRUE(obj.ModifyVMXFile(vmx.c_str(), ctx, "564daaaa-bbbb-cccc-dddd-eeeeffff0000",
                                      "/vmfs/volumes/ds2/new.vswp", "", kDeviceTypes, "newbase", reRegister,
                                      row.hostLog ? row.hostLog : ""));
        EXPECT_EQ(std::string(kBase) + row.output, ZxTest::TempDir::Read(vmx));
        EXPECT_EQ(row.reRegister, reRegister);
        // The two are the catalog and the VMX file. A working copy left behind by the rewrite
        // would make three.
        EXPECT_TRUE(NoFilesBut(dir.Path(), 2));
    }
}

TEST(VMWareInfoRestoreConfig, LogsOnceAndCallsRestoreEdits) {
    ZxTest::TempDir dir;
    dir.Write("catalog", kCatalog);
    // Two adapters on a distributed switch give the message two chances to appear. The name x.vmdk
    // belongs to scsi0:2, whose only candidate in the context is the disk that is not file-backed,
    // so the lookup has to fail and be logged.
    std::string vmx = dir.Write("new.vmx", std::string(kBase) +
                                               "ethernet0.dvs.portId = \"1\"\nethernet1.dvs.portId = \"2\"\n"
                                               "scsi0:0.fileName = \"vm1.vmdk\"\nscsi0:2.fileName = \"x.vmdk\"\n");
    ZXPlatformStore::ScopedOverrides settings;
    // Without the setting, the switch lines alone must turn the flag on.
    ZXPlatformStore::SetAbsent("VirtualServer", "ReRegisterDVSwitchVM");
    EvLogCapture log;
    RecordingVMWareInfo obj;
    RestoreCtx ctx = MakeContext();
    bool reRegister = false;
    ASSERT_TRUE(obj.ModifyVMXFile(vmx.c_str(), ctx, "", "", "QyStub.ReparseData = \"stub\"\n", kDeviceTypes, "n",
                                  reRegister, ""));
    EXPECT_TRUE(reRegister);
    std::string all = log.All();
    size_t first = all.find("VM will be reregistered because it has a DVSwitch");
    ASSERT_NE(std::string::npos, first);
    // Searching again from one character past the first hit finds only a second copy, which must
    // not exist although two adapters qualify.
    EXPECT_EQ(std::string::npos, all.find("VM will be reregistered because it has a DVSwitch", first + 1));
    EXPECT_TRUE(log.Contains("Disk [disk0] is connected to [scsi0:0] path [[ds2] new/new.vmdk]"));
    EXPECT_TRUE(log.Contains("Could not find disk name for [scsi0:2] in catalog file using [x.vmdk]"));
    EXPECT_TRUE(log.Contains("[VMArchiving] Added QyStub.ReparseData key to the VMX file."));
    std::string text = ZxTest::TempDir::Read(vmx);
    // The newline in front shows that the stub begins a line of its own. The text passed in
    // already ends with one newline, so the second one at the end is an empty line added after it.
    EXPECT_NE(std::string::npos, text.find("\nQyStub.ReparseData = \"stub\"\n\n"));
    // Comparing whole vectors checks the number of calls too: each edit runs once, on the path of
    // the VMX file itself.
    EXPECT_EQ(std::vector<std::string>{vmx + "|esx2"}, obj.reconfigCalls);
    EXPECT_EQ(std::vector<std::string>{vmx}, obj.networkCalls);
}

// Covers both a catalog file that does not exist and one without a config.vmx entry; they must end
// in the same error.
TEST(VMWareInfoRestoreConfig, WithoutCatalogTheFileIsUntouched) {
    // The cast gives both elements the type const char*. A bare nullptr beside a string literal
    // would leave the list's element type impossible to deduce.
    for (const char* catalog : {static_cast<const char*>(nullptr), "display_name = \"vm1\"\n"}) {
        ZxTest::TempDir dir;
        if (catalog) dir.Write("catalog", catalog);
        std::string vmx = dir.Write("new.vmx", "displayName = \"old\"\n");
        EvLogCapture log;
        RecordingVMWareInfo obj;
        // Starts true to show that the flag is cleared even when the call fails.
        bool reRegister = true;
        EXPECT_FALSE(obj.ModifyVMXFile(vmx.c_str(), MakeContext(), "", "", "", kDeviceTypes, "n", reRegister, ""));
        EXPECT_FALSE(reRegister);
        EXPECT_TRUE(log.Contains("Failed to find VMX in catalog"));
        EXPECT_EQ("displayName = \"old\"\n", ZxTest::TempDir::Read(vmx));
        // The failure comes before the restore edits, so neither the lines nor the working folder
        // may have been touched.
        EXPECT_TRUE(obj.reconfigCalls.empty());
    }
}

// Lines have no length limit in the rewrite, whether they are copied or replaced.
TEST(VMWareInfoRestoreConfig, LongLinesStayWhole) {
    ZxTest::TempDir dir;
    dir.Write("catalog", kCatalog);
    // Pieces of a long value must never be taken for lines of their own.
    std::string payload = std::string(4095, 'A') + "scsi0:2.present = FALSE " + std::string(30000, 'B');
    std::string longLine = "guestinfo.userdata = \"" + payload + "\"\n";
    // The same value is used twice: the first line must be copied whole, and the second replaced
    // whole, with no tail of the old name left after the new one.
    std::string vmx = dir.Write("new.vmx", std::string(kBase) + longLine + "displayName = \"" + payload + "\"\n");
    RecordingVMWareInfo obj;
    bool reRegister = false;
    ASSERT_TRUE(obj.ModifyVMXFile(vmx.c_str(), MakeContext(), "", "", "", kDeviceTypes, "n", reRegister, ""));
    EXPECT_EQ(std::string(kBase) + longLine + "displayName = \"new|22vm\"\n", ZxTest::TempDir::Read(vmx));
}

// Each block has its own object but shares the folder, and the second writes new.vmx again because
// the first call has already rewritten it.
TEST(VMWareInfoRestoreConfig, FailuresAfterTheRewrite) {
    ZxTest::TempDir dir;
    dir.Write("catalog", kCatalog);
    {
        std::string vmx = dir.Write("new.vmx", "scsi0:0.deviceType = \"scsi-hardDisk\"\nscsi0:0.fileName = \"a\"\n");
        RecordingVMWareInfo obj;
        // Takes effect although the hook is already installed, since the hook looks at the field
        // when it is called.
        obj.reconfigResult = false;
        EvLogCapture log;
        bool reRegister = false;
        EXPECT_FALSE(obj.ModifyVMXFile(vmx.c_str(), MakeContext(), "", "", "", kDeviceTypes, "n", reRegister, ""));
        EXPECT_TRUE(log.Contains("Failed to verify snapshot working path in VMX file"));
        // The working folder step comes first, and its failure has to stop the call before the
        // networks are edited.
        EXPECT_TRUE(obj.networkCalls.empty());
    }
    {
        // The restored disk has no path on the new machine: the check of the
        // rewritten file fails.
        std::string vmx = dir.Write("new.vmx", "scsi0:0.deviceType = \"scsi-hardDisk\"\nscsi0:0.fileName = \"a\"\n");
        RecordingVMWareInfo obj;
        RestoreCtx ctx = MakeContext();
        // The line is still matched to this disk and given its path, which is now empty.
        ctx.m_vecDisks[0].strNewFilePath.clear();
        bool reRegister = false;
        EXPECT_FALSE(obj.ModifyVMXFile(vmx.c_str(), ctx, "", "", "", kDeviceTypes, "n", reRegister, ""));
        // The old name a is not in the catalog, so the match comes from the slot scsi0:0. The
        // rewritten text stays in the file although the call reports failure: nothing is rolled
        // back at this point.
        EXPECT_EQ("scsi0:0.deviceType = \"scsi-hardDisk\"\nscsi0:0.fileName = \"\"\n", ZxTest::TempDir::Read(vmx));
    }
    {
        RecordingVMWareInfo obj;
        EvLogCapture log;
        bool reRegister = false;
        // Only the path is made; no file is written there.
        std::string missing = dir.File("missing.vmx");
        EXPECT_FALSE(obj.ModifyVMXFile(missing.c_str(), MakeContext(), "", "", "", kDeviceTypes, "n", reRegister, ""));
        EXPECT_TRUE(log.Contains("Failed to open vmx file " + missing));
    }
}

TEST(VMWareInfoRestoreConfig, ReadsTheCurrentFile) {
    ZxTest::TempDir dir;
    // Besides plain lines this holds a key in capitals, an escaped quote and a line that cannot be
    // split. The broken line is logged and skipped, and the lines after it must still be read.
    std::string vmx = dir.Write(
        "cur.vmx",
        "scsi0:0.fileName = \"new.vmdk\"\n"
        "sata1:3.FILENAME = \"new_1.vmdk\"\n"
        "nvme0:0.fileName = \"n|22v.vmdk\"\n"
        "scsi0:0.deviceType = \"scsi-hardDisk\"\n"
        "scsi9 broken\n"
        "uuid.bios = \"56 4d 12 34 56 78 9a bc-de f0 12 34 56 78 9a bc\"\n"
        "vc.uuid = \"50 20 11 11 22 22 33 33-44 44 55 55 66 66 77 77\"\n"
        "uuid.location = \"56 4d aa aa bb bb cc cc-dd dd ee ee ff ff 00 00\"\n"
        "sched.swap.derivedName = \"/vmfs/volumes/ds2/new.vswp\"\n"
        "QyStub.ReparseData = \"stub\"\n"
        "migrate.hostLog = \"new.hlog\"\n");
    // Disks are matched by slot, built from bus type, bus number and unit number. Numbers not set
    // here count as 0, giving scsi0:0, sata1:3, nvme0:0 and scsi0:1; the last has no line in the
    // file, so its path stays empty.
    std::vector<VMInfoStructs::SDisk> disks(4);
    disks[0].strBusType = "scsi";
    disks[1].strBusType = "sata";
    disks[1].nBusNumber = 1;
    disks[1].nUnitNumber = 3;
    disks[2].strBusType = "nvme";
    disks[3].strBusType = "scsi";
    disks[3].nUnitNumber = 1;
    CWqString bios, instance, location, swap, stub, hostLog;
    CVMWareInfo obj;
    EvLogCapture log;
    ASSERT_TRUE(obj.ParseCurrentVMXFile(vmx.c_str(), disks, bios, instance, location, swap, stub, hostLog));
    EXPECT_EQ("new.vmdk", disks[0].strNewFilePath);
    EXPECT_EQ("new_1.vmdk", disks[1].strNewFilePath);
    EXPECT_EQ("n\"v.vmdk", disks[2].strNewFilePath);
    EXPECT_EQ("", disks[3].strNewFilePath);
    // The spaced form in the file comes back in the dashed form that the context uses, the reverse
    // of what the rewrite does.
    EXPECT_EQ("564d1234-5678-9abc-def0-123456789abc", bios.str());
    EXPECT_EQ("50201111-2222-3333-4444-555566667777", instance.str());
    EXPECT_EQ("564daaaa-bbbb-cccc-dddd-eeeeffff0000", location.str());
    EXPECT_EQ("/vmfs/volumes/ds2/new.vswp", swap.str());
    // Unlike the other outputs this is the complete line with its newline, the same form in which
    // ModifyVMXFile takes the stub.
    EXPECT_EQ("QyStub.ReparseData = \"stub\"\n", stub.str());
    EXPECT_EQ("new.hlog", hostLog.str());
    EXPECT_TRUE(log.Contains("Error parsing disk name scsi9 broken"));
    EXPECT_FALSE(obj.ParseCurrentVMXFile(dir.File("none").c_str(), disks, bios, instance, location, swap, stub,
                                         hostLog));
}

// Reads what a restore needs to know from the backup: name, UUIDs, hardware version and the device
// type of each slot.
TEST(VMWareInfoRestoreConfig, ReadsTheBackedUpFile) {
    ZxTest::TempDir dir;
    std::string vmx = dir.Write("old.vmx",
                                "displayName = \"vm|7C1\"\n"
                                "uuid.bios = \"56 4d 12 34 56 78 9a bc-de f0 12 34 56 78 9a bc\"\n"
                                "vc.uuid = \"50 20 11 11 22 22 33 33-44 44 55 55 66 66 77 77\"\n"
                                "virtualHW.version = \"19\"\n"
                                "scsi0:0.deviceType = \"scsi-hardDisk\"\n"
                                "ide1:0.deviceType = \"cdrom-image\"\n"
                                "sata0:1.deviceType = \"atapi-cdrom\"\n"
                                "nvme0:0.deviceType = \"x\"\n"
                                "scsi0:0.fileName = \"vm1.vmdk\"\n");
    CWqString name, bios, instance, hw;
    std::map<std::string, std::string> types;
    CVMWareInfo obj;
    ASSERT_TRUE(obj.ParseOriginalVMXFile(vmx.c_str(), name, bios, instance, hw, types));
    // 7C is the hex code of the bar itself, so vm|7C1 decodes to vm|1.
    EXPECT_EQ("vm|1", name.str());
    EXPECT_EQ("564d1234-5678-9abc-def0-123456789abc", bios.str());
    EXPECT_EQ("50201111-2222-3333-4444-555566667777", instance.str());
    EXPECT_EQ("19", hw.str());
    // The whole map is compared, so the nvme0:0 entry with type x must be left out, and the
    // fileName line must not add a slot either.
    std::map<std::string, std::string> expected = {
        {"scsi0:0", "scsi-hardDisk"}, {"ide1:0", "cdrom-image"}, {"sata0:1", "atapi-cdrom"}};
    EXPECT_EQ(expected, types);
    EXPECT_FALSE(obj.ParseOriginalVMXFile(dir.File("none").c_str(), name, bios, instance, hw, types));
}

TEST(VMWareInfoRestoreConfig, LineSplittingAndDiskNameLookup) {
    CVMWareInfo obj;
    // Filled beforehand so that an output the call failed to write would show.
    CWqString key = "k0", value = "v0";
    // Blanks around the key and outside the quotes go, as do the quotes, while the blank inside
    // the value stays.
    EXPECT_TRUE(obj.ParseVMXLine("  scsi0:0.fileName =  \"a b.vmdk\" \n", key, value));
    EXPECT_EQ("scsi0:0.fileName", key.str());
    EXPECT_EQ("a b.vmdk", value.str());
    EXPECT_FALSE(obj.ParseVMXLine("no separator", key, value));
    // A line that cannot be split leaves the key from the previous call in place, so callers must
    // look at the result before using it.
    EXPECT_EQ("scsi0:0.fileName", key.str());
    EXPECT_EQ("fileName", obj.ParseVMXKey("scsi0:0.fileName").str());
    // A key without a dot has no second part and gives an empty string, not the key itself.
    EXPECT_EQ("", obj.ParseVMXKey("displayName").str());

    ZxTest::TempDir dir;
    // The wanted slot is on the second line and in capitals, so the search has to go past a line
    // for another slot and ignore case.
    std::string vmx = dir.Write("a.vmx",
                                "scsi0:1.fileName = \"one.vmdk\"\n"
                                "SCSI0:0.FILENAME = \"[ds] x/zero.vmdk\"\n"
                                "scsi0:2.fileName = broken\n");
    ASSERT_TRUE(obj.FindDiskNameInVMXFile(vmx.c_str(), "scsi0:0", value));
    EXPECT_EQ("[ds] x/zero.vmdk", value.str());
    // The line for this slot exists, but its value has no quotes, which counts as not found.
    EXPECT_FALSE(obj.FindDiskNameInVMXFile(vmx.c_str(), "scsi0:2", value));
    EXPECT_FALSE(obj.FindDiskNameInVMXFile(vmx.c_str(), "scsi0:3", value));
    EXPECT_FALSE(obj.FindDiskNameInVMXFile(dir.File("none").c_str(), "scsi0:0", value));
}
