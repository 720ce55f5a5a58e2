// Disks moved between two machines of the simulated vCenter (the proxy and
// a machine registered from a snapshot), their new UUIDs, the device list of
// the proxy's new devices and the application-aware mount's proxy checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/VMInfoErrorCodes.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "snap/VMSnapUtils.h"
#include "tests/vmware/snapmount/AppAwareTestWorld.h"
#include "vmware/snapmount/AppAwareSnapshots.h"

namespace fs = std::filesystem;
using ZxTest::AppAwareWorld;
using ZxTest::OneSnapManager;
using ZxTest::ReadBytes;
using ZxTest::TempDir;

namespace {
// Drives the moving of disks between two simulated machines and the mount and unmount built on it,
// and compares return codes, error codes and log text with the state left behind. The fixture
// supplies the simulated server as world and the object under test as obj; each test gets a fresh
// fixture, so disks and UUIDs changed in one test don't reach the next. Tests act through obj,
// then look at the same facts from the other side: the machines' disk lists, descriptor files,
// device directories and the record of server calls. Refusals are injected by method name and stay
// in force until cleared. The unmount test swaps the array call for a recorder, so it checks which
// archive files are reached without any array.
const std::regex kUuidLine("ddb\\.uuid = \"([0-9a-f]{2} ){7}[0-9a-f]{2}-([0-9a-f]{2} ){7}[0-9a-f]{2}\"");

// The search restarts one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". A part that begins a longer word is counted as well, which is why some callers
// pass the key together with its " = ".
int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class AppAwareMountTest : public AppAwareWorld {};

TEST_F(AppAwareMountTest, DisksOfAMachineGoToTheProxyAsDevicesAndComeBack) {
    // What the guest wrote, in each disk.
    std::string error;
    // Only the first two disks get content; the third is the raw mapping, which is checked by its
    // descriptor and UUID instead.
    for (size_t i = 0; i < 2; ++i) {
        const std::string text = "disk " + std::to_string(i) + " content";
        ASSERT_TRUE(world->WriteGuestDisk(VM("app"), i, 1 << 20, text.data(), text.size(), error)) << error;
    }
    // Starts as the wrong answer, so the false below must have been written by the call.
    bool attached = true;
    ASSERT_EQ(1, obj->AreDisksFromVMAttachedToVM(Guid("app"), Guid("proxy"), attached));
    EXPECT_FALSE(attached);

    std::list<std::string> paths;
    ASSERT_EQ(1, obj->AttachDisksToVM(Guid("app"), Guid("proxy"), paths)) << obj->GetLastVMErrorDetails();
    ASSERT_EQ(3u, paths.size());
    // The proxy began with one disk of its own, so disk i of the machine sits at index i + 1 here:
    // the mapping, index 2, becomes index 3.
    ASSERT_EQ(4u, VM("proxy").disks.size());
    // Thin as thin, thick with neither option; the mapping keeps its LUN.
    std::vector<std::string> adds;
    // The record also holds other methods, such as ReloadVM, so the additions are picked out by
    // name. They are expected in the order of the machine's disks, which lets adds[0] and adds[1]
    // stand for the first two.
    for (const auto& call : world->Calls())
        if (call.strMethod == "AddDiskToVM") adds.push_back(call.strArgs);
    ASSERT_EQ(3u, adds.size());
    EXPECT_NE(std::string::npos, adds[0].find("thin")) << adds[0];
    EXPECT_EQ(std::string::npos, adds[1].find("thin")) << adds[1];
    EXPECT_EQ(std::string::npos, adds[1].find("eagerZeroed")) << adds[1];
    EXPECT_TRUE(VM("proxy").disks[3].IsRdm());
    // Only the mapping needed a new UUID: its descriptor holds exactly one.
    EXPECT_EQ(1, world->CallCount("ReloadVM"));
    const std::string rdm = TempDir::Read(Local(VM("app").disks[2].CurrentFile()));
    EXPECT_EQ(1, CountOf(rdm, "ddb.uuid"));
    // The pattern accepts only lower-case byte pairs in quotes, eight on each side of the dash, so
    // a UUID left in another notation fails here.
    EXPECT_TRUE(std::regex_search(rdm, kUuidLine)) << rdm;
    // The new UUID has to show on both machines, because the detach recognises the proxy's copies
    // by it.
    EXPECT_EQ(VM("app").disks[2].strUuid, VM("proxy").disks[3].strUuid);

    // Each disk is a device of the proxy reading what the machine reads.
    const auto devices = world->ProxyBlockDevices();
    ASSERT_EQ(3u, devices.size());
    for (size_t i = 0; i < 2; ++i) {
        // The map is keyed by the disk's file name; at() throws when a disk has no device, which
        // fails the test instead of reading a wrong node.
        const std::string& node = devices.at(VM("app").disks[i].CurrentFile());
        EXPECT_TRUE(fs::exists(m_sys + "/" + fs::path(node).filename().string())) << node;
        // The offset is the one used for writing, and 14 is the length of "disk 0 content".
        EXPECT_EQ("disk " + std::to_string(i) + " content", ReadBytes(node, 1 << 20, 14)) << node;
    }

    ASSERT_EQ(1, obj->AreDisksFromVMAttachedToVM(Guid("app"), Guid("proxy"), attached));
    EXPECT_TRUE(attached);
    // The list still holds the three paths of the first attach. Once cleared, its staying empty
    // proves that a repeated attach succeeds without adding a disk twice.
    paths.clear();
    ASSERT_EQ(1, obj->AttachDisksToVM(Guid("app"), Guid("proxy"), paths));
    EXPECT_TRUE(paths.empty());

    ASSERT_EQ(1, obj->RemoveDisksFromVM(Guid("app"), Guid("proxy")));
    EXPECT_EQ(1u, VM("proxy").disks.size());
    EXPECT_TRUE(world->ProxyBlockDevices().empty());
    EXPECT_EQ(1, std::distance(fs::directory_iterator(m_sys), {})) << "only the proxy's own sda";
    // Detaching takes the disks from the proxy only; the machine they belong to keeps all three.
    EXPECT_EQ(3u, VM("app").disks.size());
}

TEST_F(AppAwareMountTest, ADiskWhoseUuidTheProxyCarriesGetsANewOneFirst) {
    // Forces a clash between the proxy's own disk and the first disk to be moved.
    VM("proxy").disks[0].strUuid = VM("app").disks[0].strUuid;
    // The server refuses a second disk of the same UUID on one machine.
    VISDKCppBridge::CVISDKCppBridge* bridge = obj->GetBridge();
    // The direct call shows that the simulated server does enforce the rule, so the success of the
    // attach further down can only come from changing the UUID first.
    EXPECT_EQ(0, bridge->AddDiskToVM("", Guid("proxy"), VM("app").disks[0].CurrentFile(), 0, true, false, true,
                                     false, false));
    EXPECT_NE(std::string::npos, bridge->GetLastErrorString().find("already has a disk with UUID"));

    const std::string before = VM("app").disks[0].strUuid;
    std::list<std::string> paths;
    ASSERT_EQ(1, obj->AttachDisksToVM(Guid("app"), Guid("proxy"), paths)) << obj->GetLastVMErrorDetails();
    EXPECT_EQ(3u, paths.size());
    // One reload for the clashing disk and one for the mapping; without a clash the same move
    // needs just the one for the mapping.
    EXPECT_EQ(2, world->CallCount("ReloadVM"));
    EXPECT_NE(before, VM("app").disks[0].strUuid);
    EXPECT_EQ(VM("app").disks[0].strUuid, VM("proxy").disks[1].strUuid);
    // The detach finds the copies by their new UUIDs.
    ASSERT_EQ(1, obj->RemoveDisksFromVM(Guid("app"), Guid("proxy")));
    EXPECT_EQ(1u, VM("proxy").disks.size());
}

TEST_F(AppAwareMountTest, NewUuidReplacesTheDescriptorsOwnLineOrIsAppended) {
    struct Case {
        const char* name;
        std::string uuidLines;  // what the descriptor holds of the key
        bool appended;
    } cases[] = {
        {"quoted byte pairs", "ddb.uuid = \"60 00 c2 9d 4f 3a 9b 1e-2c 7d 8e 9f 0a 1b 2c 3d\"\n", false},
        {"record form", "ddb.uuid = 6000C29d-4f3a-9b1e-2c7d-8e9f0a1b2c3d\n", false},
        {"none", "", true},
        {"only a longer key", "ddb.uuidOld = \"1\"\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VMInfoStructs::SVMInfo vm;
        // The machine is read again for each case because the previous case changed its UUID. The
        // disk below is a reference into this structure, so vm must outlive every use of it.
        ASSERT_TRUE(obj->GetVMInfoForVM("", Guid("app"), "", 0x20000011ULL, 0, vm));
        VMInfoStructs::SDisk& disk = vm.vecDisks[1];
        const std::string file = Local(disk.strFileName);
        std::string text = TempDir::Read(file);
        std::string kept;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.compare(0, 8, "ddb.uuid") != 0) kept += line + "\n";
        {
            // The inner block closes the stream, which flushes the text to the file before
            // ChangeVMDKUUID opens it. The kept lines all end in a newline, so the case's own line
            // starts on a fresh line.
            std::ofstream out(file, std::ios::trunc);
            out << kept << c.uuidLines;
        }
        ASSERT_TRUE(obj->ChangeVMDKUUID(vm, disk)) << obj->GetLastVMErrorDetails();
        text = TempDir::Read(file);
        // With " = " in the searched text, ddb.uuidOld is not counted, so exactly one line of the
        // real key must remain whether it was replaced or appended.
        EXPECT_EQ(1, CountOf(text, "ddb.uuid = ")) << text;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, kUuidLine)) << text;
        if (c.appended) {
            // The match stops before the line's newline, so its end plus one equals the file size
            // only if the new line is the last thing in the file.
            EXPECT_EQ(text.size(), static_cast<size_t>(m.position(0) + m.length(0) + 1)) << text;
        }
        if (std::string(c.name) == "only a longer key") {
            // A key that merely starts with the same letters must survive; matching by prefix
            // alone would have overwritten it.
            EXPECT_NE(std::string::npos, text.find("ddb.uuidOld"));
        }
        // The reloaded machine carries the new UUID.
        EXPECT_EQ(world->DescriptorDiskUuid(disk.strFileName), VM("app").disks[1].strUuid);
    }
}

TEST_F(AppAwareMountTest, FailedStepsOfAMoveFailWithACode) {
    struct Case {
        const char* name;
        const char* failMethod;
        std::string source, target;
        int code;
    } cases[] = {
        {"empty source", nullptr, "", "proxy", ErrorCodes::kGeneric},
        {"unknown target", nullptr, "app", "nobody", ErrorCodes::kVMNotFound},
        {"add refused", "AddDiskToVM", "app", "proxy", ErrorCodes::kAddDisks},
        {"reload refused", "ReloadVM", "app", "proxy", ErrorCodes::kOpenVM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An injected refusal outlasts its case, so it is dropped before the next one sets its
        // own.
        world->ClearFailures();
        if (c.failMethod) world->FailCall(c.failMethod, "refused by the test");
        // Clears the code of the previous case; otherwise a step that failed without setting a
        // code could pass on the old one.
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
        std::list<std::string> paths;
        // Only the two known names are turned into GUIDs. The empty source and "nobody" go through
        // as they are, and that is what makes them invalid.
        const std::string source = c.source == "app" ? Guid("app") : c.source;
        const std::string target = c.target == "proxy" ? Guid("proxy") : c.target;
        EXPECT_EQ(0, obj->AttachDisksToVM(source, target, paths));
        EXPECT_EQ(c.code, Code());
        if (c.failMethod) {
            EXPECT_NE(std::string::npos, obj->GetLastVMErrorDetails().find("refused by the test"));
        }
        // A refused move may already have put some disks on the proxy, and disks already there are
        // skipped by an attach. They are taken off so that the next case has a full move to fail
        // in; the result doesn't matter, as there may be nothing to remove.
        obj->RemoveDisksFromVM(Guid("app"), Guid("proxy"));
    }
    world->ClearFailures();
    // A failed removal is only logged: the machines could be read.
    std::list<std::string> paths;
    ASSERT_EQ(1, obj->AttachDisksToVM(Guid("app"), Guid("proxy"), paths));
    // Set only after the attach, so there are disks on the proxy whose removal can be refused.
    world->FailCall("RemoveDiskFromVM", "busy");
    EvLogCapture log;
    EXPECT_EQ(1, obj->RemoveDisksFromVM(Guid("app"), Guid("proxy")));
    EXPECT_TRUE(log.Contains("Failed to remove disk [")) << log.All();
}

TEST_F(AppAwareMountTest, SnapshotIsFoundAnywhereInTheTree) {
    auto node = [](const std::string& name, std::vector<VMInfoStructs::SSnapshot> children = {}) {
        VMInfoStructs::SSnapshot s;
        s.strName = name;
        s.vecChildren = std::move(children);
        return s;
    };
    std::vector<VMInfoStructs::SSnapshot> tree = {
        node("a", {node("b", {node("deep")})}), node("c", {node("APPAWARE RECOVERY VMSNAPSHOT x")})};
    // Names must match whole: the snapshot ending in " x" is not found by the text before it, and
    // an empty name finds nothing.
    struct Case {
        const char* name;
        bool found;
    } cases[] = {{"a", true}, {"deep", true}, {"c", true}, {"APPAWARE RECOVERY VMSNAPSHOT", false}, {"", false}};
    for (const Case& c : cases) {
        bool found = false;
        // The return value says that the search ran, not that it found something, so it is 1 for
        // the missing names too; the answer is in found.
        EXPECT_EQ(1, obj->IsSnapshotExists(tree, c.name, found));
        EXPECT_EQ(c.found, found) << c.name;
    }
}

TEST_F(AppAwareMountTest, DeviceListHoldsTheNewDevicesAndIsNeverWrittenThroughALink) {
    MountCtx ctx;
    ctx.m_nSnapshotJobID = 123;
    const std::string path = CVMWareInfo::AppAwareDeviceListPath(123);
    EXPECT_EQ(m_dir.Path() + "/tmp/123_NewDevList.zxf", path);
    const std::string victim = m_dir.Write("victim", "keep me");
    // Plants a link where the list will be written. Opening the path in the plain way would follow
    // it and overwrite the victim's text.
    ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
    CDiskMapper* mapper = obj->GetDiskMapperForTest();
    ASSERT_TRUE(mapper->Init());
    // Records the devices present before the attach; what appears afterwards counts as new. The
    // directories below must therefore be made after this call.
    ASSERT_TRUE(mapper->PreAttachDisk());
    fs::create_directories(m_sys + "/sdc");
    fs::create_directories(m_sys + "/sdb");
    ASSERT_EQ(1, obj->GetDevListForAppCloneFromAppAware(ctx));
    // sdc was created before sdb, yet the list is expected in name order.
    EXPECT_EQ(m_dev + "/sdb\n" + m_dev + "/sdc\n", TempDir::Read(path));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ("keep me", TempDir::Read(victim));
    // The mapper has to be released after a successful list as well as after the failure below, or
    // a later mount could not take it.
    EXPECT_TRUE(MapperFree());

    // No new device: no list, a code.
    ASSERT_TRUE(mapper->PreAttachDisk());
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    // The second PreAttachDisk already saw sdb and sdc, so neither is new any more and the call
    // has nothing to list.
    EXPECT_EQ(0, obj->GetDevListForAppCloneFromAppAware(ctx));
    EXPECT_EQ(ErrorCodes::kOpenDisks, Code());
    EXPECT_TRUE(MapperFree());
}

TEST_F(AppAwareMountTest, AProxyThatIsNoMachineOfTheServerMountsNothing) {
    const char* const mountText =
        "App aware mount can happen only on the current vCenter VM. Please choose proper proxy VM.";
    const char* const unmountText =
        "App aware Snap Mount\\Unmount can happen only on the current vCenter VM, Skipping KELQ snap unmount.";
    struct Case {
        const char* name;
        bool identity;  // false: the machine gives no BIOS identity
        std::string guid;
    } cases[] = {{"physical machine", false, ""}, {"machine of another server", true, "4200dead-0000-0000-0000-0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVMWareInfo::ResetLocalVMIdentityForTest();
        // Emptied in a step of its own because reset(new ...) builds the new object before
        // destroying the old one, whose destructor would then run after the new identity was set
        // up.
        identity.reset();
        identity.reset(c.identity ? new ZXVMDetect::ScopedIdentity("serial", c.guid) : new ZXVMDetect::ScopedIdentity());
        MountCtx ctx;
        ctx.m_vecArchiveFileIDs = {7};
        EXPECT_EQ(0, obj->AppAwareMount(ctx));
        EXPECT_EQ(mountText, ctx.m_strSnapClientError);
        // The same context is used again, so the unmount must replace the mount's error text with
        // its own.
        EXPECT_EQ(0, obj->AppAwareUnMount(ctx));
        EXPECT_EQ(unmountText, ctx.m_strSnapClientError);
        EXPECT_NE(0, Code());
        // The refusal has to come before any change on the server, so no snapshot may have been
        // taken.
        EXPECT_EQ(0, world->CallCount("CreateSnapshotWithName"));
    }
}

TEST_F(AppAwareMountTest, TheMountMovesToTheProxysHostInTheEsxNameOnly) {
    // In the first row esx2 also occurs in the user name and password, and only the esxname field
    // may become esx1. In the second the field names neither host and the path stays as it is,
    // though the credentials still move to esx1. In the third the mount is already on the proxy's
    // host.
    struct Case {
        std::string host, path, pathAfter;
    } cases[] = {
        {"esx2", "{vcname:vc,esxname:esx2,username:esx2admin,password:esx2-Secret}",
         "{vcname:vc,esxname:esx1,username:esx2admin,password:esx2-Secret}"},
        {"esx2", "{vcname:vc,esxname:other,username:u,password:p}", "{vcname:vc,esxname:other,username:u,password:p}"},
        {"esx1", "{vcname:vc,esxname:esx1,username:u,password:p}", "{vcname:vc,esxname:esx1,username:u,password:p}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        MountCtx ctx;
        ctx.m_hostCredentials.strUrl = c.host;
        ctx.m_strSnapMountPath = c.path;
        EvLogCapture log;
        obj->AppAwareMount(ctx);  // goes on to the array snapshot mount, which this world does not have
        EXPECT_EQ("esx1", ctx.m_hostCredentials.strUrl);
        EXPECT_EQ(c.pathAfter, ctx.m_strSnapMountPath);
        EXPECT_TRUE(log.Contains("Mounting the snap for Snap Job ID")) << log.All();
        // Matters for the first row, whose password contains this word: the path may be logged,
        // its password not.
        EXPECT_FALSE(log.Contains("Secret")) << log.All();
        EXPECT_EQ(c.path != c.pathAfter, log.Contains("Changing the snap mount path from")) << log.All();
    }
}

TEST_F(AppAwareMountTest, UnmountWithoutArchiveFilesSucceedsAfterTheProxyCheck) {
    MountCtx ctx;
    // The context lists no archive file, so there is nothing to unmount and that counts as
    // success.
    EXPECT_EQ(1, obj->AppAwareUnMount(ctx));
    EXPECT_EQ(Guid("proxy"), CVMWareInfo::GetLocalVMGuid());
}

namespace {

// Records the array unmounts instead of asking the array.
class UnmountRecorder : public ZxTest::AppAwareInfo {
public:
    struct Call {
        UINT64 archiveFile;
        unsigned int actionFlags;
        int opSource;
        bool snapRestore;
    };
    std::vector<Call> calls;
    int result = 1;
    // Copies the values at the moment of the call, since the context and the volume information
    // are members reused from one archive file to the next and would later show only the last
    // state.
    int UnmountSnap(MountCtx& ctx) override {
        calls.push_back({ctx.m_nArchiveFileID, m_volSnapInfo.getSnapActionFlags(), m_volSnapInfo.getOpSource(),
                         ctx.m_bSnapMount});
        return result;
    }
};
}  // namespace

TEST_F(AppAwareMountTest, UnmountReachesOnlyMountedSnapshotsOfEachArchiveFile) {
    auto manager = std::make_shared<OneSnapManager>();
    ZXSnapClientAPI::SetManager(manager);
    // The statuses sit on both sides of the limits: 39 and 79 are left alone with success, 40 and
    // 78 are unmounted. With 60, a failing unmount gives 0 but the second archive file is still
    // tried, and an unanswered volume query gives 0 with no unmount at all.
    struct Case {
        int status;
        bool volumesAnswered;
        int unmountResult;
        int opSource;
        int result;
        size_t unmounts;  // of the two archive files
    } cases[] = {
        {39, true, 1, -1, 1, 0}, {40, true, 1, 5, 1, 2}, {78, true, 1, -1, 1, 2},
        {79, true, 1, -1, 1, 0}, {60, true, 0, -1, 0, 2}, {60, false, 1, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        SMVolumeInfo volume;
        volume.setMountStatus(c.status);
        manager->vecAnswerVolumes = {volume};
        manager->bVolumeSnapsResult = c.volumesAnswered;
        // A new recorder for each row starts with no calls. It is separate from the fixture's obj,
        // so its bridge needs a connection of its own.
        UnmountRecorder recorder;
        ASSERT_NE(0, recorder.GetBridge()->Connect("https://vc.appaware.test/sdk", "admin", "pw"));
        MountCtx ctx;
        ctx.m_nSnapshotJobID = 77;
        ctx.m_strMetadataFolder = m_dir.Path() + "/results";
        // The file name is built from the same job id, 77, that the context carries, and the file
        // lies in the folder the context names.
        m_dir.Write("results/" + CVMSnapUtil::GetSnapMetadataFileName("77"), "<metadata/>");
        ctx.m_vecArchiveFileIDs = {11, 12};
        ctx.m_nOpSource = c.opSource;
        recorder.result = c.unmountResult;
        EXPECT_EQ(c.result, recorder.AppAwareUnMount(ctx));
        ASSERT_EQ(c.unmounts, recorder.calls.size());
        for (size_t i = 0; i < recorder.calls.size(); ++i) {
            EXPECT_EQ(11u + i, recorder.calls[i].archiveFile);
            EXPECT_TRUE(recorder.calls[i].snapRestore);
            EXPECT_NE(0u, recorder.calls[i].actionFlags & 0x8000000u);
            // A negative source in the row makes no demand, as the recorded value is compared with
            // itself; the row with 5 checks that the context's source reaches the volume
            // information.
            EXPECT_EQ(c.opSource < 0 ? recorder.calls[i].opSource : c.opSource, recorder.calls[i].opSource);
        }
    }
    // The manager is set through a static call and would otherwise stay in place for the tests
    // that follow.
    ZXSnapClientAPI::SetManager(nullptr);
}

TEST_F(AppAwareMountTest, TheBackupsSnapshotIsTheOneOfTheWholeJobId) {
    // The server names a backup snapshot so and writes the focus's job id
    // into its description.
    VISDKCppBridge::CVISDKCppBridge* bridge = obj->GetBridge();
    ASSERT_NE(0, bridge->SetVMFocus("app", "test", 123));
    std::string moref;
    ASSERT_NE(0, bridge->CreateBackupSnapshot("", Guid("app"), false, false, moref));
    VMInfoStructs::SVMInfo vm;
    ASSERT_TRUE(obj->GetVMInfoForVM("", Guid("app"), "", 8, 0, vm));
    ASSERT_EQ(1u, vm.vecSnapshots.size());
    const VMInfoStructs::SSnapshot& taken = vm.vecSnapshots[0];
    EXPECT_TRUE(AppAwareSnapshots::IsBackupSnapshotOfJob(taken, "123")) << taken.strDescription;
    // 12 begins and 23 ends the real id 123, so a plain substring search would wrongly accept
    // both.
    EXPECT_FALSE(AppAwareSnapshots::IsBackupSnapshotOfJob(taken, "12"));
    EXPECT_FALSE(AppAwareSnapshots::IsBackupSnapshotOfJob(taken, "23"));

    // In "1234 and 12" the first hit lies inside a longer number, so the search must go on to the
    // second. An empty job id matches nothing, and the name must be exact: one trailing space is
    // enough to reject it.
    struct Case {
        const char* name;
        const char* description;
        const char* job;
        bool taken;
    } cases[] = {
        {"__QY_BACKUP__", "job 12", "12", true},       {"__QY_BACKUP__", "job 123", "12", false},
        {"__QY_BACKUP__", "1234 and 12", "12", true},  {"__QY_BACKUP__", "12", "12", true},
        {"__QY_BACKUP__", "job 12", "", false},        {"__QY_BACKUP__ ", "job 12", "12", false},
        {"APPAWARE RECOVERY VMSNAPSHOT", "job 12", "12", false},
    };
    for (const Case& c : cases) {
        VMInfoStructs::SSnapshot snap;
        snap.strName = c.name;
        snap.strDescription = c.description;
        EXPECT_EQ(c.taken, AppAwareSnapshots::IsBackupSnapshotOfJob(snap, c.job)) << c.name << " / " << c.description;
    }
}
