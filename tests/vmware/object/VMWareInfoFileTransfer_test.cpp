/*
 * Moves configuration files between a datastore and a local folder, either straight to and from
 * the host or through the server. Downloads and uploads share a map in the object that remembers
 * which hosts may be used directly; a failed host transfer turns the entry to false, and later
 * transfers use the server. The snapshot tests build on the download: the state file is fetched,
 * the configuration is taken out of it and the local copy is deleted. Call counts in the simulated
 * world show which road was taken, and a fake clock shows the waits.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/config/ConfigTestUtil.h"
#include "vmware/VMWareInfo.h"

using namespace VSphereSim;

namespace {
const VirtualServerInstanceType kVCenter = static_cast<VirtualServerInstanceType>(101);

// Opens the members the transfers keep to the test.
struct TransferObject : CVMWareInfo {
    explicit TransferObject(VirtualServerInstanceType t) : CVMWareInfo(t) {}
    using CVMWareInfo::m_mapHostFileAccess;
    using CVMWareInfo::m_strServerName;
};

// Waits are counted by the fake clock and take no real time. The map is per object, but the size
// check setting is cached for the whole process, so it is reset before and after each test;
// otherwise a test could not choose its own value.
class FileTransferTest : public ::testing::Test {
protected:
    FileTransferTest() {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        CVMWareInfo::ResetUploadSizeCheckForTest();
        WorldBuilder b("vc.xfer.test");
        b.Account("admin", "pw");
        // Can log in but lacks the privilege for host downloads, which forces the server road.
        b.Account("viewer", "pw", {"System.View"});
        b.Datacenter("DC1");
        b.Host("esx1");
        // A transfer that names this host finds ds1 not connected, although esx1 can still reach
        // it.
        b.Host("esx2").nConnectionState = HOST_DISCONNECTED;
        b.Datastore("ds1");
        b.VM("vm1", "esx1", "ds1");
        b.Snapshot("vm1", "s1");
        world = b.Build();
        server.reset(new ScopedServer("vc.xfer.test", world));
        std::string err;
        world->WriteDatastoreFile("[ds1] vm1/vm1.log", "log line\n", err);
    }
    ~FileTransferTest() override {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        CVMWareInfo::ResetUploadSizeCheckForTest();
    }

    std::unique_ptr<TransferObject> Connected(const std::string& server = "vc.xfer.test",
                                              const std::string& user = "admin") {
        std::unique_ptr<TransferObject> obj(new TransferObject(kVCenter));
        EXPECT_NE(0, obj->GetBridge()->Connect(server, user, "pw"));
        // The session is opened through the bridge and not through Connect, so the server name,
        // which the choice of road depends on, has to be set by hand.
        obj->m_strServerName = server;
        // Drops the calls made while connecting, so the counts in a test start at zero.
        world->Control().ClearCalls();
        return obj;
    }

    int Download(CVMWareInfo& obj, const std::string& host, int version, const std::string& file = "vm1.log") {
        return obj._DownloadConfigFile(file, tmp.Path(), "DC1", "ds1", "vm1", host, version);
    }

    // The result of the read is ignored: a failed one shows up as a difference in the compared
    // text.
    std::string Remote(const std::string& path) {
        std::string content, err;
        world->ReadDatastoreFile(path, content, err);
        return content;
    }

    ZXVMDetect::ScopedIdentity identity;
    ZxEnv::FakeTime clock;
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    ZxTest::TempDir tmp;
};
}  // namespace

// The privilege is asked on the first transfer to a host and the answer goes into the map. Since
// an entry is already there, the later transfers do not ask again.
TEST_F(FileTransferTest, DownloadTakesTheHostRoadOnceAndRemembersItsFailure) {
    auto obj = Connected();
    EXPECT_EQ(1, Download(*obj, "esx1", 670));
    EXPECT_EQ("log line\n", ZxTest::TempDir::Read(tmp.File("vm1.log")));
    EXPECT_EQ(1, world->CallCount("CheckDownloadFromHostPrivilege"));
    EXPECT_EQ(1, world->CallCount("DownloadDatastoreFileFromHost"));
    EXPECT_EQ(0, world->CallCount("DownloadDatastoreFile"));
    EXPECT_TRUE(obj->m_mapHostFileAccess.at("esx1"));

    // The host road fails: the server road follows after a wait of 0 ms,
    // and later transfers to that host keep to the server.
    world->Control().ClearCalls();
    world->FailCall("DownloadDatastoreFileFromHost", "503 Service Unavailable", 1);
    EXPECT_EQ(1, Download(*obj, "esx1", 670));
    EXPECT_EQ(1, world->CallCount("DownloadDatastoreFileFromHost"));
    EXPECT_EQ(1, world->CallCount("DownloadDatastoreFile"));
    EXPECT_EQ(0u, clock.TotalSleptMs());
    // One sleep call with a total of 0 ms: the first wait is made, but with no length.
    EXPECT_EQ(1u, clock.SleepCalls());
    EXPECT_FALSE(obj->m_mapHostFileAccess.at("esx1"));
    EXPECT_EQ(1, Download(*obj, "esx1", 670));
    // Still 1, which is the failed attempt from before; the third download went straight to the
    // server.
    EXPECT_EQ(1, world->CallCount("DownloadDatastoreFileFromHost"));
    EXPECT_EQ(0, world->CallCount("CheckDownloadFromHostPrivilege"));
}

TEST_F(FileTransferTest, DownloadThatKeepsFailingMakesSixAttemptsAndSetsError21) {
    auto obj = Connected();
    // The count of -1 keeps the call failing until ClearFailures. With an empty host there is no
    // host road, so all six attempts go to the server and their waits add up to 10000 ms.
    world->FailCall("DownloadDatastoreFile", "File not found", -1);
    EXPECT_EQ(0, Download(*obj, "", 670));
    EXPECT_EQ(6, world->CallCount("DownloadDatastoreFile"));
    EXPECT_EQ(10000u, clock.TotalSleptMs());
    EXPECT_EQ(21, static_cast<int>(obj->GetLastVMError()));
    EXPECT_EQ("File not found", obj->GetLastVMErrorDetails());

    // A lost connection fails the same way, without a host to check.
    world->ClearFailures();
    world->DropSessions();
    EXPECT_EQ(0, Download(*obj, "", 670));
    EXPECT_EQ(21, static_cast<int>(obj->GetLastVMError()));
}

// Four conditions close the host road, and each block uses its own object so that no remembered
// entry from another block decides. In the three blocks that transfer a file the transfer still
// succeeds, because the server road remains.
TEST_F(FileTransferTest, RoadChoiceByHostVersionSessionCloudAndPrivilege) {
    {
        // Below 5.5: never asked, never remembered, always the server road.
        auto obj = Connected();
        EXPECT_EQ(1, Download(*obj, "esx1", 510));
        EXPECT_EQ(0, world->CallCount("CheckDownloadFromHostPrivilege"));
        EXPECT_EQ(0, world->CallCount("DownloadDatastoreFileFromHost"));
        EXPECT_TRUE(obj->m_mapHostFileAccess.empty());
        // Even an explicit true is dropped for such a host, so the map holds no entry for it.
        obj->UpdateHostHttpAccess("esx1", 510, true);
        EXPECT_TRUE(obj->m_mapHostFileAccess.empty());
    }
    {
        // A session with the host itself never takes the host road.
        auto obj = Connected("esx1");
        EXPECT_EQ(1, Download(*obj, "esx1", 700));
        EXPECT_EQ(1, obj->UploadFile(tmp.Write("u.txt", "u"), "u.txt", "", "ds1", "vm1", "esx1", 700));
        EXPECT_EQ(0, world->CallCount("DownloadDatastoreFileFromHost"));
        EXPECT_EQ(0, world->CallCount("UploadDatastoreFileToHost"));
    }
    {
        EvLogCapture log;
        auto obj = Connected();
        // The session stays with the simulated server; the changed name alone closes the host
        // road, before any privilege is asked.
        obj->m_strServerName = "vcenter.sddc-1-2-3.vmwarevmc.com";
        EXPECT_FALSE(obj->CheckHostHttpAccess("esx1", 700));
        EXPECT_TRUE(log.Contains("Disabling host [esx1] http access for VMC [vcenter.sddc-1-2-3.vmwarevmc.com]"));
        EXPECT_EQ(0, world->CallCount("CheckDownloadFromHostPrivilege"));
    }
    {
        EvLogCapture log;
        auto obj = Connected("vc.xfer.test", "viewer");
        EXPECT_EQ(1, Download(*obj, "esx1", 700));
        EXPECT_TRUE(log.Contains("Disabling host [esx1] http access because privilege is not available"));
        EXPECT_EQ(0, world->CallCount("DownloadDatastoreFileFromHost"));
        // The missing privilege is stored as false, just like a failed transfer.
        EXPECT_FALSE(obj->m_mapHostFileAccess.at("esx1"));
    }
}

TEST_F(FileTransferTest, DisconnectedDatastoreAndEmptyLocalFolderFailEarly) {
    EvLogCapture log;
    auto obj = Connected();
    // esx2 is the disconnected host. The datastore's state is checked before a road is chosen, and
    // the details carry the datastore name, not the host.
    EXPECT_EQ(0, obj->_DownloadConfigFile("vm1.log", tmp.Path(), "DC1", "ds1", "vm1", "esx2", 700));
    EXPECT_EQ(224, static_cast<int>(obj->GetLastVMError()));
    EXPECT_EQ("ds1", obj->GetLastVMErrorDetails());
    EXPECT_TRUE(log.Contains("Datastore [ds1] is not in a connected state"));
    EXPECT_EQ(0, world->CallCount("DownloadDatastoreFile"));

    // The upload checks the state even without a host.
    world->FailCall("IsDatastoreConnected", "not connected", 1);
    EXPECT_EQ(0, obj->UploadFile(tmp.Write("a.txt", "a"), "a.txt", "DC1", "ds1", "vm1", "", 700));
    EXPECT_EQ(224, static_cast<int>(obj->GetLastVMError()));
    EXPECT_EQ(0, world->CallCount("UploadDatastoreFile"));

    EXPECT_EQ(0, obj->_DownloadConfigFile("vm1.log", "", "DC1", "ds1", "vm1", "esx1", 700));
    EXPECT_EQ(21, static_cast<int>(obj->GetLastVMError()));
    EXPECT_EQ(0, world->CallCount("DownloadDatastoreFile"));
    EXPECT_EQ(0, world->CallCount("DownloadDatastoreFileFromHost"));
}

// Names that would reach past the datastore folder or the local folder, and
// empty local folders, are refused before the server is asked.
TEST_F(FileTransferTest, NamesWithPathPartsAndEmptyLocalFoldersAreRefused) {
    // A real local file, so in the loop the remote name is the only thing that can be refused.
    const std::string local = tmp.Write("a.txt", "a");
    auto obj = Connected();
    EvLogCapture log;
    for (const char* bad : {"", ".", "..", "../vm1.log", "sub/vm1.log", "/etc/hostname"}) {
        SCOPED_TRACE(bad);
        // A download fails with 21 and both kinds of upload with 22, so the code tells the
        // direction of the transfer.
        EXPECT_EQ(0, Download(*obj, "esx1", 700, bad));
        EXPECT_EQ(21, static_cast<int>(obj->GetLastVMError()));
        EXPECT_EQ(0, obj->_UploadConfigFile(bad, tmp.Path(), "DC1", "ds1", "vm1", "esx1", 700));
        EXPECT_EQ(22, static_cast<int>(obj->GetLastVMError()));
        EXPECT_EQ(0, obj->UploadFile(local, bad, "DC1", "ds1", "vm1", "esx1", 700));
        EXPECT_EQ(22, static_cast<int>(obj->GetLastVMError()));
    }
    EXPECT_EQ(0, obj->_UploadConfigFile("a.txt", "", "DC1", "ds1", "vm1", "esx1", 700));
    EXPECT_EQ(22, static_cast<int>(obj->GetLastVMError()));
    EXPECT_TRUE(log.Contains("No local folder given for file a.txt"));
    EXPECT_EQ(0, obj->UploadFile("", "a.txt", "DC1", "ds1", "vm1", "esx1", 700));
    EXPECT_TRUE(log.Contains("Invalid VM Config File name [../vm1.log]"));
    EXPECT_TRUE(log.Contains("Invalid file [" + local + "] or name [sub/vm1.log] to upload"));
    for (const char* call : {"IsDatastoreConnected", "DownloadDatastoreFile", "DownloadDatastoreFileFromHost",
                             "UploadDatastoreFile", "UploadDatastoreFileToHost"})
        EXPECT_EQ(0, world->CallCount(call)) << call;
}

TEST_F(FileTransferTest, UploadFallsBackAtOnceAndAFailedUploadIsNotRepeated) {
    tmp.Write("vm1.vmx", "displayName = \"vm1\"\n");
    auto obj = Connected();
    world->FailCall("UploadDatastoreFileToHost", "connection reset", 1);
    EXPECT_EQ(1, obj->_UploadConfigFile("vm1.vmx", tmp.Path(), "DC1", "ds1", "vm1", "esx1", 700));
    EXPECT_EQ("displayName = \"vm1\"\n", Remote("[ds1] vm1/vm1.vmx"));
    EXPECT_EQ(1, world->CallCount("UploadDatastoreFileToHost"));
    EXPECT_EQ(1, world->CallCount("UploadDatastoreFile"));
    // The upload changes road without a wait, while the download makes a sleep call before its
    // second attempt.
    EXPECT_EQ(0u, clock.SleepCalls());
    EXPECT_FALSE(obj->m_mapHostFileAccess.at("esx1"));

    world->Control().ClearCalls();
    world->FailCall("UploadDatastoreFile", "disk full", 1);
    // The host is already marked as failed, so this upload starts on the server road. An error
    // there ends it after one call, and with the size check off no remote size is asked.
    EXPECT_EQ(0, obj->_UploadConfigFile("vm1.vmx", tmp.Path(), "DC1", "ds1", "vm1", "esx1", 700));
    EXPECT_EQ(1, world->CallCount("UploadDatastoreFile"));
    EXPECT_EQ(0, world->CallCount("UploadDatastoreFileToHost"));
    EXPECT_EQ(0, world->CallCount("GetDetailsForFileOnHost"));
    EXPECT_EQ(22, static_cast<int>(obj->GetLastVMError()));
    EXPECT_EQ("disk full", obj->GetLastVMErrorDetails());
}

TEST_F(FileTransferTest, SizeCheckRetriesThreeTimesAndThenSetsError22) {
    ZXPlatformStore::ScopedOverrides settings;
    // Has to be set before the first upload, because that upload fixes the value for the process.
    settings.Set("VirtualServer", "bValidateFileSizeAfterUpload", 1);
    tmp.Write("vm1.vmx", "displayName = \"vm1\"\n");
    EvLogCapture log;
    auto obj = Connected();

    EXPECT_EQ(1, obj->_UploadConfigFile("vm1.vmx", tmp.Path(), "DC1", "ds1", "vm1", "esx1", 700));
    EXPECT_EQ(1, world->CallCount("GetDetailsForFileOnHost"));
    EXPECT_TRUE(log.Contains("File sizes will be validated after upload as per registry settings"));

    world->Control().ClearCalls();
    // The remote file gets 5 bytes while the local one has 20: 19 characters of text and the
    // newline.
    world->ShortenUploads(5);
    EXPECT_EQ(0, obj->_UploadConfigFile("vm1.vmx", tmp.Path(), "DC1", "ds1", "vm1", "esx1", 700));
    // Three uploads in total match the lines from 1 of 3 to 3 of 3, so the first upload is part of
    // the count. A wrong size does not close the host road, since all three use it.
    EXPECT_EQ(3, world->CallCount("UploadDatastoreFileToHost"));
    EXPECT_TRUE(log.Contains("Size mismatch found between local file [20] and remote file [5]"));
    for (const char* line : {"Retry [1 of 3]", "Retry [2 of 3]", "Retry [3 of 3]"}) EXPECT_TRUE(log.Contains(line));
    EXPECT_EQ(22, static_cast<int>(obj->GetLastVMError()));
    EXPECT_NE(std::string::npos, obj->GetLastVMErrorDetails().find(tmp.File("vm1.vmx")));

    // An unreadable remote size counts as a failed check.
    world->ShortenUploads(0, 0);
    world->Control().ClearCalls();
    // The size query fails once, so the first upload is repeated and the second one passes.
    world->FailCall("GetDetailsForFileOnHost", "timeout", 1);
    EXPECT_EQ(1, obj->_UploadConfigFile("vm1.vmx", tmp.Path(), "DC1", "ds1", "vm1", "esx1", 700));
    EXPECT_EQ(2, world->CallCount("UploadDatastoreFileToHost"));
    EXPECT_TRUE(log.Contains("Cannot get remote size for file: [vm1.vmx] from host: [esx1] datastore: [ds1] folder: [vm1]"));

    // Read once per process: a changed setting has no effect.
    settings.Set("VirtualServer", "bValidateFileSizeAfterUpload", 0);
    EXPECT_TRUE(obj->ShouldValidateSizeAfterUpload());
}

// Eight threads may all be first to ask. The log line is written when the setting is read, so one
// line together with eight true answers shows a single read whose result all threads waited for.
TEST_F(FileTransferTest, SizeCheckSettingIsReadOnceAcrossThreads) {
    ZXPlatformStore::ScopedOverrides settings;
    settings.Set("VirtualServer", "bValidateFileSizeAfterUpload", 1);
    EvLogCapture log;
    auto obj = Connected();
    std::vector<std::thread> threads;
    std::atomic<int> seenTrue(0);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (obj->ShouldValidateSizeAfterUpload()) ++seenTrue;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(8, seenTrue.load());
    int lines = 0;
    for (const auto& l : log.Lines())
        if (l.text.find("File sizes will be validated after upload") != std::string::npos) ++lines;
    EXPECT_EQ(1, lines);
}

// Six threads read and change the same three entries at once. A host gets an entry even if the
// world does not know it, as with esx0, so the map must end with exactly three.
TEST_F(FileTransferTest, HostAccessMapIsSharedSafelyByThreads) {
    auto obj = Connected();
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 20; ++n) {
                // Starting points differ by thread, so different hosts are touched at the same
                // time: thread 4 in round 1 takes 5 % 3, which is esx2.
                std::string host = "esx" + std::to_string((i + n) % 3);
                if (obj->CheckHostHttpAccess(host, 700) && n % 7 == 0) obj->UpdateHostHttpAccess(host, 700, false);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(3u, obj->m_mapHostFileAccess.size());
}

TEST_F(FileTransferTest, SnapshotConfigurationComesOutOfTheStateFile) {
    const std::string vmx = "displayName = \"vm1\"\nguestOS = \"other\"\n";
    ZxConfigTest::VmsnBuilder vmsn;
    // The configuration is stored as text with a closing zero byte inside the state file's
    // Snapshot group.
    ZxConfigTest::VmsnBuilder::AddTag(vmsn.AddGroup("Snapshot"), "cfgFile", vmx + '\0');
    std::string snapMoref, statePath;
    {
        // The reference into the snapshot list is used under the world's lock, and just copies of
        // its strings leave the block.
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        std::string e;
        SimSnapshot& s = world->FindVM("vm1", "", false, e)->snapshots.at(0);
        snapMoref = s.strMoref;
        for (const auto& f : s.vecFiles)
            if (f.size() > 5 && f.substr(f.size() - 5) == ".vmsn") statePath = f;
    }
    std::string err;
    // Replaces the snapshot's state file with one of known content, at the path the server will
    // report for it.
    ASSERT_TRUE(world->WriteDatastoreFile(statePath, vmsn.Build(), err));
    std::string stateName = statePath.substr(statePath.rfind('/') + 1);

    EvLogCapture log;
    auto obj = Connected();
    EXPECT_TRUE(obj->_DownloadVMSNAndSaveVMX("DC1", "ds1", "vm1", "esx1", 700, tmp.Path(), "vm1", "", snapMoref,
                                             "snap.vmx"));
    // Compares the beginning alone, so bytes after the text, such as the closing zero, do not
    // matter.
    EXPECT_EQ(vmx, ZxTest::TempDir::Read(tmp.File("snap.vmx")).substr(0, vmx.size()));
    // The downloaded state file is a temporary step and must be gone whether or not the
    // configuration could be read.
    EXPECT_FALSE(std::filesystem::exists(tmp.File(stateName)));
    EXPECT_TRUE(log.Contains("VVOL-Snap: Successfully removed Snapshot-config file"));

    // A state file without the configuration: false, and still removed.
    ASSERT_TRUE(world->WriteDatastoreFile(statePath, "not a state file", err));
    EXPECT_FALSE(obj->_DownloadVMSNAndSaveVMX("DC1", "ds1", "vm1", "esx1", 700, tmp.Path(), "vm1", "", snapMoref,
                                              "snap2.vmx"));
    EXPECT_TRUE(log.Contains("Failed to Create VMX from VMSN file [snap2.vmx]"));
    EXPECT_FALSE(std::filesystem::exists(tmp.File(stateName)));

    // Without a matching snapshot there is no state file name to download, so the call ends with
    // false.
    EXPECT_FALSE(obj->_DownloadVMSNAndSaveVMX("DC1", "ds1", "vm1", "esx1", 700, tmp.Path(), "vm1", "", "snapshot-x",
                                              "snap3.vmx"));
    EXPECT_TRUE(log.Contains("Failed to compute Snapshot-config file-name [VM - vm1] [MORef - snapshot-x]"));
}

TEST_F(FileTransferTest, StateFileNameIsTheLastPartOfThePathAndMustNameAFile) {
    auto obj = Connected();
    std::string snapMoref;
    // Makes the server report a single chosen path for the snapshot and refreshes snapMoref, which
    // the calls below pass on. It has to run before each of them.
    auto answer = [&](const std::string& path) {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        std::string e;
        SimSnapshot& s = world->FindVM("vm1", "", false, e)->snapshots.at(0);
        snapMoref = s.strMoref;
        s.vecFiles = {path};
    };
    // Names that would point the local path (and the delete) at a folder.
    for (const char* bad : {"[ds1] vm1/..", "[ds1] vm1/.", "[ds1] vm1/", ".."}) {
        SCOPED_TRACE(bad);
        answer(bad);
        world->Control().ClearCalls();
        EXPECT_FALSE(obj->_DownloadVMSNAndSaveVMX("DC1", "ds1", "vm1", "esx1", 700, tmp.Path(), "vm1", "", snapMoref,
                                                  "x.vmx"));
        EXPECT_EQ(0, world->CallCount("DownloadDatastoreFile"));
        EXPECT_EQ(0, world->CallCount("DownloadDatastoreFileFromHost"));
    }
    // The temporary folder must still be there: joined to the local path, these names would have
    // led the delete to a folder.
    EXPECT_TRUE(std::filesystem::is_directory(tmp.Path()));

    // A path without "/" is the name itself.
    ZxConfigTest::VmsnBuilder vmsn;
    ZxConfigTest::VmsnBuilder::AddTag(vmsn.AddGroup("Snapshot"), "cfgFile", std::string("a = \"b\"\n") + '\0');
    std::string err;
    ASSERT_TRUE(world->WriteDatastoreFile("[ds1] vm1/plain.vmsn", vmsn.Build(), err));
    answer("plain.vmsn");
    world->Control().ClearCalls();
    EXPECT_TRUE(obj->_DownloadVMSNAndSaveVMX("DC1", "ds1", "vm1", "esx1", 700, tmp.Path(), "vm1", "", snapMoref,
                                             "y.vmx"));
    // The reported path has no folder, but the download still finds the file in vm1, because
    // datastore and folder come from the arguments.
    EXPECT_NE(std::string::npos, world->Calls().back().strArgs.find("plain.vmsn"));
    EXPECT_TRUE(std::filesystem::exists(tmp.File("y.vmx")));
}
