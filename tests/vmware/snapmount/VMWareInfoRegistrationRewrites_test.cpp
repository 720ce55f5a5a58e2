/*
 * Runs the rewrites and lookups that CVMWareInfo uses for a machine being registered, on small
 * files in temporary directories and on hand-built disk lists. The file tests write an input, call
 * one method and read the file back, checking the refused edits for unchanged content too. Node
 * names such as scsi0:1 connect the steps: GetNotSnappedDiskList and GetIndependentDisksFromVMX
 * produce them, and RemoveDisksFromVMSD and RemoveDisksFromVMwareConfigFile take them. State files
 * are binary with the configuration embedded, so edits to them must keep the length. The map of
 * LUN UUIDs is static, so the test that fills it also empties it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/VMInfoErrorCodes.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VSphereWorld.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/snapmount/StateFileConfig.h"
#include "vmware/VMWareInfo.h"
#include "vmware/config/VMXFile.h"

using ZxTest::TempDir;

namespace {
// Opens the job's datastore list to the tests. It returns a reference, so an entry pushed through
// it is the one GetOriginalDatastoreUUID finds.
class RewriteInfo : public CVMWareInfo {
public:
    std::vector<VMInfoStructs::SDatastoreInfo>& JobDatastores() { return m_vecSnapDatastores; }
};

// Serves both as a plain configuration and as the text embedded in state files. Disk scsi0:1 is
// the one to be removed; it has a ctkEnabled key to switch off as well, and scsi0:2 after it must
// stay on.
const char kVmx[] =
    ".encoding = \"UTF-8\"\n"
    "displayName = \"app\"\n"
    "uuid.bios = \"42 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff\"\n"
    "scsi0:0.present = \"TRUE\"\n"
    "scsi0:0.fileName = \"app.vmdk\"\n"
    "scsi0:1.present = \"TRUE\"\n"
    "scsi0:1.fileName = \"/vmfs/volumes/5f000000-00000000-0000-000000000002/app/app_1.vmdk\"\n"
    "scsi0:1.ctkEnabled = \"TRUE\"\n"
    "scsi0:2.present = \"TRUE\"\n"
    "scsi0:2.fileName = \"app_2.vmdk\"\n";

// Unit 3 gives the file [ds1] app/app_3.vmdk and, with the controller number left at its default,
// the node scsi0:3. The LUN UUID matters only for raw device mappings.
VMInfoStructs::SDisk Disk(unsigned unit, DiskType_t type = VwDiskTypeVmfs, const std::string& lun = "") {
    VMInfoStructs::SDisk d;
    d.strFileName = "[ds1] app/app_" + std::to_string(unit) + ".vmdk";
    d.strBusType = "scsi";
    d.nUnitNumber = unit;
    d.eDiskType = type;
    d.strLunUuid = lun;
    return d;
}
}  // namespace

// The result has three values. 1 means the file points at the new volume, even if it did so before
// the call; 0 means it has volume paths but none was changed, or an argument was empty; -1 means
// it has no /vmfs/volumes path. The volume component runs up to the next slash or quote, so a
// suffix such as -old goes with it, and later paths in the file are rewritten too.
TEST(RegistrationRewrites, UuidPathsOfAFileArePointedAtTheNewVolume) {
    const std::string from = "5f000000-00000000-0000-0000000000aa", to = "5f000000-00000000-0000-0000000000bb";
    struct Case {
        const char* name;
        std::string content, original, replacement;
        int result;
        std::string after;  // empty: unchanged
    } cases[] = {
        {"hint", "parentFileNameHint=\"/vmfs/volumes/" + from + "/app/a.vmdk\"\n", from, to, 1,
         "parentFileNameHint=\"/vmfs/volumes/" + to + "/app/a.vmdk\"\n"},
        {"rest of the component goes", "x = \"/vmfs/volumes/" + from + "-old/app/a.vmdk\"\n", from, to, 1,
         "x = \"/vmfs/volumes/" + to + "/app/a.vmdk\"\n"},
        {"ends at the quote", "x = \"/vmfs/volumes/" + from + "\"\ny = \"/vmfs/volumes/" + from + "/b\"\n", from, to,
         1, "x = \"/vmfs/volumes/" + to + "\"\ny = \"/vmfs/volumes/" + to + "/b\"\n"},
        {"prefix given", "h=\"/vmfs/volumes/" + from + "/a.vmdk\"\n", "/vmfs/volumes/" + from,
         "/vmfs/volumes/" + to, 1, "h=\"/vmfs/volumes/" + to + "/a.vmdk\"\n"},
        {"already updated", "h=\"/vmfs/volumes/" + to + "/a.vmdk\"\n", from, to, 1, ""},
        {"same volume", "h=\"/vmfs/volumes/" + from + "/a.vmdk\"\n", from, from, 1, ""},
        {"no vmfs path", "parentFileNameHint=\"a.vmdk\"\n", from, to, -1, ""},
        {"another volume only", "h=\"/vmfs/volumes/5f00-other/a.vmdk\"\n", from, to, 0, ""},
        {"empty original", "h=\"/vmfs/volumes/" + from + "/a\" g=\"/vmfs/volumes/x/b\"\n", "", to, 0, ""},
        {"empty new", "h=\"/vmfs/volumes/" + from + "/a\"\n", from, "", 0, ""},
    };
    RewriteInfo info;
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.Write("d.vmdk", c.content);
        // chmod is not subject to the umask, so the mode is exactly 0640. A file created anew
        // under the common umask 022 would have 0644 and fail the check after the call.
        chmod(path.c_str(), 0640);
        struct stat before {};
        stat(path.c_str(), &before);
        EXPECT_EQ(c.result, info.UpdateVMDKFileWithDatastoreUUID("d.vmdk", dir.Path(), c.original, c.replacement))
            << c.name;
        EXPECT_EQ(c.after.empty() ? c.content : c.after, TempDir::Read(path)) << c.name;
        struct stat after {};
        stat(path.c_str(), &after);
        EXPECT_EQ(0640u, after.st_mode & 07777) << c.name;
        // A file replaced by a new one would have another inode, so the same number shows that no
        // replacement took place when there was nothing to change.
        if (c.after.empty()) {
            EXPECT_EQ(before.st_ino, after.st_ino) << c.name << ": not written";
        }
        EXPECT_EQ(1u, std::distance(std::filesystem::directory_iterator(dir.Path()), {})) << c.name;
    }
}

// Entries are matched by node, not by index. Removing scsi0:1 from snapshot0 moves disk2 down to
// disk1 and lowers numDisks from 3 to 2; in snapshot1 the last entry goes and the count becomes 1.
// In snapshot2 the index disk1 belongs to scsi0:2, so nothing changes there.
TEST(RegistrationRewrites, SnapshotListLosesEachSnapshotsEntriesOfTheDisks) {
    TempDir dir;
    dir.Write("app.vmsd",
              ".encoding = \"UTF-8\"\nsnapshot.lastUID = \"3\"\nsnapshot.numSnapshots = \"3\"\n"
              "snapshot0.uid = \"1\"\nsnapshot0.numDisks = \"3\"\n"
              "snapshot0.disk0.fileName = \"app.vmdk\"\nsnapshot0.disk0.node = \"scsi0:0\"\n"
              "snapshot0.disk1.fileName = \"app_1.vmdk\"\nsnapshot0.disk1.node = \"scsi0:1\"\n"
              "snapshot0.disk2.fileName = \"app_2.vmdk\"\nsnapshot0.disk2.node = \"scsi0:2\"\n"
              "snapshot1.uid = \"2\"\nsnapshot1.numDisks = \"2\"\n"
              "snapshot1.disk0.fileName = \"app-000001.vmdk\"\nsnapshot1.disk0.node = \"scsi0:0\"\n"
              "snapshot1.disk1.fileName = \"app_1-000001.vmdk\"\nsnapshot1.disk1.node = \"scsi0:1\"\n"
              // Taken while the first disk was gone: its disk1 is another device.
              "snapshot2.uid = \"3\"\nsnapshot2.numDisks = \"2\"\n"
              "snapshot2.disk0.fileName = \"app-000002.vmdk\"\nsnapshot2.disk0.node = \"scsi0:0\"\n"
              "snapshot2.disk1.fileName = \"app_2-000001.vmdk\"\nsnapshot2.disk1.node = \"scsi0:2\"\n");
    MountCtx ctx;
    ctx.m_strMountPath = dir.Path();
    RewriteInfo info;
    ASSERT_TRUE(info.RemoveDisksFromVMSD(ctx, "app.vmsd", {"scsi0:1"}));
    VMXFile vmsd;
    ASSERT_TRUE(vmsd.LoadFile("app.vmsd", dir.Path(), false));
    EXPECT_EQ("2", vmsd.GetValue("snapshot0.numDisks"));
    EXPECT_EQ("scsi0:0", vmsd.GetValue("snapshot0.disk0.node"));
    EXPECT_EQ("scsi0:2", vmsd.GetValue("snapshot0.disk1.node"));
    EXPECT_EQ("app_2.vmdk", vmsd.GetValue("snapshot0.disk1.fileName"));
    // The old last index must be gone after the shift, or scsi0:2 would be listed twice, once
    // beyond the count.
    EXPECT_EQ("", vmsd.GetValue("snapshot0.disk2.node"));
    EXPECT_EQ("1", vmsd.GetValue("snapshot1.numDisks"));
    EXPECT_EQ("", vmsd.GetValue("snapshot1.disk1.fileName"));
    EXPECT_EQ("2", vmsd.GetValue("snapshot2.numDisks"));
    EXPECT_EQ("scsi0:2", vmsd.GetValue("snapshot2.disk1.node"));
    // Searches the raw text, so an entry left under an index not checked above is found too.
    EXPECT_EQ(std::string::npos, TempDir::Read(dir.File("app.vmsd")).find("scsi0:1"));
}

// A missing list is acceptable for a crash-consistent backup and a kConfigDownload error
// otherwise. A count such as "2x" fails without setting an error code, and the file must stay as
// it was, although its only entry names the disk to be removed.
TEST(RegistrationRewrites, SnapshotListThatCannotBeEdited) {
    struct Case {
        const char* name;
        const char* content;  // null: no file
        bool crashConsistent;
        bool result;
        int code;
    } cases[] = {
        {"missing, crash-consistent", nullptr, true, true, 0},
        {"missing", nullptr, false, false, ErrorCodes::kConfigDownload},
        {"count that does not parse", "snapshot0.numDisks = \"2x\"\nsnapshot0.disk0.node = \"scsi0:1\"\n", false,
         false, 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.content) dir.Write("app.vmsd", c.content);
        MountCtx ctx;
        ctx.m_strMountPath = dir.Path();
        ctx.m_bCrashConsistent = c.crashConsistent;
        // A new object per case, so the error code read below cannot come from the previous one.
        RewriteInfo info;
        EXPECT_EQ(c.result, info.RemoveDisksFromVMSD(ctx, "app.vmsd", {"scsi0:1"})) << c.name;
        EXPECT_EQ(c.code, static_cast<int>(info.GetLastVMError())) << c.name;
        if (c.content) {
            EXPECT_EQ(c.content, TempDir::Read(dir.File("app.vmsd"))) << c.name;
        }
    }
}

TEST(RegistrationRewrites, DisksAreSwitchedOffWithoutMovingAStateFilesBytes) {
    TempDir dir;
    dir.Write("app.vmx", kVmx);
    std::string already = kVmx;
    // The replaced text is 24 characters long. This happens before the state file is built, so the
    // longer word is part of its original size. In this second file the disk is already off but
    // its ctkEnabled is still TRUE, so there is one value left to change.
    already.replace(already.find("scsi0:1.present = \"TRUE\""), 24, "scsi0:1.present = \"FALSE\"");
    const std::string stateFiles[] = {VSphereSim::World::StateFileBytes(kVmx, "app.vmx"),
                                      VSphereSim::World::StateFileBytes(already, "app.vmx")};
    RewriteInfo info;
    ASSERT_TRUE(info.RemoveDisksFromVMwareConfigFile(dir.Path(), "app.vmx", {"scsi0:1"}));
    VMXFile vmx;
    ASSERT_TRUE(vmx.LoadFile("app.vmx", dir.Path(), false));
    EXPECT_EQ("FALSE", vmx.GetValue("scsi0:1.present"));
    EXPECT_EQ("FALSE", vmx.GetValue("scsi0:1.ctkEnabled"));
    EXPECT_EQ("TRUE", vmx.GetValue("scsi0:2.present"));

    for (const auto& bytes : stateFiles) {
        dir.Write("app-Snapshot1.vmsn", bytes);
        ASSERT_TRUE(info.RemoveDisksFromVMwareConfigFile(dir.Path(), "app-Snapshot1.vmsn", {"scsi0:1"}));
        // The length must not change, because the configuration is only one part of the state file
        // and a shift would move what follows it.
        EXPECT_EQ(bytes.size(), TempDir::Read(dir.File("app-Snapshot1.vmsn")).size());
        VMXFile inside = StateFileConfig(dir.Path(), "app-Snapshot1.vmsn");
        // Read as a boolean instead of being compared with a word: the quoted TRUE takes six bytes
        // and the quoted FALSE seven, so the value has to be spelled in a way that fits the old
        // space.
        EXPECT_FALSE(inside.GetValueAsBool("scsi0:1.present", true));
        EXPECT_FALSE(inside.GetValueAsBool("scsi0:1.ctkEnabled", true));
        EXPECT_TRUE(inside.GetValueAsBool("scsi0:2.present", false));
    }

    // The quoted word FALSE, asked for, is one byte too long: nothing changes.
    ZXPlatformStore::ScopedOverrides overrides;
    ZXPlatformStore::SetOverride("VirtualServer", "nVMConfigFileRemoveDiskValue", 0LL);
    dir.Write("app-Snapshot1.vmsn", stateFiles[0]);
    EXPECT_FALSE(info.RemoveDisksFromVMwareConfigFile(dir.Path(), "app-Snapshot1.vmsn", {"scsi0:1"}));
    EXPECT_EQ(stateFiles[0], TempDir::Read(dir.File("app-Snapshot1.vmsn")));
}

// Units 1, 3 and 4 are reported: one filtered by the backup, one whose LUN has an empty clone
// entry, and a virtual mapping whose LUN is not in the map. Unit 5 has the same unknown LUN but is
// a physical mapping and is not reported. Neither is unit 2, which has a clone, nor the drive
// image, which the backup does not list.
TEST(RegistrationRewrites, DisksTheArraySnapshotDoesNotHold) {
    {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
        CVMWareInfo::c_OrigUUIDToMountedUUID["lun-cloned"] = "lun-clone";
        CVMWareInfo::c_OrigUUIDToMountedUUID["lun-dependent"] = "";
    }
    std::vector<VMInfoStructs::SDisk> backedUp = {Disk(0),
                                                  Disk(1),
                                                  Disk(2, VwDiskTypeVmfsRawDeviceMap, "lun-cloned"),
                                                  Disk(3, VwDiskTypeVmfsRawDeviceMap, "lun-dependent"),
                                                  Disk(4, VwDiskTypeVmfsRawDeviceMap, "lun-unknown"),
                                                  Disk(5, VwDiskTypeVmfsPassThroughRawDeviceMap, "lun-unknown")};
    backedUp[1].bField39 = true;  // filtered by the backup
    // Copied after the filter mark is set, so both lists agree on it; the image is then added to
    // this list only.
    std::vector<VMInfoStructs::SDisk> vmxDisks = backedUp;
    vmxDisks.push_back(Disk(6));
    vmxDisks.back().nDeviceKind = 2;  // an image on a CD/DVD drive
    RewriteInfo info;
    std::vector<std::string> nodes;
    EXPECT_TRUE(info.GetNotSnappedDiskList(vmxDisks, backedUp, nodes));
    EXPECT_EQ((std::vector<std::string>{"scsi0:1", "scsi0:3", "scsi0:4"}), nodes);
    nodes.clear();
    // The return value says whether a disk was found, so a single plain disk gives false.
    EXPECT_FALSE(info.GetNotSnappedDiskList({Disk(0)}, {Disk(0)}, nodes));
    ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
    // The map is static and would otherwise carry these entries into later tests.
    CVMWareInfo::c_OrigUUIDToMountedUUID.clear();
}

// A disk is found by its base name even when it now runs on a snapshot layer: app_1.vmdk leads to
// app_1-000002.vmdk through the parent path. The metadata name joins bus, unit and base file name,
// as in scsi0-1-app_1.vmdk.
TEST(RegistrationRewrites, SnapshotDiskNamesForTheMetadata) {
    RewriteInfo info;
    VMInfoStructs::SVMInfo vm;
    VMInfoStructs::SDisk disk = Disk(1);
    disk.strFileName = "[ds1] app/app_1-000002.vmdk";
    disk.strParentPath = "[ds1] app/app_1.vmdk";
    disk.strChangeId = "52 1a/4";
    disk.bLayoutInfoCollected = true;
    vm.fileLayout.vecDisks.push_back(disk);
    // push_back stored a copy, so the same variable can be changed for the next entry. Without a
    // parent path this disk is found by its own file name.
    disk.strFileName = "[ds2] raw/lun.img";
    disk.strParentPath.clear();
    disk.nUnitNumber = 3;
    vm.fileLayout.vecDisks.push_back(disk);
    disk.strFileName = "not a datastore path";
    vm.fileLayout.vecDisks.push_back(disk);

    std::string current, nodeFile, changeId;
    bool blockInfo = false;
    ASSERT_TRUE(info.GetUpdatedVMDKInfo("[ds1] app/app_1.vmdk", vm, current, nodeFile, changeId, blockInfo));
    EXPECT_EQ("[ds1] app/app_1-000002.vmdk", current);
    EXPECT_EQ("scsi0-1-app_1.vmdk", nodeFile);
    EXPECT_EQ("52 1a/4", changeId);
    EXPECT_TRUE(blockInfo);
    ASSERT_TRUE(info.GetUpdatedVMDKInfo("[ds2] raw/lun.img", vm, current, nodeFile, changeId, blockInfo));
    // The name does not end in .vmdk, so the extension is appended after .img.
    EXPECT_EQ("scsi0-3-lun.img.vmdk", nodeFile);
    // An unknown disk is a plain false without an error code. This is checked before the next
    // call, which does set one.
    EXPECT_FALSE(info.GetUpdatedVMDKInfo("[ds1] app/other.vmdk", vm, current, nodeFile, changeId, blockInfo));
    EXPECT_EQ(0, static_cast<int>(info.GetLastVMError()));
    // The list has an entry with exactly this name, yet the call fails with kOpenDisks because the
    // name is not in the "[datastore] path" form.
    EXPECT_FALSE(info.GetUpdatedVMDKInfo("not a datastore path", vm, current, nodeFile, changeId, blockInfo));
    EXPECT_EQ(ErrorCodes::kOpenDisks, static_cast<int>(info.GetLastVMError()));
}

TEST(RegistrationRewrites, OriginalDatastoreUuidAndIndependentDisks) {
    RewriteInfo info;
    VMInfoStructs::SDatastoreInfo ds;
    ds.strName = "DS1";
    ds.strUuid = "5f000000-00000000-0000-000000000001";
    info.JobDatastores().push_back(ds);
    std::string uuid;
    // The stored name is DS1, so the lookup has to ignore case.
    EXPECT_TRUE(info.GetOriginalDatastoreUUID("ds1", uuid));
    EXPECT_EQ(ds.strUuid, uuid);
    EXPECT_FALSE(info.GetOriginalDatastoreUUID("ds2", uuid));

    VMXFile vmx;
    ASSERT_TRUE(vmx.LoadText("scsi0:0.mode = \"persistent\"\nscsi0:1.mode = \"independent-persistent\"\n"
                             "sata0:2.mode = \"independent-nonpersistent\"\n",
                             false));
    std::vector<std::string> nodes;
    // The result is a yes or no, not a count: it is 1 although two nodes are found. Both
    // independent modes qualify, plain persistent does not. The nodes are sorted next so that the
    // check does not depend on their order.
    EXPECT_EQ(1, info.GetIndependentDisksFromVMX(vmx, nodes));
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ((std::vector<std::string>{"sata0:2", "scsi0:1"}), nodes);
}

// The new UUID is written over the old one, so both need the same form: 16 pairs of hex digits
// with 15 separators, 47 characters. Other forms are refused and leave the file alone, and an
// empty UUID counts as success with nothing to do. Files of up to 1048576 bytes are accepted; one
// byte more is refused.
TEST(RegistrationRewrites, BiosUuidOfAStateFileIsReplacedInPlace) {
    const std::string fresh = "56 4d 01 02 03 04 05 06-07 08 09 0a 0b 0c 0d 0e";
    const std::string state = VSphereSim::World::StateFileBytes(kVmx, "app.vmx");
    std::string oneMiB = state;
    oneMiB.resize(1048576, '\0');
    std::string spaced = state;
    // Key and replacement are both 13 characters long, so only the spacing differs and the file
    // keeps its size.
    spaced.replace(spaced.find("uuid.bios = \""), 13, "uuid.bios=\"  ");
    // The value breaks off after four pairs, at the very end of the file, so a replacement of full
    // length would run past it.
    const std::string cut = std::string(100, 'x') + "uuid.bios = \"42 11 22 33";
    struct Case {
        const char* name;
        std::string content, uuid;
        bool result, replaced;
    } cases[] = {
        {"exact form", state, fresh, true, true},
        {"exactly 1 MiB", oneMiB, fresh, true, true},
        {"one byte more", oneMiB + "x", fresh, false, false},
        {"no new UUID", state, "", true, false},
        {"value of another form", spaced, fresh, false, false},
        {"new UUID of another form", state, "564d0102-0304-0506-0708-090a0b0c0d0e", false, false},
        {"cut at the end", cut, fresh, false, false},
        {"no key", std::string(64, '\0') + "displayName = \"x\"\n", fresh, false, false},
    };
    RewriteInfo info;
    for (const auto& c : cases) {
        TempDir dir;
        dir.Write("app-Snapshot1.vmsn", c.content);
        EXPECT_EQ(c.result, info.ModifyVMSNFileWithUUID(dir.Path(), "app-Snapshot1.vmsn", c.uuid)) << c.name;
        const std::string after = TempDir::Read(dir.File("app-Snapshot1.vmsn"));
        ASSERT_EQ(c.content.size(), after.size()) << c.name;
        if (!c.replaced) {
            EXPECT_EQ(c.content, after) << c.name;
        } else {
            std::string expected = c.content;
            // Adding 13 skips the key, the equals sign and the opening quote, which puts the
            // replacement on the first digit of the value.
            expected.replace(expected.find("uuid.bios = \"") + 13, fresh.size(), fresh);
            EXPECT_EQ(expected, after) << c.name;
        }
        EXPECT_EQ(1u, std::distance(std::filesystem::directory_iterator(dir.Path()), {})) << c.name;
    }
    TempDir dir;
    dir.Write("app-Snapshot1.vmsn", state);
    ASSERT_TRUE(info.ModifyVMSNFileWithUUID(dir.Path(), "app-Snapshot1.vmsn", fresh));
    EXPECT_EQ(fresh, StateFileConfig(dir.Path(), "app-Snapshot1.vmsn").GetValue("uuid.bios"));
}

// A bare file name belongs to the folder and datastore of the layer itself. An absolute path is
// resolved by its volume UUID, ignoring case, against the job's datastores and then against the
// mounted UUID given for ds2. An empty result stands for an unknown volume, a path with "..", or a
// relative path with a folder in it.
TEST(RegistrationRewrites, ParentLayerOfADescriptorFromItsHint) {
    std::vector<VMInfoStructs::SDatastoreInfo> datastores(2);
    datastores[0].strName = "ds1";
    datastores[0].strUuid = "5f00aaaa-11111111-2222-001122334455";
    datastores[1].strName = "ds2";
    datastores[1].strUuid = "5f00bbbb-11111111-2222-001122334455";
    const std::string layer = "[ds1] app/app_1-000002.vmdk";
    const struct {
        const char* hint;
        const char* parent;
    } cases[] = {
        {"app_1-000001.vmdk", "[ds1] app/app_1-000001.vmdk"},
        {"/vmfs/volumes/5f00bbbb-11111111-2222-001122334455/app/app_1.vmdk", "[ds2] app/app_1.vmdk"},
        {"/vmfs/volumes/5F00AAAA-11111111-2222-001122334455/app/app_1-000001.vmdk", "[ds1] app/app_1-000001.vmdk"},
        // The base's datastore by its mounted UUID, once rewritten.
        {"/vmfs/volumes/6a00cccc-11111111-2222-001122334455/app/app_1.vmdk", "[ds2] app/app_1.vmdk"},
        {"/vmfs/volumes/7b00dddd-11111111-2222-001122334455/app/app_1.vmdk", ""},  // no datastore of the job
        {"/vmfs/volumes/5f00bbbb-11111111-2222-001122334455/app/../other/x.vmdk", ""},
        {"..", ""},
        {"other/app_1.vmdk", ""},
    };
    for (const auto& c : cases) {
        const std::string descriptor = std::string("# Disk DescriptorFile\nversion=1\nparentCID=fffffffe\n") +
                                       "parentFileNameHint=\"" + c.hint + "\"\ncreateType=\"vmfsSparse\"\n";
        // The last two arguments go together: the name of the base's datastore and the UUID it is
        // mounted under. They let a hint with 6a00cccc resolve to ds2 although no entry in the
        // list has that UUID.
        EXPECT_EQ(c.parent, CVMWareInfo::ParentLayerOfDescriptor(layer, descriptor, datastores, "ds2",
                                                                 "6a00cccc-11111111-2222-001122334455"))
            << c.hint;
    }
    // A base disk names no parent.
    EXPECT_EQ("", CVMWareInfo::ParentLayerOfDescriptor("[ds2] app/app_1.vmdk", "createType=\"vmfs\"\n", datastores,
                                                       "ds2", "6a00cccc-11111111-2222-001122334455"));
}
