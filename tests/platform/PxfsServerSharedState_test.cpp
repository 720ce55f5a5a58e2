// The file server shared by forked processes: what one process exports and
// references, the other sees and releases.
#include <gtest/gtest.h>

#include "platform/pxfs/PxfsConfigClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {
const unsigned long long kKey = 0x5eed5eedULL;
}  // namespace

TEST(PxfsServerSharedState, ForkedProcessesShareExportsAndReferences) {
    ZxTest::TempDir dir, state;
    auto server = std::make_shared<Pxfs::PxfsServer>("node2.test", kKey, dir.Path());
    server->ShareStateInFile(state.File("server"));
    Pxfs::PxfsConfigClient::InstallServer("node2.test", server);
    Pxfs::PxfsConfigClient client("node2.test", kKey, nullptr, 0);

    // Another process starts the server and exports twice.
    ZxTest::ChildProcess other([&](ZxTest::ChildProcess::Link&) {
        if (client.StartPxfsServer().IsError()) return 1;
        for (int i = 0; i < 2; ++i) {
            unsigned int handle = 0;
            std::string name = "9_esx1", path;
            if (client.CreatePxfsVMWareExport(9, 4, 0, "10.0.0.1", "node2", kKey, handle, name, path).IsError())
                return 2;
        }
        return 0;
    });
    ASSERT_EQ(0, other.Finish());
    EXPECT_TRUE(server->Started());
    Pxfs::PxfsServer::Export e;
    ASSERT_TRUE(server->FindExport("9_esx1", e));
    EXPECT_EQ(2, e.nReferences);

    // This process adds a reference to the same export and drops all three;
    // only the last drop reports the last reference.
    unsigned int handle = 0;
    std::string name = "9_esx1", path;
    ASSERT_FALSE(client.CreatePxfsVMWareExport(9, 4, 0, "10.0.0.1", "node2", kKey, handle, name, path).IsError());
    EXPECT_EQ(e.nHandle, handle);
    for (int i = 0; i < 3; ++i) {
        bool last = false;
        ASSERT_FALSE(client.PreparePxfsVMWareExportForDelete(9, 4, 0, "", name, path, handle, last).IsError());
        EXPECT_EQ(i == 2, last);
    }
    ASSERT_FALSE(client.DeletePxfsVMWareExport(9, 4, 0, "", name, path, handle).IsError());
    EXPECT_EQ(0u, server->ExportCount());
    // A new export after that takes a new handle, counted across processes.
    name.clear();
    ASSERT_FALSE(client.CreatePxfsVMWareExport(9, 5, 0, "10.0.0.1", "node2", kKey, handle, name, path).IsError());
    EXPECT_NE(e.nHandle, handle);
    Pxfs::PxfsConfigClient::InstallServer("node2.test", nullptr);
}
