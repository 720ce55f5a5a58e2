// The stand-in fed from a simulated world: its accounts log in, its
// datastores' disks open by datastore path.
#include "platform/vddk/client/KitWorldFeed.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/platform/vddk/KitTestFixture.h"

namespace ZxVddkTest {
namespace {

using KitWorldFeedTest = KitTest;

TEST_F(KitWorldFeedTest, WorldsDatastoresAndAccountsReachTheKit) {
    Kit().Reset();
    VSphereSim::WorldBuilder builder("vcenter.world");
    builder.Account("operator", "w0rld-pw");
    builder.Host("esx1.world");
    builder.Datastore("datastore1");
    auto world = builder.Build(m_dir.Path() + "/world");
    std::string error;
    ASSERT_TRUE(ZxVddkSim::FeedFromWorld(Kit(), *world, &error)) << error;

    std::string folder;
    ASSERT_TRUE(world->LocalPath("[datastore1] vmA", folder, error)) << error;
    const auto content = Pattern(4096, 21);
    ZxVDisk::CreateOptions options;
    options.ullCapacityBytes = 1024 * 1024;
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(ZxVDisk::CreateDisk(folder + "/vmA.vmdk", options).ok());
    WriteDisk(folder + "/vmA.vmdk", 0, content);

    for (const char* server : {"vcenter.world", "esx1.world"}) {
        Params params;
        params.server = server;
        params.user = "operator";
        params.password = "w0rld-pw";
        VixDiskLibConnection conn = nullptr;
        ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_ConnectEx(params.Get(), 1, nullptr, "nbd", &conn)) << server;
        m_connections.push_back(conn);
        VixDiskLibHandle disk;
        ASSERT_EQ(ZXVDDK_OK, Open(conn, "[datastore1] vmA/vmA.vmdk", ZXVDDK_FLAG_OPEN_READ_ONLY, &disk));
        std::vector<uint8_t> buffer(content.size());
        ASSERT_EQ(ZXVDDK_OK, Api().VixDiskLib_Read(disk, 0, content.size() / ZXVDDK_SECTOR_SIZE, buffer.data()));
        EXPECT_EQ(content, buffer);
    }
    Params wrong;
    wrong.server = "vcenter.world";
    wrong.user = "operator";
    wrong.password = "guess";
    VixDiskLibConnection conn = nullptr;
    EXPECT_EQ(VixError(ZXVDDKSIM_E_HOST_AUTH), Api().VixDiskLib_ConnectEx(wrong.Get(), 1, nullptr, nullptr, &conn));
}

}  // namespace
}  // namespace ZxVddkTest
