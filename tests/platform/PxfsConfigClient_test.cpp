// The backup store's file-server client and its small in-process server:
// exports shared by reference count, the key check, the listener, and
// storage-node names.
#include <gtest/gtest.h>

#include "platform/net/DemangleHostName.h"
#include "platform/pxfs/PxfsConfigClient.h"
#include "tests/support/TempDir.h"

namespace {
const unsigned long long kKey = 0x5eed5eedULL;

// Registers an in-process server under node1.test for the length of a test. Clients find it by
// that name, so it must be in place before they start; the destructor takes the name out again by
// installing null.
struct InstalledServer {
    ZxTest::TempDir dir;
    std::shared_ptr<Pxfs::PxfsServer> server = std::make_shared<Pxfs::PxfsServer>("node1.test", kKey, dir.Path());
    InstalledServer() { Pxfs::PxfsConfigClient::InstallServer("node1.test", server); }
    ~InstalledServer() { Pxfs::PxfsConfigClient::InstallServer("node1.test", nullptr); }
};
}  // namespace

TEST(PxfsConfigClient, ExportsAreSharedUntilTheLastReferenceGoes) {
    InstalledServer s;
    std::vector<std::pair<std::string, bool>> events;
    s.server->SetExportListener(
        [&](const Pxfs::PxfsServer::Export& e, bool present) { events.push_back({e.strName, present}); });
    // The client name joins a host and a node name with a star; the server registered under the
    // host part is the one that answers.
    Pxfs::PxfsConfigClient client("node1.test*node1", kKey, nullptr, 0);
    unsigned int handle = 0, handle2 = 0;
    std::string name = "7_esx1", path, name2 = "7_esx1", path2;
    // Not started: refused.
    EXPECT_TRUE(client.CreatePxfsVMWareExport(7, 3, 0, "10.0.0.1", "node1", kKey, handle, name, path).IsError());
    ASSERT_FALSE(client.StartPxfsServer().IsError());
    ASSERT_FALSE(client.CreatePxfsVMWareExport(7, 3, 0, "10.0.0.1", "node1", kKey, handle, name, path).IsError());
    // The name is an output as well: it comes back with a slash in front.
    EXPECT_EQ("/7_esx1", name);
    EXPECT_FALSE(path.empty());
    ASSERT_FALSE(client.CreatePxfsVMWareExport(7, 3, 0, "10.0.0.1", "node1", kKey, handle2, name2, path2).IsError());
    // A second create of the same export only adds a reference: the handle is the same and the
    // listener is not called again.
    EXPECT_EQ(handle, handle2);
    EXPECT_EQ((std::vector<std::pair<std::string, bool>>{{"/7_esx1", true}}), events);

    bool last = true;
    // Prepare changes no count; it tells whether the delete that follows will drop the last
    // reference. With two references it says no, and after one delete it says yes.
    ASSERT_FALSE(client.PreparePxfsVMWareExportForDelete(7, 3, 0, "", "7_esx1", path, handle, last).IsError());
    EXPECT_FALSE(last);
    ASSERT_FALSE(client.DeletePxfsVMWareExport(7, 3, 0, "", "7_esx1", path, handle).IsError());
    EXPECT_EQ(1u, s.server->ExportCount());
    // The name is accepted with or without the slash.
    ASSERT_FALSE(client.PreparePxfsVMWareExportForDelete(7, 3, 0, "", "/7_esx1", path, handle, last).IsError());
    EXPECT_TRUE(last);
    ASSERT_FALSE(client.DeletePxfsVMWareExport(7, 3, 0, "", "7_esx1", path, handle).IsError());
    EXPECT_EQ(0u, s.server->ExportCount());
    EXPECT_EQ(2u, events.size());
    // The second event carries false: the export is gone.
    EXPECT_FALSE(events.back().second);
    CWqError gone = client.PreparePxfsVMWareExportForDelete(7, 3, 0, "", "7_esx1", path, handle, last);
    EXPECT_TRUE(gone.IsError());
    // The low 16 bits of the error code carry the server's own number.
    EXPECT_EQ(Pxfs::kPxfsErrorUnknownExport, static_cast<int>(gone.GetErrorCode() & 0xFFFF));
}

TEST(PxfsConfigClient, WrongKeyOrNoServerIsRefusedWithoutShowingTheKey) {
    InstalledServer s;
    Pxfs::PxfsConfigClient wrong("node1.test", 99, nullptr, 0);
    // Starting does not check the key; the refusal comes with the create request.
    ASSERT_FALSE(wrong.StartPxfsServer().IsError());
    unsigned int handle = 0;
    std::string name, path;
    CWqError refused = wrong.CreatePxfsVMWareExport(1, 1, 0, "", "node1", 99, handle, name, path);
    EXPECT_TRUE(refused.IsError());
    EXPECT_EQ(std::string::npos, refused.AsString().find("99"));
    EXPECT_EQ(0u, s.server->ExportCount());

    Pxfs::PxfsConfigClient nobody("node2.test", kKey, nullptr, 0);
    EXPECT_TRUE(nobody.StartPxfsServer().IsError());
    std::vector<std::string> addresses;
    // An unknown node gives a non-zero result, a known one 0 and the addresses set on its server.
    EXPECT_NE(0, vsSim::GetRemoteIpList("node2.test", addresses));
    s.server->SetAddresses({"10.9.0.1", "10.9.0.2"});
    EXPECT_EQ(0, vsSim::GetRemoteIpList("node1.test", addresses));
    EXPECT_EQ((std::vector<std::string>{"10.9.0.1", "10.9.0.2"}), addresses);
}

TEST(PxfsConfigClient, PrefetchAndLinkAnswerTheServersCode) {
    InstalledServer s;
    Pxfs::PxfsConfigClient client("node1.test*node1", kKey, nullptr, 0);
    ASSERT_FALSE(client.StartPxfsServer().IsError());
    unsigned int handle = 0;
    std::string name = "7_esx1", path;
    ASSERT_FALSE(client.CreatePxfsVMWareExport(7, 3, 0, "10.0.0.1", "node1", kKey, handle, name, path).IsError());
    // Later requests carry no key of their own.
    Pxfs::PxfsConfigClient keyless("node1.test*node1", 0, nullptr, 0);
    EXPECT_EQ(0, keyless.PrefetchPxfsVMWareExport(handle, name, path, "guid-1", true));
    EXPECT_EQ(0, keyless.CreateLink(name, path, "guid-1", "vm one"));
    EXPECT_EQ(Pxfs::kPxfsErrorUnknownExport, keyless.PrefetchPxfsVMWareExport(handle + 1, name, path, "guid-1", false));
    EXPECT_EQ(Pxfs::kPxfsErrorUnknownExport, keyless.CreateLink("/other", path, "guid-1", "vm one"));
    // The planned failure hits the next prefetch, though its arguments are valid.
    s.server->FailRequest("prefetch", 33, "cache full");
    EXPECT_EQ(33, keyless.PrefetchPxfsVMWareExport(handle, name, path, "guid-1", false));
    std::vector<Pxfs::PxfsServer::Request> seen;
    for (const auto& r : s.server->Requests())
        if (r.strOperation == "prefetch" || r.strOperation == "link") seen.push_back(r);
    // Three prefetches and two links: refused requests are recorded as well.
    ASSERT_EQ(5u, seen.size());
    EXPECT_EQ("guid-1", seen[0].strTarget);
    EXPECT_TRUE(seen[0].bDataFlag);
    // The link request records its last two arguments as one text, joined by an equals sign.
    EXPECT_EQ("guid-1=vm one", seen[1].strTarget);
    // Without a server nothing succeeds.
    Pxfs::PxfsConfigClient nobody("node9.test", 0, nullptr, 0);
    EXPECT_NE(0, nobody.PrefetchPxfsVMWareExport(handle, name, path, "guid-1", false));
    EXPECT_NE(0, nobody.CreateLink(name, path, "guid-1", "vm one"));
}

TEST(DemangleHostName, SplitsHostAndNodeName) {
    struct Case {
        const char* name;
        const char* host;
        const char* second;
        // Counts the parts found: 2 with a star, 1 without, where the whole name serves as both
        // host and node name, and 0 for an empty name.
        int parts;
    } cases[] = {
        {"ma01.corp*ma01", "ma01.corp", "ma01", 2},
        {"10.1.1.5*storagenode7", "10.1.1.5", "storagenode7", 2},
        {"node1.corp", "node1.corp", "node1.corp", 1},
        {"", "", "", 0},
    };
    for (const Case& c : cases) {
        std::string host, second;
        // Starting at -1 shows that the call writes both numbers, even for an empty name.
        int parts = -1, flags = -1;
        DemangleHostName(c.name, host, second, parts, flags);
        EXPECT_EQ(c.host, host) << c.name;
        EXPECT_EQ(c.second, second) << c.name;
        EXPECT_EQ(c.parts, parts) << c.name;
        EXPECT_EQ(0, flags) << c.name;
    }
}
