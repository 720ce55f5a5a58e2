/*
 * Exercises the helper operations of CVMInfo against controlled surroundings: temporary folders, a
 * fake clock, scripted process results, a replaced BIOS identity and captured log lines. Two
 * derived classes override the virtual calls that would reach a hypervisor or a guest, so that the
 * waiting and copying code above them runs unchanged. Most operations return 1 for success and 0
 * for failure, but GetLocalVMInfo does the opposite. The scoped helpers have to be created before
 * the call they influence or observe, and several tests reuse one object, so counters and results
 * are reset between steps.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/process/ZxProcess.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "tests/frame/VMInfoTestObject.h"
#include "tests/support/TempDir.h"

using namespace VMInfoStructs;

namespace {

// lstat does not follow links, so a link to a folder counts as no folder. A missing path gives
// false as well.
bool IsDir(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(VMInfoServices, SnapshotEngines) {
    for (int e : {58, 59}) EXPECT_TRUE(CVMInfo::isVVolSnap(e)) << e;
    for (int e : {66, 77}) EXPECT_TRUE(CVMInfo::IsVMCentricSnapEngine(e)) << e;
    // These are the direct neighbours of the accepted numbers, so a range check such as 58 to 66
    // in place of single values would fail here.
    for (int e : {57, 60, 65, 67, 76, 78}) {
        EXPECT_FALSE(CVMInfo::isVVolSnap(e)) << e;
        EXPECT_FALSE(CVMInfo::IsVMCentricSnapEngine(e)) << e;
    }
}

TEST(VMInfoServices, PrepareMountPathEmptiesOrRecreates) {
    ZxTest::TempDir dir;
    CTestVMInfo info;
    const std::string mount = dir.File("mount");
    ASSERT_EQ(0, ::mkdir(mount.c_str(), 0755));
    dir.Write("mount/file", "data");
    // With false the folder itself goes too, not just its content.
    EXPECT_EQ(1, info._PrepareMountPathDirectory(mount.c_str(), false));
    EXPECT_FALSE(IsDir(mount));
    EXPECT_EQ(1, info._PrepareMountPathDirectory((mount + "/a/b").c_str(), true));  // parents too
    EXPECT_TRUE(IsDir(mount + "/a/b"));
    dir.Write("mount/a/b/f", "x");
    // The folder exists and holds a file this time, so success means it was emptied and is there
    // again afterwards.
    EXPECT_EQ(1, info._PrepareMountPathDirectory((mount + "/a/b").c_str(), true));
    EXPECT_TRUE(IsDir(mount + "/a/b"));
    EXPECT_EQ("", ZxTest::TempDir::Read(mount + "/a/b/f"));

    // Creation failure: a file stands where a parent should be.
    dir.Write("blocker", "x");
    EvLogCapture log;
    // No folder can be made below a regular file, which makes the creation fail even for a user
    // with full rights.
    EXPECT_EQ(0, info._PrepareMountPathDirectory(dir.File("blocker/sub").c_str(), true));
    EXPECT_TRUE(log.Contains("Failed to create mount path"));
}

TEST(VMInfoServices, PrepareMountPathRefusesDangerousPathsAndKeepsLinkTargets) {
    ZxTest::TempDir dir;
    CTestVMInfo info;
    // The refused forms are the empty path, the root in two spellings, relative paths, and
    // absolute paths with a "." or ".." component. "/tmp/../" names the root again, so a check for
    // "/" alone would not stop the removal. False is passed to show that the refusal also covers a
    // plain removal.
    for (const char* bad : {"", "/", "//", "relative/dir", "./x", "/tmp/../", "/a/./b"})
        EXPECT_EQ(0, info._PrepareMountPathDirectory(bad, false)) << bad;
    EXPECT_EQ(0, info._PrepareMountPathDirectory(nullptr, true));

    // A link inside the mount folder is removed, its target stays.
    const std::string target = dir.File("precious");
    ASSERT_EQ(0, ::mkdir(target.c_str(), 0755));
    dir.Write("precious/keep", "1");
    const std::string mount = dir.File("mount");
    ASSERT_EQ(0, ::mkdir(mount.c_str(), 0755));
    ASSERT_EQ(0, ::symlink(target.c_str(), (mount + "/link").c_str()));
    // Following the link while emptying the folder would delete the content of "precious", which
    // lies outside the mount folder.
    EXPECT_EQ(1, info._PrepareMountPathDirectory(mount.c_str(), true));
    EXPECT_EQ("1", ZxTest::TempDir::Read(target + "/keep"));
}

// Answers GetVMInfoForVM from a list of power states, one per reading.
class CPowerVMInfo : public CTestVMInfo {
public:
    // Must hold at least one entry, since the last index is computed as size() - 1. The last state
    // repeats once the readings run past the end, so {1} means a VM that stays on.
    std::vector<unsigned int> states;
    // Counts successful readings only; a failing call returns before the increment.
    size_t nReads = 0;
    // Set to 0 to make each reading fail.
    int nResult = 1;
    int GetVMInfoForVM(const std::string& name, const std::string& guid, const std::string& host, UINT64 mask, int n,
                       SVMInfo& vm) override {
        // The checks on the arguments pin how WaitForPowerOff asks: by name and guid, with no host
        // and an empty property mask.
        EXPECT_EQ("vm1", name);
        EXPECT_EQ("g1", guid);
        EXPECT_EQ("", host);
        EXPECT_EQ(0u, mask);
        EXPECT_EQ(0, n);
        if (!nResult) return 0;
        // With {1, 1, 0} the readings give 1, 1, 0, and a fourth would give 0 again.
        vm.nPowerState = states[std::min(nReads, states.size() - 1)];
        ++nReads;
        return 1;
    }
};

// The name and guid must match what CPowerVMInfo expects to be asked for.
SVMInfo PowerVm() {
    SVMInfo vm;
    vm.strVMName = "vm1";
    vm.strVMGuid = "g1";
    return vm;
}

TEST(VMInfoServices, WaitForPowerOffPacesReadingsUntilOff) {
    ZxEnv::FakeTime clock;
    CPowerVMInfo info;
    info.states = {1, 1, 0};
    SVMInfo vm = PowerVm();
    EvLogCapture log;
    // The states 1, 1, 0 need three readings and so two pauses; there is none after the reading
    // that finds the VM off.
    EXPECT_TRUE(info.WaitForPowerOff(vm, 60));
    EXPECT_EQ(3u, info.nReads);
    EXPECT_EQ(2ul, clock.SleepCalls());  // a pause between readings
    EXPECT_TRUE(log.Contains("Waiting for VM [vm1] to power off"));
    const std::vector<EvLogLine> lines = log.Lines();
    // The waiting message is logged once per wait, not once per reading. Matching at position 0
    // counts only lines that begin with it.
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(),
                               [](const EvLogLine& l) { return l.text.find("Waiting for VM") == 0; }));

    // Already off: true at the first reading.
    info.states = {0};
    // The counter still stands at 3 from the first wait and would spoil the count below.
    info.nReads = 0;
    EXPECT_TRUE(info.WaitForPowerOff(vm, 0));
    EXPECT_EQ(1u, info.nReads);
}

TEST(VMInfoServices, WaitForPowerOffTimesOutAndKeepsTheCode) {
    ZxEnv::FakeTime clock;
    CPowerVMInfo info;
    info.states = {1};
    // A code set earlier must survive the timeout, which fills in only the details text. A caller
    // can therefore still see the first cause.
    info.SetLastVMError(static_cast<EVMInfoError>(48));
    SVMInfo vm = PowerVm();
    EvLogCapture log;
    EXPECT_FALSE(info.WaitForPowerOff(vm, 0));
    EXPECT_EQ(2u, info.nReads);  // the second reading comes after the start second
    EXPECT_TRUE(log.Contains("Timeout waiting for VM [vm1] to power off"));
    EXPECT_EQ("Timeout waiting for VM to power off", info.GetLastVMErrorDetails());
    EXPECT_EQ(48, static_cast<int>(info.GetLastVMError()));

    // A failed reading ends the wait with false at once instead of being retried until the limit.
    info.nResult = 0;
    EXPECT_FALSE(info.WaitForPowerOff(vm, 10));
    EXPECT_TRUE(log.Contains("GetVMInfoForVM Failed for VM [vm1]"));
}

TEST(VMInfoServices, WaitForPowerOffStopsWhenTheJobIsCancelled) {
    ZxEnv::FakeTime clock;
    CPowerVMInfo info;
    info.states = {1};
    SCallbackRecorder recorder;
    recorder.bFlag = true;  // cancelled
    info.SetCallbackFunction(&SCallbackRecorder::Callback, &recorder);
    SVMInfo vm = PowerVm();
    // The limit is an hour, yet one reading is made: the cancel flag is looked at between readings
    // and ends the wait early with its own error code.
    EXPECT_FALSE(info.WaitForPowerOff(vm, 3600));
    EXPECT_EQ(1u, info.nReads);
    EXPECT_EQ(4000, static_cast<int>(info.GetLastVMError()));
}

TEST(VMInfoServices, LvmetadCheck) {
    ZXPlatformStore::ScopedOverrides settings;
    CTestVMInfo info;
    {
        // With the check switched off the answer is true without starting a process, as the empty
        // command list shows.
        settings.Set("VirtualServer", "bCheckLvmetad", 0);
        ZxProcess::ScopedScript script;
        EXPECT_TRUE(info.CheckLVMetaDDisabled());
        EXPECT_TRUE(script.Commands().empty());
    }
    // The blocks below do run commands, so an absent setting means the check is on.
    ZXPlatformStore::SetAbsent("VirtualServer", "bCheckLvmetad");
    {
        ZxProcess::ScopedScript script;
        // An enabled setting in the LVM configuration decides the answer, so the process list is
        // not asked for.
        script.Add(0, "\tuse_lvmetad=1\n");
        EXPECT_FALSE(info.CheckLVMetaDDisabled());
        ASSERT_EQ(1u, script.Commands().size());
        EXPECT_EQ((std::vector<std::string>{"/bin/sh", "-c", "lvm dumpconfig | grep use_lvmetad"}),
                  script.Commands()[0]);
    }
    {
        // Config off (or no output) but the daemon runs.
        ZxProcess::ScopedScript script;
        // A failing first command is logged but does not decide the result; the check falls
        // through to the process list.
        script.Add(1, "", "lvm: not found");
        script.Add(0, "root 12 1 lvmetad");
        EvLogCapture log;
        EXPECT_FALSE(info.CheckLVMetaDDisabled());
        EXPECT_TRUE(log.Contains("Failed to get LVM config. Rc 1. Out : , Err: lvm: not found"));
        ASSERT_EQ(2u, script.Commands().size());
        // Index 2 is the text after "/bin/sh" and "-c". The last grep removes the search command's
        // own line, which would otherwise look like a running daemon.
        EXPECT_EQ("ps -ef | grep lvmetad | grep -v grep", script.Commands()[1][2]);
    }
    {
        ZxProcess::ScopedScript script;
        script.Add(0, "\tuse_lvmetad=0\n");
        // grep exits with 1 when nothing matches, so this result means that no daemon runs. Both
        // sources must say no before the answer is true.
        script.Add(1);
        EXPECT_TRUE(info.CheckLVMetaDDisabled());
    }
}

TEST(VMInfoServices, LocalVMInfoFromBios) {
    CTestVMInfo info;
    SVMInfo vm;
    {
        ZXVMDetect::ScopedIdentity bios("VMware-56 4d", "4211aabb-0000-1111-2222-333344445555");
        EXPECT_EQ(0, info.GetLocalVMInfo(vm, VM_PROP_ALL, 1));  // 0 is success here
        EXPECT_EQ("4211aabb-0000-1111-2222-333344445555", vm.strVMGuid);
        EXPECT_EQ(vm.strVMGuid, vm.strBiosUuid);
        std::string t1, serial, uuid, t4;
        EXPECT_TRUE(CVMInfo::getBiosInfo(t1, serial, uuid, t4));
        EXPECT_EQ("VMware-56 4d", serial);
    }
    {
        ZXVMDetect::ScopedIdentity none;
        SVMInfo untouched;
        EvLogCapture log;
        // Failure is 1 here, and the record passed in stays as it was.
        EXPECT_EQ(1, info.GetLocalVMInfo(untouched, 0, 0));
        EXPECT_TRUE(untouched.strVMGuid.empty());
        EXPECT_TRUE(log.Contains("Failed to get BiosInfo"));
    }
}

// Records the guest folder and file operations.
class CGuestVMInfo : public CTestVMInfo {
public:
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, std::string>> files;
    std::string failFolder;
    std::string failFile;
    int CreateGuestFolder(const GuestCtx&, const std::string& folder) override {
        // The call is recorded before its result is chosen, so a failing folder also appears in
        // the list.
        folders.push_back(folder);
        return folder == failFolder ? 0 : 1;
    }
    int CopyFileToGuest(const GuestCtx&, const std::string& local, const std::string& guest, bool flag) override {
        // The tests pass true to CopyDirectoryToGuest, which has to hand the flag on unchanged for
        // each file.
        EXPECT_TRUE(flag);
        files.emplace_back(local, guest);
        return local == failFile ? 0 : 1;
    }
};

TEST(VMInfoServices, CopyDirectoryToGuestCopiesTheTreeAndSkipsLinks) {
    ZxTest::TempDir dir;
    const std::string src = dir.File("src");
    ASSERT_EQ(0, ::mkdir(src.c_str(), 0755));
    dir.Write("src/a.txt", "a");
    dir.Write("src/b.txt", "b");
    ASSERT_EQ(0, ::mkdir((src + "/sub").c_str(), 0755));
    dir.Write("src/sub/c.txt", "c");
    // This link points back to the folder that contains it; following it would descend without
    // end.
    ASSERT_EQ(0, ::symlink(src.c_str(), (src + "/loop").c_str()));
    ASSERT_EQ(0, ::symlink("/etc/hostname", (src + "/outside").c_str()));

    CGuestVMInfo info;
    GuestCtx ctx;
    ASSERT_EQ(1, info.CopyDirectoryToGuest(ctx, src, "/guest/dst", true));
    std::vector<std::string> folders = info.folders;
    // The order in which a folder lists its entries is not defined, so both lists are sorted
    // before they are compared.
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ((std::vector<std::string>{"/guest/dst", "/guest/dst/sub"}), folders);
    std::vector<std::pair<std::string, std::string>> files = info.files;
    std::sort(files.begin(), files.end());
    ASSERT_EQ(3u, files.size());
    EXPECT_EQ(std::make_pair(src + "/a.txt", std::string("/guest/dst/a.txt")), files[0]);
    EXPECT_EQ(std::make_pair(src + "/b.txt", std::string("/guest/dst/b.txt")), files[1]);
    EXPECT_EQ(std::make_pair(src + "/sub/c.txt", std::string("/guest/dst/sub/c.txt")), files[2]);
}

// Reading a FIFO would wait for a writer forever; sockets and devices are no
// files to copy either.
TEST(VMInfoServices, CopyDirectoryToGuestCopiesRegularFilesOnly) {
    ZxTest::TempDir dir;
    const std::string src = dir.File("src");
    ASSERT_EQ(0, ::mkdir(src.c_str(), 0755));
    dir.Write("src/a.txt", "a");
    ASSERT_EQ(0, ::mkfifo((src + "/fifo").c_str(), 0600));
    const std::string socketPath = src + "/sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array. The strict comparison leaves room for the terminating zero that
    // strcpy writes.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    strcpy(address.sun_path, socketPath.c_str());
    // Binding creates the socket entry in the folder, and it stays there after the descriptor is
    // closed.
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ::close(fd);

    CGuestVMInfo info;
    GuestCtx ctx;
    EvLogCapture log;
    // Skipped entries are logged but do not turn the result into a failure.
    ASSERT_EQ(1, info.CopyDirectoryToGuest(ctx, src, "/g", true));
    ASSERT_EQ(1u, info.files.size());
    EXPECT_EQ(std::make_pair(src + "/a.txt", std::string("/g/a.txt")), info.files[0]);
    EXPECT_TRUE(log.Contains("Skipping [" + src + "/fifo]: not a regular file or folder"));
}

TEST(VMInfoServices, CopyDirectoryToGuestFailures) {
    ZxTest::TempDir dir;
    const std::string src = dir.File("src");
    ASSERT_EQ(0, ::mkdir(src.c_str(), 0755));
    dir.Write("src/a.txt", "a");
    GuestCtx ctx;
    // One capture serves all three blocks and keeps collecting, which works because each block
    // looks for a different message.
    EvLogCapture log;
    {
        CGuestVMInfo info;
        info.failFolder = "/g";
        EXPECT_EQ(0, info.CopyDirectoryToGuest(ctx, src, "/g", true));
        EXPECT_TRUE(log.Contains("Failed to create guest dir[/g]"));
        // A folder that cannot be created stops the copy before any file is sent.
        EXPECT_TRUE(info.files.empty());
    }
    {
        CGuestVMInfo info;
        EXPECT_EQ(0, info.CopyDirectoryToGuest(ctx, dir.File("missing"), "/g", true));
        EXPECT_TRUE(log.Contains("Failed to open folder path [" + dir.File("missing") + "]"));
    }
    {
        CGuestVMInfo info;
        info.failFile = src + "/a.txt";
        EXPECT_EQ(0, info.CopyDirectoryToGuest(ctx, src, "/g", true));
        EXPECT_TRUE(log.Contains("Failed to copy file from [" + src + "/a.txt] to guest VM[/g/a.txt]"));
    }
}

SMountInfoFull Mount(std::initializer_list<const char*> names) {
    SMountInfoFull mount;
    for (const char* name : names) {
        SDisk disk;
        disk.strIndexName = name;
        mount.vecDisks.push_back(disk);
    }
    return mount;
}

TEST(VMInfoServices, IndexNamesMustBeUniqueWithoutRegardToCase) {
    CTestVMInfo info;
    // Empty names are left out of the comparison; three of them in two mounts are no conflict.
    EXPECT_EQ(1, info._ValidateIndexName({Mount({"disk0", "", ""}), Mount({"disk1", ""})}));
    EXPECT_EQ(0, static_cast<int>(info.GetLastVMError()));
    EvLogCapture log;
    // Names are compared across mounts as well as within one. The message shows "DISK0", the
    // spelling of the later disk.
    EXPECT_EQ(0, info._ValidateIndexName({Mount({"Disk0"}), Mount({"x", "DISK0"})}));
    EXPECT_EQ(9, static_cast<int>(info.GetLastVMError()));
    EXPECT_TRUE(log.Contains("Multiple disks found using the same index name [DISK0]"));
}

TEST(VMInfoServices, DiskUsageAddsDisksAndChildren) {
    CTestVMInfo info;
    SVMInfo vm;
    vm.vecDisks.resize(2);
    vm.vecDisks[0].llCurrSize = 100;
    vm.vecDisks[0].vecChildDisks.resize(2);
    vm.vecDisks[0].vecChildDisks[0].llCurrSize = 10;
    vm.vecDisks[0].vecChildDisks[1].llCurrSize = 1;
    vm.vecDisks[1].llCurrSize = 5000000000ULL;
    // The starting value shows that the result is set, not added to: adding would give 5000000188.
    UINT64 bytes = 77;
    EXPECT_EQ(1, info._GetVMDiskUsage(vm, bytes));
    // 100 + 10 + 1 + 5000000000. The total does not fit in 32 bits, so a narrower sum on the way
    // would show.
    EXPECT_EQ(5000000111ULL, bytes);
    EXPECT_EQ(1, info._GetVMDiskUsage(SVMInfo(), bytes));
    EXPECT_EQ(0ULL, bytes);
}

SVMNetworkCard Card(const std::string& label, const std::string& network, const std::string& id, bool connect) {
    SVMNetworkCard card;
    card.strLabel = label;
    card.strNetworkName = network;
    card.strNetworkId = id;
    card.bConnectAtPowerOn = connect;
    return card;
}

TEST(VMInfoServices, NetworkRulesByIdOrNameThenWildcard) {
    CTestVMInfo info;
    RestoreCtx ctx;
    std::vector<SVMNetworkCard> cards = {Card("nic1", "Prod", "", false), Card("nic2", "Lab", "dvportgroup-9", true),
                                         Card("nic3", "Other", "", false)};
    std::vector<SVMNetworkCard> result(1);  // appended after what is there
    // Without rules the names stay, but each copied adapter is set to connect at power on, even
    // nic1 and nic3, which came in with false.
    info._ApplyReconfigNetworkRules(ctx, cards, result);
    ASSERT_EQ(4u, result.size());
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(cards[i - 1].strNetworkName, result[i].strNetworkName);
        EXPECT_TRUE(result[i].bConnectAtPowerOn);
    }

    // Keys match without regard to case: "prod" finds the name "Prod", and the key below finds
    // nic2 by its network id although its name is "Lab".
    ctx.m_mapNetworkRules["prod"] = "Recovery";
    ctx.m_mapNetworkRules["DVPORTGROUP-9"] = "Isolated";
    // Results are appended, so without this the old entries would still be at index 0 to 3.
    result.clear();
    info._ApplyReconfigNetworkRules(ctx, cards, result);
    EXPECT_EQ("Recovery", result[0].strNetworkName);
    EXPECT_EQ("Isolated", result[1].strNetworkName);
    EXPECT_EQ("Other", result[2].strNetworkName);

    // The wildcard applies only where neither id nor name has a rule: nic3 changes to "Default",
    // while nic1 still goes to "Recovery".
    ctx.m_mapNetworkRules["*"] = "Default";
    result.clear();
    EvLogCapture log;
    info._ApplyReconfigNetworkRules(ctx, cards, result);
    EXPECT_EQ("Default", result[2].strNetworkName);
    EXPECT_TRUE(log.Contains("Found matching network reconfig rule. Updating network from [Prod][Prod] to "
                             "[Recovery] for adapter [nic1]"));
}

}  // namespace
