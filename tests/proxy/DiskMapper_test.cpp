// The disk mapper against a sysfs tree of the test's own: listings, attach
// detection with its attempts, the lock protocol, device deletion, serial
// lookup, and a real block device for sizes and flushes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/process/ZxProcess.h"
#include "proxy/DiskMapper.h"
#include "tests/proxy/ProxyLoopDevice.h"
#include "tests/support/TempDir.h"

namespace {
namespace fs = std::filesystem;

// Sleeps counted without waiting; each sleep may run a step of the test
// (a device node that shows up late).
class CountingSleep {
public:
    // The hook captures this, so the object must stay alive and in place for as long as the mapper
    // may sleep. Both counters move before the step runs, so the first sleep reaches m_onSleep as
    // 1, not 0.
    CountingSleep() {
        ZxEnv::SetSleep([this](unsigned long ms) {
            m_nTotalMs += ms;
            ++m_nCalls;
            if (m_onSleep) m_onSleep(m_nCalls);
        });
    }
    // An empty SleepFn goes in, not the hook that was there before. The fixture's m_sleep is
    // therefore out of use once a test has made a CountingSleep of its own.
    ~CountingSleep() { ZxEnv::SetSleep(ZxEnv::SleepFn()); }
    unsigned long Calls() const { return m_nCalls; }
    unsigned long TotalMs() const { return m_nTotalMs; }
    // May stay empty. It runs inside the mapper's pause, so what it adds to the tree is there for
    // the listing that follows.
    std::function<void(unsigned long)> m_onSleep;

private:
    unsigned long m_nCalls = 0;
    unsigned long m_nTotalMs = 0;
};

// Each test starts from an initialised mapper whose sysfs and dev roots lie in a temporary folder,
// so no real disk of the machine shows up in a listing.
class DiskMapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sys = m_dir.Path() + "/sys/block";
        m_dev = m_dir.Path() + "/dev";
        fs::create_directories(m_sys);
        fs::create_directories(m_dev);
        // sda, sdb and vda are disks the listing keeps. The other four entries are there to be
        // passed over.
        for (const char* name : {"sda", "sdb", "vda", "ram0", "loop3", "dm-1", ".hidden"}) AddDevice(name);
        m_mapper.Sysfs().SetRoots(m_sys, m_dev);
        ASSERT_TRUE(m_mapper.Init());
    }
    // Makes the sysfs entry without a node under m_dev. That is enough for the device to count as
    // new, but its size then comes back as 0.
    void AddDevice(const std::string& name) { fs::create_directories(m_sys + "/" + name); }
    void RemoveDevice(const std::string& name) { fs::remove_all(m_sys + "/" + name); }
    size_t SettleCommands() const {
        size_t n = 0;
        // The whole argument vector has to match, so a settle with another time-out would not be
        // counted.
        for (const auto& c : m_script.Commands())
            if (c == std::vector<std::string>{"udevadm", "settle", "--timeout=30"}) ++n;
        return n;
    }
    // True when another thread can take the mapper now (it is not held).
    bool FreeForOthers() {
        bool got = false;
        // Ownership goes by thread, so the question has to come from a second one: a lock held by
        // the test's own thread must look taken here. The join comes before got is read, which
        // keeps the two threads from racing on it.
        std::thread t([&] {
            got = m_mapper.Lock();
            if (got) m_mapper.Unlock();
        });
        t.join();
        return got;
    }

    // Members are destroyed in reverse order, so the mapper goes first, while its log capture,
    // sleep hook, command script and settings are still in place, and the folder goes last.
    ZxTest::TempDir m_dir;
    std::string m_sys, m_dev;
    ZXPlatformStore::ScopedOverrides m_settings;
    ZxProcess::ScopedScript m_script;
    CountingSleep m_sleep;
    EvLogCapture m_log;
    CDiskMapper m_mapper;
};

TEST_F(DiskMapperTest, FindsTheOneNewDeviceAndIgnoresOnesThatWent) {
    ASSERT_TRUE(m_mapper.PreAttachDisk());
    EXPECT_TRUE(m_log.Contains("Current Block Dev List"));
    // The snapshot is printed to the log, so a name missing from the log was filtered out of the
    // list. A bare "hidden" also catches ".hidden".
    for (const char* skipped : {"ram0", "loop3", "dm-1", "hidden"}) EXPECT_FALSE(m_log.Contains(skipped)) << skipped;
    AddDevice("sdc");
    AddDevice("loop4");  // the proxy's own loop devices never count
    // With sdb gone and sdc added there are three disks before and after. Comparing counts would
    // see no change; the names have to be compared, and just in the direction of what is new.
    RemoveDevice("sdb");
    // Both outputs start with values that cannot be right, so the checks below prove that the call
    // wrote them.
    std::string device = "stale";
    long long size = -1;
    EXPECT_TRUE(m_mapper.PostAttachDisk("6000C29d4f3a9b1e2c7d8e9f0a1b2c3d", device, size, false));
    EXPECT_EQ(m_dev + "/sdc", device);
    EXPECT_EQ(0, size);  // no device node to ask
    EXPECT_EQ(1u, SettleCommands());
    EXPECT_EQ(0u, m_sleep.Calls());
    EXPECT_TRUE(m_log.Contains("New device added to proxy is [" + m_dev + "/sdc]"));
    EXPECT_TRUE(FreeForOthers());
}

// Attempts: settle, pause unless it is the first attempt and settle worked,
// list; N from the settings (default 15) allows N + 1 attempts.
TEST_F(DiskMapperTest, AttemptsFollowTheSettingAndTheSettleResult) {
    // With N=2, a working settle and no device there are three attempts, and the first has no
    // pause: 3 settles, 2 sleeps. With N=0 and a failing settle the single attempt pauses too: 1
    // and 1. With N=3 and a device that appears during the first sleep, attempt one lists nothing
    // and attempt two settles, sleeps and finds it: 2 and 1.
    struct Case {
        long long maxAttempts;  // -1: setting absent
        int settleRc;
        unsigned long appearsAfterSleeps;  // 0: at once, 99: never
        bool found;
        size_t settles;
        unsigned long sleeps;
    } cases[] = {
        {0, 0, 0, true, 1, 0},     {0, 1, 99, false, 1, 1},   {2, 0, 99, false, 3, 2},
        {-1, 0, 99, false, 16, 15}, {3, 0, 1, true, 2, 1},     {3, 1, 0, true, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "N=" << c.maxAttempts << " settle=" << c.settleRc
                                        << " after=" << c.appearsAfterSleeps);
        // A script and a sleep counter per case start from zero, so the counts below belong to
        // this case alone.
        ZxProcess::ScopedScript script;
        // One answer is queued, for the first settle. Later attempts pause whatever settle
        // returns, so their results cannot change the expected counts.
        script.Add(c.settleRc);
        CountingSleep sleep;
        // Without the setting the default of 15 applies, which gives the 16 settles and 15 sleeps
        // of the fourth case.
        if (c.maxAttempts >= 0)
            m_settings.Set("VirtualServer", "nPostAttachDiskMaxAttempts", c.maxAttempts);
        else
            ZXPlatformStore::SetAbsent("VirtualServer", "nPostAttachDiskMaxAttempts");
        // The device left by the case before must go ahead of the snapshot; otherwise
        // PreAttachDisk would list it as already known and it could not be found as new.
        RemoveDevice("sdc");
        ASSERT_TRUE(m_mapper.PreAttachDisk());
        if (c.appearsAfterSleeps == 0) AddDevice("sdc");
        // Sleeps count from 1, so 0 never matches here and is handled by the line above. The
        // longest case sleeps 15 times, so 99 is not reached.
        sleep.m_onSleep = [&](unsigned long n) {
            if (n == c.appearsAfterSleeps) AddDevice("sdc");
        };
        std::list<std::string> devices;
        std::list<long long> sizes;
        EXPECT_EQ(c.found, m_mapper.PostAttachDisk("disk-1", devices, sizes, false));
        EXPECT_EQ(c.found ? 1u : 0u, devices.size());
        // The two lists run in parallel, one size for one device, and both are empty when nothing
        // was found.
        EXPECT_EQ(devices.size(), sizes.size());
        size_t settles = 0;
        for (const auto& cmd : script.Commands()) settles += cmd.at(0) == "udevadm";
        EXPECT_EQ(c.settles, settles);
        EXPECT_EQ(c.sleeps, sleep.Calls());
        // One pause is 5000 ms, so the default of 15 pauses adds up to 75000 ms.
        EXPECT_EQ(c.sleeps * 5000, sleep.TotalMs());
        EXPECT_TRUE(FreeForOthers());
    }
    // The fixture's log spans the whole loop, so these lines may come from different cases: the 15
    // from the absent setting, the 3 from the cases with N=3.
    EXPECT_TRUE(m_log.Contains("No new device found for disk id [disk-1]"));
    EXPECT_TRUE(m_log.Contains("Default retry count [15]"));
    EXPECT_TRUE(m_log.Contains("Maximum retry count [3] read from registry"));
}

// With true as the last argument the call does not look for a device, though sdc is there to be
// found. The device name is cleared, the size is left as it was, and no settle runs.
TEST_F(DiskMapperTest, NotAttachedOnlyUnlocks) {
    ASSERT_TRUE(m_mapper.PreAttachDisk());
    AddDevice("sdc");
    std::string device = "stale";
    long long size = 7;
    EXPECT_TRUE(m_mapper.PostAttachDisk("disk-1", device, size, true));
    EXPECT_EQ("", device);
    EXPECT_EQ(7, size);
    EXPECT_EQ(0u, m_script.Commands().size());
    EXPECT_TRUE(FreeForOthers());
}

TEST_F(DiskMapperTest, OnlyTheLockingThreadMayFinishTheAttach) {
    std::string device;
    long long size = 0;
    // No PreAttachDisk came first, so nobody holds the lock and both finishing calls have to
    // refuse.
    EXPECT_FALSE(m_mapper.PostAttachDisk("disk-9", device, size, false));
    EXPECT_TRUE(m_log.Contains("Global disk mapper mutex is not locked by this instance for disk [disk-9]"));
    EXPECT_FALSE(m_mapper.PostDetatchDisk());
    EXPECT_TRUE(m_log.Contains("Global disk mapper mutex is not locked by this instance"));

    ASSERT_TRUE(m_mapper.PreAttachDisk());
    // Starts as true, so the refusal must come from the call in the thread.
    bool other = true;
    // The not-attached form would merely unlock and succeed, so its failure shows that the owner
    // is checked before anything else happens.
    std::thread t([&] { other = m_mapper.PostAttachDisk("disk-9", device, size, true); });
    t.join();
    EXPECT_FALSE(other);
    EXPECT_EQ(0u, m_script.Commands().size());
    // The refused call must not have released the lock: the thread that took it can still finish
    // the attach.
    EXPECT_TRUE(m_mapper.PostAttachDisk("disk-9", device, size, true));
    EXPECT_TRUE(FreeForOthers());
}

TEST_F(DiskMapperTest, TwoNewDevicesFailTheOneDeviceForm) {
    ASSERT_TRUE(m_mapper.PreAttachDisk());
    // sdd is made before sdc, yet the log numbers sdc as 0, so the order is by name and not by
    // creation.
    AddDevice("sdd");
    AddDevice("sdc");
    std::string device;
    long long size = 0;
    EXPECT_FALSE(m_mapper.PostAttachDisk("disk-2", device, size, false));
    EXPECT_EQ("", device);
    EXPECT_TRUE(m_log.Contains("Found 2 new disks, only one disk is expected"));
    EXPECT_TRUE(m_log.Contains("new disk [0] = [" + m_dev + "/sdc]"));
    EXPECT_TRUE(m_log.Contains("new disk [1] = [" + m_dev + "/sdd]"));
    // The failure path has to release the lock as well, or the next attach could not start.
    EXPECT_TRUE(FreeForOthers());

    // The list form reports both, in order.
    std::list<std::string> devices;
    std::list<long long> sizes;
    // A fresh snapshot now holds sdc and sdd, so they are old devices and just sde and sdf count
    // as new.
    ASSERT_TRUE(m_mapper.PreAttachDisk());
    AddDevice("sde");
    AddDevice("sdf");
    EXPECT_TRUE(m_mapper.PostAttachDisk("disk-3", devices, sizes, false));
    EXPECT_EQ((std::list<std::string>{m_dev + "/sde", m_dev + "/sdf"}), devices);
    EXPECT_EQ(2u, sizes.size());
}

TEST_F(DiskMapperTest, ListingFailureUnlocksAndAnUninitialisedMapperRefusesToLock) {
    // The lock is taken before the listing fails, so PreAttachDisk has to give it back itself;
    // after a false result no caller would finish the attach.
    fs::remove_all(m_sys);
    EXPECT_FALSE(m_mapper.PreAttachDisk());
    EXPECT_TRUE(m_log.Contains("Failed to get current block dev list"));
    EXPECT_TRUE(FreeForOthers());

    // Init was not called on this one, so there is no lock to take, and the calls that start by
    // locking fail.
    CDiskMapper fresh;
    EXPECT_FALSE(fresh.Lock());
    EXPECT_FALSE(fresh.PreAttachDisk());
    EXPECT_FALSE(fresh.PreDetatchDisk("/dev/sdb"));
}

TEST_F(DiskMapperTest, DeleteWritesOneIntoTheDevicesDeleteFile) {
    // sdb keeps the bare folder from SetUp without a delete file, which gives the "not accessible"
    // case below.
    for (const char* name : {"sdc", "sdd"}) {
        fs::create_directories(m_sys + "/" + name + "/device");
        m_dir.Write(std::string("sys/block/") + name + "/device/delete", "");
    }
    // The name is what follows the last slash. "sdb" has no slash, hence the -1; "/dev/" leaves an
    // empty name; ".." would lead up out of the block folder.
    struct Case {
        const char* device;
        bool ok;
        const char* log;
    } cases[] = {
        {"sdb", false, "Failed to deduce basename of device [sdb] - _start [-1]"},
        {"/dev/sdb", false, "not accessible (already deleted?)"},
        {"/dev/", false, "Invalid device name [/dev/]"},
        {"/dev/..", false, "Invalid device name [/dev/..]"},
        {"/dev/sdc", true, "Successfully deleted device"},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that a message of an earlier case cannot satisfy the check.
        m_log.Clear();
        EXPECT_EQ(c.ok, m_mapper.DeleteDiskDevice(c.device)) << c.device;
        EXPECT_TRUE(m_log.Contains(c.log)) << c.device << "\n" << m_log.All();
    }
    EXPECT_EQ("1", ZxTest::TempDir::Read(m_sys + "/sdc/device/delete"));
    EXPECT_EQ(0u, m_script.Commands().size());  // no shell, no program

    m_dir.Write("sys/block/sdc/device/delete", "");
    // The bad name in the middle makes the whole result false but does not stop the loop. An empty
    // list has nothing to fail and gives true.
    EXPECT_FALSE(m_mapper.DeleteDiskDeviceList({"/dev/sdc", "sdb", "/dev/sdd"}));
    EXPECT_EQ("1", ZxTest::TempDir::Read(m_sys + "/sdd/device/delete"));  // went on after the failure
    EXPECT_TRUE(m_mapper.DeleteDiskDeviceList({}));

    // The detach deletes the device and keeps the mapper locked until its end.
    m_dir.Write("sys/block/sdc/device/delete", "");
    ASSERT_TRUE(m_mapper.PreDetatchDisk("/dev/sdc"));
    EXPECT_EQ("1", ZxTest::TempDir::Read(m_sys + "/sdc/device/delete"));
    // A second mutex object under the same name competes with the mapper's own. It is refused
    // between PreDetatchDisk and PostDetatchDisk, and gets the lock afterwards.
    ZxNamedMutex other(CDiskMapperLinux::c_szMutexName);  // the view of another process
    EXPECT_FALSE(other.lock(0));
    EXPECT_TRUE(m_mapper.PostDetatchDisk());
    ASSERT_TRUE(other.lock(0));
    // Must be released before FreeForOthers, which would otherwise find the lock held by this
    // object.
    other.unlock();
    EXPECT_TRUE(FreeForOthers());
}

TEST_F(DiskMapperTest, SerialLookupComparesTheFirstTwentyCharacters) {
    m_dir.Write("sys/block/sda/serial", "6000c29d4f3a9b1e2c7d");
    m_dir.Write("sys/block/loop3/serial", "6000c2aaaaaaaaaaaaaa");
    m_dir.Write("sys/block/vda/serial", "short");
    // The third id differs from sda's serial in the twentieth character alone. The id "short"
    // equals vda's serial in full and still finds nothing, because it has fewer than 20
    // characters.
    struct Case {
        const char* id;
        const char* device;  // null: no match
    } cases[] = {
        {"6000c29d4f3a9b1e2c7d", "sda"},
        {"6000c29d4f3a9b1e2c7dffff", "sda"},  // only 20 characters count
        {"6000c29d4f3a9b1e2c7e", nullptr},
        {"6000c2aaaaaaaaaaaaaa", nullptr},    // loop devices are passed over
        {"short", nullptr},                   // an id shorter than a serial never matches
        {"", nullptr},
    };
    ZxSysfs& sysfs = m_mapper.Sysfs();
    for (const Case& c : cases) {
        std::string device;
        EXPECT_EQ(c.device != nullptr, sysfs.getDevicePathFromId(c.id, device)) << c.id;
        if (c.device) {
            // The path is built from the dev root and the name. No node exists there in this test,
            // so the lookup does not depend on one.
            EXPECT_EQ(m_dev + "/" + c.device, device);
        }
    }
}

TEST_F(DiskMapperTest, SizeAndFlushOfARealBlockDevice) {
    std::string image = m_dir.Write("disk.img", std::string(3 << 20, '\x5a'));
    ZxTest::LoopDevice loop(image);
    ZX_REQUIRE_LOOP(loop);
    // The loop device plays a hot-added disk under a name the listing keeps.
    fs::create_symlink(loop.Path(), m_dev + "/sdq");
    ASSERT_TRUE(m_mapper.PreAttachDisk());
    // The node has been there since before the snapshot. The sysfs entry alone decides when the
    // disk counts as new.
    AddDevice("sdq");
    std::string device;
    long long size = 0;
    ASSERT_TRUE(m_mapper.PostAttachDisk("disk-q", device, size, false));
    EXPECT_EQ(m_dev + "/sdq", device);
    // With a node to ask, the size is that of the image, 3145728 bytes, where the tests without a
    // node get 0.
    EXPECT_EQ(3 << 20, size);

    EXPECT_TRUE(m_mapper.FlushPendingIO(device));
    EXPECT_TRUE(m_log.Contains("Successfully flushed IO for device : " + device));
    // The two failures come from different steps: a missing node fails at the open with error 2
    // (ENOENT), while the image file opens and then fails at the ioctl.
    EXPECT_FALSE(m_mapper.FlushPendingIO(m_dev + "/absent"));
    EXPECT_TRUE(m_log.Contains("Open failed for device : " + m_dev + "/absent, error : 2"));
    EXPECT_FALSE(m_mapper.FlushPendingIO(image));  // a regular file has no block buffers
    EXPECT_TRUE(m_log.Contains("Flush buffer ioctl() failed for device : " + image));
}

// Another library makes a mapper through the exported entry point.
TEST(DiskMapperExport, CreatesAnUninitialisedMapper) {
    std::string path = std::string(ZX_BINARY_DIR) + "/libZXVMInfo.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    // dlsym gives untyped addresses, so nothing checks these signatures at build time; they have
    // to be kept in step with the exports by hand.
    auto settings = reinterpret_cast<void (*)(const char*)>(dlsym(lib, "SetVMInfoSettingsFile"));
    auto create = reinterpret_cast<int (*)(CDiskMapper**)>(dlsym(lib, "CreateCDiskMapperObject"));
    ASSERT_TRUE(settings && create);
    settings(ZXPlatformStore::GetSettingsFile().c_str());  // the library's logs and locks stay in the test's folder
    // The result is 1 for success and 0 for failure, and a null target is refused.
    EXPECT_EQ(0, create(nullptr));
    CDiskMapper* mapper = nullptr;
    EXPECT_EQ(1, create(&mapper));
    ASSERT_NE(nullptr, mapper);
    EXPECT_FALSE(mapper->Lock());  // Init comes first
    EXPECT_TRUE(mapper->Init());
    EXPECT_TRUE(mapper->Lock());
    mapper->Unlock();
    // The caller owns the mapper. It goes before dlclose, since the library that made it must
    // still be loaded while it is destroyed.
    delete mapper;
    dlclose(lib);
}
}  // namespace
