// Two processes on the proxy mount and unmount the same backup-store export:
// the named mutex lets one at a time in, and the file server, shared by both,
// counts their references. Each side runs in a child of its own: a child
// forked after this process had opened the mutex would share its lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/pxfs/PxfsConfigClient.h"
#include "platform/thread/ZxNamedMutex.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"

using ZxTest::ChildProcess;

namespace {
const unsigned long long kKey = 0x5eed5eedULL;
const char* const kNode = "node1.pxfs.test";
const char* const kHost = "esx1";

// True when the process waits for a lock of the file (by inode) in
// /proc/locks; false once it has ended without waiting.
bool WaitsForLock(pid_t pid, ino_t inode) {
    const std::string suffix = ":" + std::to_string(inode);
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (;;) {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            std::istringstream in(line);
            std::string number, arrow, kind, advisory, mode, owner, device;
            in >> number >> arrow >> kind >> advisory >> mode >> owner >> device;
            if (arrow == "->" && kind == "FLOCK" && owner == std::to_string(pid) && device.size() > suffix.size() &&
                device.compare(device.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        }
        std::ifstream state(stat);
        std::string text((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z') return false;
        std::this_thread::yield();
    }
}

}  // namespace

class PxfsMountMutexTest : public VMWareInfoOpsTest {
protected:
    PxfsMountMutexTest() {
        server = std::make_shared<Pxfs::PxfsServer>(kNode, kKey, exports.Path());
        server->ShareStateInFile(state.File("pxfs-server"));
        Pxfs::PxfsConfigClient::InstallServer(kNode, server);
        std::string serverPart = "ma01";
        PxfsCtx ctx = Ctx();
        EXPECT_TRUE(obj->GeneratePxfsDatastoreName(ctx, serverPart, datastore, exportName));
        exportName = "/" + exportName;
        // The hosts reach the export; an earlier job left its datastore
        // mounted, so every process finds it and only the last unmount
        // removes it.
        VSphereSim::World::SimNfsExport share;
        share.servers = {kNode};
        share.strPath = exportName;
        share.strFolder = exports.Path() + exportName;
        EXPECT_EQ(0, mkdir(share.strFolder.c_str(), 0755));
        world->AddNfsExport(share);
        EXPECT_NE(0, obj->GetBridge()->CreateNASDatastore(kHost, datastore, kNode, exportName, false));
    }
    ~PxfsMountMutexTest() override { Pxfs::PxfsConfigClient::InstallServer(kNode, nullptr); }

    PxfsCtx Ctx() {
        PxfsCtx c;
        c.m_nExportId = 11;
        c.m_nExportTime = 22;
        c.m_strHostName = kHost;
        c.m_strServerName = std::string(kNode) + "*ma01";
        c.m_nAppID = 7654321;
        c.m_nServerKey = kKey;
        return c;
    }
    // The context as a mount leaves it.
    PxfsCtx Mounted() {
        PxfsCtx c = Ctx();
        c.m_strDatastoreName = datastore;
        c.m_strShareName = exportName;
        c.m_strAccessPath = "/pxfs/11/22";
        return c;
    }
    bool MountedOnHost() {
        VSphereSim::SimDatastore* ds = world->FindDatastore(datastore);
        return ds && std::find(ds->hosts.begin(), ds->hosts.end(), kHost) != ds->hosts.end();
    }
    int References() {
        Pxfs::PxfsServer::Export e;
        return server->FindExport(exportName, e) ? e.nReferences : 0;
    }
    // A side that stops inside its operation, holding the mutex, until the
    // parent lets it go: the bridge call it makes first under the mutex
    // sleeps, and the sleep waits for the parent.
    std::function<int(ChildProcess::Link&)> Holding(std::function<int()> operation) {
        return [this, operation](ChildProcess::Link& link) {
            bool paused = false;
            ZxEnv::SetSleep([&link, &paused](unsigned long) {
                if (paused) return;
                paused = true;
                link.Report('I');
                link.WaitForParent();
            });
            world->DelayCall("GetHostKernelIPList", 1);
            return operation();
        };
    }
    // A side that announces itself and then runs its operation at once.
    std::function<int(ChildProcess::Link&)> Contending(std::function<int()> operation) {
        return [operation](ChildProcess::Link& link) {
            link.Report('S');
            return operation();
        };
    }
    // The holder is inside; the contender must wait for the mutex and get
    // in only after the holder has finished.
    void ExpectExclusion(ChildProcess& holder, const std::function<int()>& contend, int referencesWhileHeld) {
        ASSERT_EQ('I', holder.WaitReport());
        struct stat lockFile {};
        ASSERT_EQ(0, stat((ZXPI_Base().getVandorTempDirectory() + "/ZxNamedMutex/" +
                           ZxNamedMutex::LockFileName("PxfsDatastoreMount"))
                              .c_str(),
                          &lockFile));
        ChildProcess contender(Contending(contend));
        ASSERT_EQ('S', contender.WaitReport());
        EXPECT_TRUE(WaitsForLock(contender.Pid(), lockFile.st_ino)) << "the other process did not wait";
        EXPECT_EQ(referencesWhileHeld, References());
        EXPECT_EQ(0, holder.Finish());
        EXPECT_EQ(0, contender.Finish());
    }

    ZxTest::TempDir exports, state;
    std::shared_ptr<Pxfs::PxfsServer> server;
    std::string datastore, exportName;
};

TEST_F(PxfsMountMutexTest, ProcessesTakeTurnsAndShareTheReferences) {
    // Mount against mount: the second process's mount adds its reference to
    // the export the first one made.
    ChildProcess first(Holding([this] {
        PxfsCtx ctx = Ctx();
        return obj->MountPxFSDatastore(ctx) && ctx.m_strDatastoreName == datastore ? 0 : 1;
    }));
    ExpectExclusion(first, [this] {
        PxfsCtx ctx = Ctx();
        if (!obj->MountPxFSDatastore(ctx)) return 1;
        return References() == 2 ? 0 : 3;
    }, 0);
    Pxfs::PxfsServer::Export mounted;
    ASSERT_TRUE(server->FindExport(exportName, mounted));
    EXPECT_EQ(2, mounted.nReferences);

    // Unmount against unmount: the first leaves the datastore to the other
    // user; the last one removes it and withdraws the export.
    ChildProcess leaving(Holding([this] {
        PxfsCtx ctx = Mounted();
        if (!obj->UnmountPxFSDatastore(ctx)) return 1;
        return MountedOnHost() ? 0 : 2;
    }));
    ExpectExclusion(leaving, [this] {
        PxfsCtx ctx = Mounted();
        if (!obj->UnmountPxFSDatastore(ctx)) return 1;
        if (MountedOnHost()) return 2;
        return server->ExportCount() == 0 ? 0 : 3;
    }, 2);
    EXPECT_EQ(0u, server->ExportCount());
}
