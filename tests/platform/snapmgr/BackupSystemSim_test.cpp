/*
 * Drives a simulated backup system through the client calls that create archives, list and
 * invalidate the files of a snapshot job, fetch index files and look up clients. The fixture
 * installs a new simulation for each test, with one client and a fixed clock, and removes it
 * afterwards. The files of a job can be listed or fetched only from its storage node, so the tests
 * reserve files first, then set the node, then ask.
 */
#include <gtest/gtest.h>

#include "platform/armgr/BackupSystemSim.h"
#include "tests/support/TempDir.h"

namespace {

using BackupSim::BackupSystemSim;

class BackupSystemSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim = BackupSystemSim::Install(nodes.Path());
        sim->AddClient(2, "node1");
        // A fixed time lets the tests compare file times exactly and choose search ranges that
        // just include or just miss 1234.
        sim->SetClock([] { return 1234; });
    }
    void TearDown() override { BackupSystemSim::Uninstall(); }

    // Returns the id of a new archive file for the job. A failed creation is reported but does not
    // stop the test, since ASSERT macros cannot be used in a function that returns a value.
    unsigned long long Reserve(unsigned long long job) {
        ZXArchive archive(nullptr, true, nullptr);
        archive.SetJobID(job);
        CreateArgs_t args;
        CreateRet_t ret;
        EXPECT_EQ(0, archive.CreateArchiveForSnapBackup(args, ret));
        return ret.ullArchFileId;
    }

    // Members are destroyed after TearDown, so both directories still exist while the simulation
    // is being uninstalled.
    ZxTest::TempDir nodes;
    ZxTest::TempDir work;
    std::shared_ptr<BackupSystemSim> sim;
};

TEST_F(BackupSystemSimTest, ReservedFilesAreListedWithTheirNodeAndInvalidatedAllOrNone) {
    const unsigned long long a = Reserve(40);
    const unsigned long long b = Reserve(40);
    const unsigned long long other = Reserve(41);
    ArMgrClientAPI client;
    ArMgrSnapJobFileListArgs args;
    args.llSnapJobId = 40;
    ArMgrSnapJobFileListResult list;
    // Files without an indexing node cannot be fetched from anywhere.
    EXPECT_NE(0, client.getArchFileListForSnapshotJob(args, list));
    ASSERT_TRUE(sim->SetJobStorageNode(40, "node1"));
    EXPECT_FALSE(sim->SetJobStorageNode(40, "unknown-node"));
    ASSERT_EQ(0, client.getArchFileListForSnapshotJob(args, list));
    EXPECT_EQ("node1", list.strStorageNode);
    ASSERT_EQ(2u, list.vecArchFiles.size());
    EXPECT_EQ(a, list.vecArchFiles[0].ullArchFileId);
    EXPECT_EQ(BackupSim::kSnapArchiveFileType, list.vecArchFiles[0].nFileType);
    EXPECT_EQ(1234, list.vecArchFiles[0].nTime);

    ArMgrInvalidateArgs inv;
    inv.llJobId = 40;
    // One of the two ids belongs to job 41, so the whole request for job 40 is refused.
    inv.vecArchFileIds = {static_cast<long>(b), static_cast<long>(other)};
    ArMgrInvalidateResult res;
    EXPECT_NE(0, client.invalidateArchFilesByJob(inv, res));
    inv.vecArchFileIds = {static_cast<long>(b)};
    ASSERT_EQ(0, client.invalidateArchFilesByJob(inv, res));
    ASSERT_EQ(0, client.getArchFileListForSnapshotJob(args, list));
    EXPECT_TRUE(list.vecArchFiles[0].bValid);
    EXPECT_FALSE(list.vecArchFiles[1].bValid);
    // The query for a single file must agree with the job's list about the file just invalidated.
    ArMgrAfileInfoArgs infoArgs;
    infoArgs.ullArchFileId = b;
    ArMgrAfileInfoResult info;
    ASSERT_EQ(0, client.getAfileInfo(infoArgs, info));
    EXPECT_FALSE(info.bValid);
}

TEST_F(BackupSystemSimTest, IndexFilesAreFoundByTheBackupTimeOnTheJobsNode) {
    Reserve(40);
    ASSERT_TRUE(sim->SetJobStorageNode(40, "node1"));
    ASSERT_TRUE(sim->IndexJobFile(40, work.Write("backup_40.xml", "doc")));
    ASSERT_TRUE(sim->IndexVMFile(40, "g1", work.Write("g1.vmx", "cfg")));
    // The source file exists, so it is the name ".." alone that gets refused.
    EXPECT_FALSE(sim->IndexVMFile(40, "..", work.File("g1.vmx")));
    const std::string dest = work.Path() + "/out";
    int count = 0;
    // Each of these three calls spoils one argument: a range that ends at 999, before the file's
    // time of 1234, a node that is not the job's, and a name that climbs out of the directory.
    EXPECT_GT(0, GetIndexFiles("node1", 0, 0, 999, 40, 2, 15, dest.c_str(), {"backup_40.xml"}, &count));
    EXPECT_GT(0, GetIndexFiles("node2", 0, 0, 1234, 40, 2, 15, dest.c_str(), {"backup_40.xml"}, &count));
    EXPECT_GT(0, GetIndexFiles("node1", 0, 0, 1234, 40, 2, 15, dest.c_str(), {"../backup_40.xml"}, &count));
    // An unknown name among the wanted files is no error; it is just missing from the count.
    ASSERT_EQ(0, GetIndexFiles("node1", 0, 0, 1234, 40, 2, 15, dest.c_str(), {"backup_40.xml", "none"}, &count));
    EXPECT_EQ(1, count);
    EXPECT_EQ("doc", ZxTest::TempDir::Read(dest + "/backup_40.xml"));
    // With 143 in place of 15 the file is asked for by the VM's name, g1, and arrives under its
    // own file name, g1.vmx. The count may be null.
    ASSERT_EQ(0, GetIndexFiles("node1", 0, 0, 1234, 40, 2, 143, dest.c_str(), {"g1"}, nullptr));
    EXPECT_EQ("cfg", ZxTest::TempDir::Read(dest + "/g1.vmx"));
    // The same call that has just succeeded now returns the given code, negated.
    sim->FailCall("GetIndexFiles", 6, 1);
    EXPECT_EQ(-6, GetIndexFiles("node1", 0, 0, 1234, 40, 2, 143, dest.c_str(), {"g1"}, nullptr));
}

TEST_F(BackupSystemSimTest, ClientsByNameOrId) {
    EXPECT_EQ("node1", ZXClient("node1", ZXCLIENT_NAME_TYPE_NAME).getName());
    EXPECT_EQ("node1", ZXClient("2", ZXCLIENT_NAME_TYPE_ID).getName());
    EXPECT_EQ("", ZXClient("node9", ZXCLIENT_NAME_TYPE_NAME).getName());
    // TearDown will uninstall again, so a second Uninstall has to be harmless.
    BackupSystemSim::Uninstall();
    EXPECT_EQ("", ZXClient("node1", ZXCLIENT_NAME_TYPE_NAME).getName());
    CreateArgs_t args;
    CreateRet_t ret;
    EXPECT_NE(0, ZXArchive(nullptr, true, nullptr).CreateArchiveForSnapBackup(args, ret));
}

}  // namespace
