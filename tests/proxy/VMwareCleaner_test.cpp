// The VMware disk records on the cleaner registry, in one process and
// between two.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/ZxLocks.h"
#include "platform/log/EvDebug.h"
#include "proxy/VMwareCleaner.h"
#include "tests/proxy/CleanerFixture.h"
#include "tests/support/ChildProcess.h"

namespace fs = std::filesystem;
using VMwareCleanerTest = CleanerFixture;

namespace {
std::vector<std::string> Orphans(CVMwareCleaner& cleaner) {
    std::vector<std::string> disks;
    EXPECT_TRUE(cleaner.GetOrphanedDisks(VM_CLEANER_MODE_BACKUP, disks));
    std::sort(disks.begin(), disks.end());
    return disks;
}

// A second agent process on the same proxy: it registers a disk and takes
// the all-VM clean-up mutex, reports 'R', and dies (with no clean-up of its
// own) on the parent's word.
struct OtherProcess : ZxTest::ChildProcess {
    explicit OtherProcess(const std::string& disk)
        : ZxTest::ChildProcess([disk](Link& link) {
              CVMwareCleaner cleaner;
              cleaner.SetAllVMCleanupWait(0);
              bool ready = cleaner.Init() && cleaner.RegisterDisk(VM_CLEANER_MODE_BACKUP, disk) &&
                           cleaner.IsAllVMCleanupRequired();
              link.Report(ready ? 'R' : 'F');
              link.WaitForParent();
              _exit(0);  // dies holding its records and the mutex
              return 0;
          }) {}
};
}  // namespace

TEST_F(VMwareCleanerTest, DiskNamesRegisterAsOneFolderAndUnregisterByTheSameName) {
    CVMwareCleaner cleaner;
    ASSERT_TRUE(cleaner.Init());
    const std::string disk = "[ds1] vm/vm:1.vmdk";
    ASSERT_TRUE(cleaner.RegisterDisk(VM_CLEANER_MODE_BACKUP, disk));
    EXPECT_EQ(std::vector<std::string>{"[ds1] vm%2Fvm%3A1.vmdk"}, Entries(PidFolder("VMwareCleaner", "BACKUP") + "/DISK"));
    EXPECT_TRUE(cleaner.UnRegisterDisk(VM_CLEANER_MODE_BACKUP, disk));
    EXPECT_FALSE(fs::exists(PidFolder("VMwareCleaner", "BACKUP"))) << "no empty folder of the process stays";
    EvLogCapture log;
    EXPECT_FALSE(cleaner.UnRegisterDisk(VM_CLEANER_MODE_BACKUP, disk));
    EXPECT_TRUE(log.Contains("...not found!"));
}

TEST_F(VMwareCleanerTest, OrphanedDisksAreListedOnceEachAndUnregisteredByExactName) {
    CVMwareCleaner cleaner;
    ASSERT_TRUE(cleaner.Init());
    ASSERT_TRUE(cleaner.RegisterDisk(VM_CLEANER_MODE_BACKUP, "[ds] mine.vmdk"));
    ASSERT_TRUE(cleaner.RegisterOrphanedDisk(VM_CLEANER_MODE_BACKUP, "[ds] vm/Left.vmdk"));
    ASSERT_TRUE(cleaner.RegisterOrphanedDisk(VM_CLEANER_MODE_BACKUP, "[ds] other.vmdk"));

    // Only the own pid folder and 0-none exist: the orphans are 0-none's.
    const std::vector<std::string> expected = {"[ds] other.vmdk", "[ds] vm/Left.vmdk"};
    EXPECT_EQ(expected, Orphans(cleaner));
    EXPECT_EQ(expected, Orphans(cleaner)) << "a second listing repeats nothing";

    EXPECT_FALSE(cleaner.UnRegisterOrphanedDisk(VM_CLEANER_MODE_BACKUP, "[ds] vm/left.vmdk"));
    EXPECT_TRUE(cleaner.UnRegisterOrphanedDisk(VM_CLEANER_MODE_BACKUP, "[ds] vm/Left.vmdk"));
    EXPECT_FALSE(cleaner.UnRegisterOrphanedDisk(VM_CLEANER_MODE_BACKUP, "[ds] vm/Left.vmdk"));
    EXPECT_EQ(std::vector<std::string>{"[ds] other.vmdk"}, Orphans(cleaner));
    EXPECT_EQ(std::vector<std::string>{"[ds] other.vmdk"}, Orphans(cleaner));
}

TEST_F(VMwareCleanerTest, TwoProcessesShareTheRegistry) {
    CVMwareCleaner cleaner;
    ASSERT_TRUE(cleaner.Init());
    cleaner.SetAllVMCleanupWait(0);
    ASSERT_TRUE(cleaner.RegisterDisk(VM_CLEANER_MODE_BACKUP, "[ds] parent.vmdk"));

    OtherProcess other("[ds] child/c.vmdk");
    ASSERT_EQ('R', other.WaitReport());
    // While it lives, its disks are its own and the clean-up of all VMs is
    // its business.
    EXPECT_TRUE(Orphans(cleaner).empty());
    EXPECT_FALSE(cleaner.IsAllVMCleanupRequired());

    ASSERT_EQ(0, other.Finish());
    EXPECT_EQ(std::vector<std::string>{"[ds] child/c.vmdk"}, Orphans(cleaner));
    EXPECT_TRUE(cleaner.IsAllVMCleanupRequired()) << "a dead holder frees the mutex";
    cleaner.PostAllVMCleanup();

    FXNamedMutex* cleanerMutex = CVMwareCleaner::GetCleanerMutex();
    ASSERT_NE(nullptr, cleanerMutex);
    EXPECT_EQ(cleanerMutex, CVMwareCleaner::GetCleanerMutex());
    auto_lock hold(cleanerMutex, true);
    EXPECT_TRUE(cleaner.UnRegisterOrphanedDisk(VM_CLEANER_MODE_BACKUP, "[ds] child/c.vmdk"));
    std::string mode = Root() + "/VMwareCleaner/BACKUP";
    EXPECT_EQ(std::vector<std::string>{std::to_string(getpid()) + "-" + MyName()}, Entries(mode))
        << "the dead process's emptied folder goes with its last entity";
    EXPECT_TRUE(cleaner.DeInit());
    EXPECT_EQ(std::vector<std::string>{std::to_string(getpid()) + "-" + MyName()}, Entries(mode))
        << "the dead process's emptied folder is gone, the parent's own stays";
}

TEST_F(VMwareCleanerTest, PruningByAnotherProcessNeverLosesARegistration) {
    CVMwareCleaner cleaner;
    ASSERT_TRUE(cleaner.Init());
    // The other process prunes empty folders of every process, up to the
    // registry root, as fast as it can until told to stop.
    ZxTest::ChildProcess pruner([](ZxTest::ChildProcess::Link& link) {
        CVMwareCleaner other;
        if (!other.Init()) return 1;
        link.Report('P');
        for (int i = 0; i < 400; ++i) other.DeInit();
        link.WaitForParent();
        return 0;
    });
    ASSERT_EQ('P', pruner.WaitReport());
    int failures = 0;
    for (int i = 0; i < 300; ++i) {
        std::string disk = "[ds] vm/disk" + std::to_string(i % 3) + ".vmdk";
        if (!cleaner.RegisterDisk(VM_CLEANER_MODE_BACKUP, disk) ||
            !cleaner.UnRegisterDisk(VM_CLEANER_MODE_BACKUP, disk))
            ++failures;
    }
    EXPECT_EQ(0, failures);
    EXPECT_EQ(0, pruner.Finish());
}
