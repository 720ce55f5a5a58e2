// The stand-in fed from a simulated world: its accounts log in, and a backup
// read through the kit gives exactly what the machine's guest wrote, frozen
// at a snapshot while the guest goes on writing.
#include "platform/vddk/client/KitWorldFeed.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VSphereKitFeed.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/platform/vddk/KitTestFixture.h"

namespace ZxVddkTest {
namespace {

constexpr long long kDisk = 4 << 20;

// Each test gets a fresh world with one machine, already fed to the kit. The tests write on the
// world's side and read on the kit's, so equal bytes show that the feed links the two.
class KitWorldFeedTest : public KitTest {
protected:
    void SetUp() override {
        KitTest::SetUp();
        // The kit is emptied before the feed below fills it, so accounts and disks left by an
        // earlier test cannot make this one pass.
        Kit().Reset();
        VSphereSim::WorldBuilder builder("vcenter.world");
        builder.Account("operator", "w0rld-pw");
        builder.Host("esx1.world");
        builder.Datastore("datastore1");
        VSphereSim::SimVM& vm = builder.VM("vmA", "esx1.world", "datastore1");
        builder.Disk(vm, kDisk);
        builder.Disk(vm, kDisk).nDiskType = 10;  // raw device mapping
        m_world = builder.Build(m_dir.Path() + "/world");
        std::string error;
        m_vm = m_world->FindVM("vmA", "", false, error);
        ASSERT_NE(nullptr, m_vm) << error;
        ASSERT_TRUE(ZxVddkSim::FeedFromWorld(Kit(), *m_world, &error)) << error;
    }

    // Connects as operator and checks the result code, success unless the caller expects
    // otherwise; a null snapshot asks for none. Connections are appended in login order, which the
    // raw device mapping check relies on for its front().
    VixDiskLibConnection Login(const std::string& server, const std::string& password, const char* snapshot,
                               VixError expected = ZXVDDK_OK) {
        Params params;
        params.server = server;
        params.user = "operator";
        params.password = password;
        VixDiskLibConnection conn = nullptr;
        EXPECT_EQ(expected, Api().VixDiskLib_ConnectEx(params.Get(), 1, snapshot, "nbd", &conn)) << server;
        if (conn) m_connections.push_back(conn);
        return conn;
    }

    // Writes to the first disk through the world, past the kit. After a snapshot the same call
    // lands in the new current file and leaves the frozen one as it was.
    void GuestWrites(uint64_t offset, const std::vector<uint8_t>& data) {
        std::string error;
        ASSERT_TRUE(m_world->WriteGuestDisk(*m_vm, 0, offset, data.data(), data.size(), error)) << error;
    }

    // Offset and size must be whole sectors, since the divisions below drop a remainder: an offset
    // of 1 << 20 becomes sector 2048. Each call opens its own read-only handle and closes it
    // again, so no read depends on an earlier one's.
    std::vector<uint8_t> KitRead(VixDiskLibConnection conn, const std::string& path, uint64_t offset, size_t bytes) {
        std::vector<uint8_t> out(bytes);
        VixDiskLibHandle disk;
        EXPECT_EQ(ZXVDDK_OK, Open(conn, path, ZXVDDK_FLAG_OPEN_READ_ONLY, &disk)) << path;
        EXPECT_EQ(ZXVDDK_OK, Api().VixDiskLib_Read(disk, offset / ZXVDDK_SECTOR_SIZE, bytes / ZXVDDK_SECTOR_SIZE,
                                                   out.data()));
        Close(disk);
        return out;
    }

    std::shared_ptr<VSphereSim::World> m_world;
    // Points into m_world, so it is valid no longer than the world is.
    VSphereSim::SimVM* m_vm = nullptr;
};

TEST_F(KitWorldFeedTest, WorldsAccountsLogInAndTheGuestsWritesReadBack) {
    const auto content = Pattern(64 * 1024, 21);
    GuestWrites(1 << 20, content);
    for (const char* server : {"vcenter.world", "esx1.world"}) {
        VixDiskLibConnection conn = Login(server, "w0rld-pw", nullptr);
        EXPECT_EQ(content, KitRead(conn, m_vm->disks[0].strFile, 1 << 20, content.size()));
    }
    Login("vcenter.world", "guess", nullptr, ZXVDDKSIM_E_HOST_AUTH);
    // The kit cannot open a raw device mapping.
    VixDiskLibHandle rdm;
    // The first login was to vcenter.world with the right password, so the refusal comes from the
    // disk and not from the connection.
    EXPECT_EQ(VixError(ZXVDDKSIM_E_NOT_SUPPORTED), Open(m_connections.front(), m_vm->disks[1].strFile,
                                                        ZXVDDK_FLAG_OPEN_READ_ONLY, &rdm));
}

TEST_F(KitWorldFeedTest, BackupThroughASnapshotReadsTheDiskAsItWasWhileTheGuestWrites) {
    const auto before = Pattern(256 * 1024, 1), after = Pattern(256 * 1024, 2);
    GuestWrites(0, before);
    std::string moref, error;
    ASSERT_TRUE(m_world->CreateSnapshot(*m_vm, "backup", "", false, false, true, moref, error)) << error;
    GuestWrites(0, after);
    const VSphereSim::SimSnapshot& snap = *VSphereSim::World::FindSnapshot(*m_vm, moref);
    ASSERT_EQ(2u, snap.vecDiskFiles.size());

    VixDiskLibConnection conn = Login("vcenter.world", "w0rld-pw", moref.c_str());
    EXPECT_EQ(moref, Kit().LastCall("VixDiskLib_ConnectEx")["snapshotRef"]);
    EXPECT_EQ(before, KitRead(conn, snap.vecDiskFiles[0], 0, before.size()));
    EXPECT_EQ(after, KitRead(conn, m_vm->disks[0].CurrentFile(), 0, after.size()));

    // Allocated blocks of the frozen disk cover what the guest had written.
    VixDiskLibHandle disk;
    ASSERT_EQ(ZXVDDK_OK, Open(conn, snap.vecDiskFiles[0], ZXVDDK_FLAG_OPEN_READ_ONLY, &disk));
    VixDiskLibBlockList* list = nullptr;
    // Asked in chunks of 2048 sectors, 1 MiB each. The guest's 256 KiB at offset 0 lie in the
    // first of the disk's four chunks, so one block of 2048 sectors at 0 comes back, not just the
    // 512 sectors written.
    ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_QueryAllocatedBlocks(disk, 0, kDisk / ZXVDDK_SECTOR_SIZE, 2048, &list));
    ASSERT_EQ(1u, list->numBlocks);
    EXPECT_EQ(0u, list->blocks[0].offset);
    EXPECT_EQ(2048u, list->blocks[0].length);
    Api().VixDiskLib_FreeBlockList(list);
}

// A kit kept fed follows the world's datastores: one mounted later (as an
// array snapshot's copy) opens through it, and is forgotten when it goes.
TEST_F(KitWorldFeedTest, AKitKeptFedOpensADatastoreMountedLaterAndForgetsItWhenItGoes) {
    const auto content = Pattern(64 * 1024, 5);
    GuestWrites(0, content);
    std::string error;
    ASSERT_TRUE(VSphereSim::KeepDiskKitFed(ZxVddkSim::KitLayout::DiskLibraryPath(s_home->Path(), kVersion), *m_world,
                                           error))
        << error;
    const std::string& file = m_vm->disks[0].strFile;
    // Swaps the datastore name and keeps the rest: "[datastore1] a/b.vmdk" would become "[copy1]
    // a/b.vmdk".
    const std::string onCopy = "[copy1]" + file.substr(file.find(']') + 1);
    VixDiskLibConnection conn = Login("vcenter.world", "w0rld-pw", nullptr);
    VixDiskLibHandle disk = nullptr;
    // The path must fail first; otherwise the later success would not prove that the mount was
    // noticed.
    EXPECT_NE(ZXVDDK_OK, Open(conn, onCopy, ZXVDDK_FLAG_OPEN_READ_ONLY, &disk));
    {
        // The lock covers the copying and the list change together, so no other thread that takes
        // it sees a datastore half made. It is recursive, so code called from here may take it
        // again.
        std::lock_guard<std::recursive_mutex> hold(m_world->Mutex());
        VSphereSim::SimDatastore copy = *m_world->FindDatastore("datastore1");
        copy.strName = "copy1";
        copy.strUuid = "6a7b0001-99887766-5544-0050569b0001";
        copy.strFolder = m_dir.Path() + "/copy1";
        std::filesystem::copy(m_world->FindDatastore("datastore1")->strFolder, copy.strFolder,
                              std::filesystem::copy_options::recursive);
        m_world->datastores.push_back(copy);
        // The list is changed directly, so the world has to be told, and only once the entry is
        // complete.
        m_world->DatastoresChanged();
    }
    // The original changes after the copy was made, so the old bytes can come only from the copy's
    // folder.
    GuestWrites(0, Pattern(64 * 1024, 6));
    EXPECT_EQ(content, KitRead(conn, onCopy, 0, content.size()));
    {
        std::lock_guard<std::recursive_mutex> hold(m_world->Mutex());
        m_world->datastores.pop_back();
        m_world->DatastoresChanged();
    }
    EXPECT_NE(ZXVDDK_OK, Open(conn, onCopy, ZXVDDK_FLAG_OPEN_READ_ONLY, &disk));
}

// The default world, as the demo and an agent reach it by name: a host that
// names the installed kit stand-in in its settings gets the world's
// datastores, servers and accounts into the kit when the world loads.
TEST(KitDefaultWorldFeed, TheDefaultWorldFeedsTheNamedKitWhenItLoads) {
    ZxTest::TempDir home;
    std::string error;
    ASSERT_TRUE(ZxVddkSim::KitLayout::Install(home.Path(), 701, ZxVddkSim::KitVariant::Full, true, &error)) << error;
    const std::string library = ZxVddkSim::KitLayout::DiskLibraryPath(home.Path(), 701);
    ZxVddkSim::VddkControlClient kit(library);
    ASSERT_TRUE(kit.IsLoaded()) << kit.LoadError();
    kit.Reset();
    ZXPlatformStore::ScopedOverrides settings;
    // Must be set before the world loads, because that is when the feed looks for the kit's name.
    // The override ends with the test's scope.
    settings.Set("vSphereSim", "sDiskKitLibrary", library);
    // Drops a default world an earlier test may have loaded, so that FindServer below loads it
    // anew and feeds this kit.
    VSphereSim::ForgetDefaultWorld();
    bool vcenter = false;
    std::shared_ptr<VSphereSim::World> world = VSphereSim::FindServer("vcenter.demo.local", vcenter);
    ASSERT_TRUE(world) << VSphereSim::DefaultWorldError();

    VSphereSim::SimVM* web = world->FindVM("web01", "", false, error);
    ASSERT_NE(nullptr, web) << error;
    const std::string path = web->disks[0].CurrentFile();
    std::vector<uint8_t> expected(4096), read(4096);
    ASSERT_TRUE(world->ReadDiskContent(path, 0, expected.data(), expected.size(), error)) << error;
    // Without this, two blank buffers would compare equal and the read below would prove nothing.
    EXPECT_NE(std::vector<uint8_t>(4096, 0), expected) << "the default world's running machine has guest data";

    std::string server = "vcenter.demo.local", user = world->accounts[0].strUser,
                password = world->accounts[0].strPassword, spec = "moref=vm-1";
    VixDiskLibConnectParams params{};
    params.vmxSpec = &spec[0];
    params.serverName = &server[0];
    params.credType = ZXVDDK_CRED_UID;
    params.creds.uid.userName = &user[0];
    params.creds.uid.password = &password[0];
#define ZXKIT(name) reinterpret_cast<name##_fn>(kit.Symbol(#name))
    const std::string libDir = ZxVddkSim::KitLayout::InstallFolder(home.Path(), 701);
    ASSERT_EQ(ZXVDDK_OK, ZXKIT(VixDiskLib_InitEx)(ZXVDDK_VERSION_MAJOR, ZXVDDK_VERSION_MINOR, &KitLog::Log,
                                                  &KitLog::Warn, &KitLog::Panic, libDir.c_str(), nullptr));
    VixDiskLibConnection conn = nullptr;
    ASSERT_EQ(ZXVDDK_OK, ZXKIT(VixDiskLib_ConnectEx)(&params, 1, nullptr, "nbd", &conn));
    VixDiskLibHandle disk = nullptr;
    ASSERT_EQ(ZXVDDK_OK, ZXKIT(VixDiskLib_Open)(conn, path.c_str(), ZXVDDK_FLAG_OPEN_READ_ONLY, &disk));
    EXPECT_EQ(ZXVDDK_OK, ZXKIT(VixDiskLib_Read)(disk, 0, 8, read.data()));
    EXPECT_EQ(expected, read);
    ZXKIT(VixDiskLib_Close)(disk);
    ZXKIT(VixDiskLib_Disconnect)(conn);
    ZXKIT(VixDiskLib_Exit)();
#undef ZXKIT
    // The loaded world was fed to a kit in this test's temporary folder, so later tests must load
    // their own.
    VSphereSim::ForgetDefaultWorld();
}

}  // namespace
}  // namespace ZxVddkTest
