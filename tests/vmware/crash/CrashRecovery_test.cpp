// Jobs killed with SIGKILL against a simulated vCenter kept in a folder, as
// a real one outlives a dead agent: each step runs in a process of its own
// that opens the world as the last one left it (setting [vSphereSim]
// sWorldFolder). A process stops at its kill point and tells the parent
// through a pipe, and the parent kills it there; a fresh process then cleans
// up with what the agent kept of the dead job, and another runs the job
// again. After each process the world's records name no file that is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/ZxEnv.h"
#include "platform/pxfs/PxfsConfigClient.h"
#include "platform/vddk/client/KitLayout.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "platform/vsphere/VSphereWorldStore.h"
#include "tests/disk/DiskInfoTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PxfsWorldExports.h"
#include "tests/vmware/MountVCB4TestSupport.h"
#include "tests/vmware/crash/CrashJob.h"
#include "tests/vmware/restore/RestoreTestWorld.h"
#include "vmware/LiveMountCtxRoles.h"
#include "vmware/MountCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {

using VMInfoStructs::SDisk;
using ZxTest::ChildProcess;

const char kServer[] = "vc.crash.test";
const char kUser[] = "backup";
const char kPassword[] = "Cr4sh-Pa55word!";
const unsigned kKitVersion = 602;
const unsigned kChunkSectors = 128;  // 64 KiB per transfer
const DiskType_t kSlotDisk = static_cast<DiskType_t>(18);
const unsigned long long kDiskSizes[] = {4ULL << 20, 8ULL << 20};
// The backup store's file server, whose exports the hosts mount.
const char kNode[] = "node1.pxfs.crash";
const unsigned long long kKey = 0x5eedc0deULL;

// One process of the agent: the library's object connected to the kept
// world, the kit stand-in it reads and writes through, and the world as this
// process sees it.
struct Agent {
    CVMWareInfo* obj;
    IVMInfo* api;
    ZxVddkSim::VddkControlClient* kit;
    std::shared_ptr<VSphereSim::World> world;
    ChildProcess::Link* link;
    Pxfs::PxfsServer* pxfs = nullptr;
    // The kill point: the parent kills the process here.
    [[noreturn]] void Stop() {
        link->Report('K');
        link->WaitForParent();
        _exit(3);
    }
    // Stops inside the next read or write of a disk, once the kit holds it.
    void StopInside(const char* call) {
        kit->BlockCall(call);
        ZxVddkSim::VddkControlClient* k = kit;
        ChildProcess::Link* l = link;
        std::string name = call;
        std::thread([k, l, name] { l->Report(k->WaitBlocked(name) ? 'K' : 'F'); }).detach();
    }
    VSphereSim::SimVM* Find(const std::string& name) { return ZxTest::FindSimVM(*world, name); }
};

class CrashRecoveryTest : public ZxTest::KitSandbox {
protected:
    void SetUp() override {
        KitSandbox::SetUp();
        std::string error;
        ASSERT_TRUE(ZxVddkSim::KitLayout::Install(BaseHome(), kKitVersion, ZxVddkSim::KitVariant::Full, true, &error))
            << error;
        VSphereSim::WorldBuilder b(kServer);
        ZxTest::AddRestoreSite(b, kUser, kPassword);
        VSphereSim::SimVM& vm = b.VM("app", "esx1", "ds1");
        vm.nPowerState = VSphereSim::POWER_ON;
        vm.bToolsRunning = true;
        for (auto size : kDiskSizes) b.Disk(vm, static_cast<long long>(size));
        auto world = b.Build(Folder());
        const std::string first = "first disk, first block", second = "second disk, far out";
        ASSERT_TRUE(world->WriteGuestDisk(world->vms[0], 0, 0, first.data(), first.size(), error)) << error;
        ASSERT_TRUE(world->WriteGuestDisk(world->vms[0], 1, 3 << 20, second.data(), second.size(), error)) << error;
        world->FindHost("esx1")->kernelIps = {"10.0.0.1"};
        ASSERT_TRUE(VSphereSim::KeepWorld(*world, error)) << error;
        mkdir(m_dir.File("exports").c_str(), 0700);
        world.reset();  // lets go of the folder for the agent's processes
        WriteSettings("[vSphereSim]\nsWorldFolder=" + Folder() + "\nsDiskKitLibrary=" + KitLibrary() + "\n");
    }

    std::string Folder() const { return m_dir.File("world"); }
    std::string KitLibrary() const { return ZxVddkSim::KitLayout::DiskLibraryPath(BaseHome(), kKitVersion); }

    // Runs body in a new process of the agent; killed: the body reaches its
    // kill point and the process dies there, else it ends by itself.
    void Process(const std::function<void(Agent&)>& body, bool killed = false) {
        ChildProcess child(AgentProcess(body));
        const char report = child.WaitReport();
        if (killed) {
            ASSERT_EQ('K', report) << "the process did not reach its kill point";
            ASSERT_EQ(0, kill(child.Pid(), SIGKILL));
            EXPECT_EQ(-1, child.Finish());
        } else {
            EXPECT_EQ('D', report);
            EXPECT_EQ(0, child.Finish());
        }
    }
    // The body of a process of the agent: it connects and runs body, and
    // reports 'D' at its end ('F' after a failure).
    std::function<int(ChildProcess::Link&)> AgentProcess(const std::function<void(Agent&)>& body) {
        return [this, body](ChildProcess::Link& link) {
            ZxEnv::SetSleep([](unsigned long) {});
            VSphereSim::ForgetDefaultWorld();
            {
                ZxVddkSim::VddkControlClient kit(KitLibrary());
                CVMWareInfo obj(static_cast<VirtualServerInstanceType>(101));
                Agent agent{&obj, &obj, &kit, nullptr, &link, nullptr};
                bool vcenter = false;
                if (obj.Connect(kServer, kUser, kPassword) == 0) {
                    ADD_FAILURE() << obj.GetLastVMErrorDetails();
                } else {
                    agent.world = VSphereSim::FindServer(kServer, vcenter);
                    // The file server's exports live in a state file all
                    // the agent's processes share; each tells its world.
                    auto server = std::make_shared<Pxfs::PxfsServer>(kNode, kKey, m_dir.File("exports"));
                    server->SetAddresses({"192.0.2.10"});
                    server->ShareStateInFile(m_dir.File("pxfs-state"));
                    VSphereSim::World* world = agent.world.get();
                    server->SetExportListener([world](const Pxfs::PxfsServer::Export& e, bool present) {
                        ZxTest::ShowExportInWorld(*world, kNode, e, present);
                    });
                    Pxfs::PxfsConfigClient::InstallServer(kNode, server);
                    agent.pxfs = server.get();
                    body(agent);
                    Pxfs::PxfsConfigClient::InstallServer(kNode, nullptr);
                }
            }
            VSphereSim::ForgetDefaultWorld();
            link.Report(::testing::Test::HasFailure() ? 'F' : 'D');
            return ::testing::Test::HasFailure() ? 1 : 0;
        };
    }

    // The world as the next process finds it, which names no missing file.
    void Inspect(const std::function<void(VSphereSim::World&)>& look) {
        std::string error;
        auto world = VSphereSim::OpenKeptWorld(Folder(), "", error);
        ASSERT_TRUE(world) << error;
        EXPECT_EQ(std::vector<std::string>(), VSphereSim::MissingRecordedFiles(*world));
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        look(*world);
    }

    static std::string DiskBytes(VSphereSim::World& world, const VSphereSim::SimVM& vm, size_t disk) {
        std::string out(static_cast<size_t>(vm.disks[disk].llCapacity), '\0');
        std::string error;
        EXPECT_TRUE(world.ReadDiskContent(vm.disks[disk].CurrentFile(), 0, &out[0], out.size(), error)) << error;
        return out;
    }

    // A backup through the library into the folder: each disk's image, the
    // disks' records and the machine's files. The mount's clean-up text is
    // kept first, as the agent keeps it before it reads. stopAt: kill the
    // process inside the read of that disk, half way.
    void Backup(Agent& a, const std::string& name, int stopAt = -1) {
        const std::string dir = m_dir.File(name);
        mkdir(dir.c_str(), 0700);
        MountCtx mount = ZxTest::StreamingMountCtx(*a.world, "app", dir + "/mount");
        MountRoles::UseCBT(mount) = true;
        ASSERT_EQ(1, a.api->MountVM(mount)) << a.api->GetLastVMErrorDetails();
        m_dir.Write(name + "/cleanup", mount.m_strCleanupString);
        std::vector<VMInfoStructs::SMountInfoFull> report;
        ASSERT_EQ(1, a.api->GetFullMountInfo(mount, report)) << a.api->GetLastVMErrorDetails();
        std::vector<SDisk> disks;
        mkdir((dir + "/files").c_str(), 0700);
        for (const auto& record : report)
            for (const auto& d : record.vecDisks) {
                if (record.nFileBacked == 0) {
                    m_dir.Write(name + "/files/" + d.strIndexName, ZxTest::TempDir::Read(d.strFileName));
                    continue;
                }
                VmdkHandle handle{};
                ASSERT_EQ(1, a.api->OpenVmdk(mount.m_strVMName, mount.m_strVMGuid, d.strFileName, handle))
                    << a.api->GetLastVMErrorDetails();
                UINT64 sectors = 0;
                ASSERT_EQ(1, a.api->GetVmdkCapacity(handle, sectors));
                std::string image(static_cast<size_t>(sectors * 512), '\0');
                for (UINT64 s = 0; s < sectors; s += kChunkSectors) {
                    if (stopAt == static_cast<int>(disks.size()) && s == sectors / 2) a.StopInside("VixDiskLib_Read");
                    ASSERT_EQ(1, a.api->ReadVmdk(handle, s, kChunkSectors,
                                                 reinterpret_cast<unsigned char*>(&image[s * 512])));
                }
                a.api->CloseVmdk(handle);
                m_dir.Write(name + "/disk" + std::to_string(disks.size()), image);
                disks.push_back(d);
            }
        ZxTest::SaveDisks(disks, dir + "/disks.json");
        ASSERT_EQ(1, a.api->SetBackupCompletion(mount));
        ASSERT_EQ(1, a.api->UnmountVM(mount)) << a.api->GetLastVMErrorDetails();
        ASSERT_EQ(2u, disks.size());
    }
    std::string Image(const std::string& backup, size_t disk) {
        return ZxTest::TempDir::Read(m_dir.File(backup + "/disk" + std::to_string(disk)));
    }
    // The backup's images equal the machine's disks now.
    void ExpectImagesOfApp(const std::string& backup) {
        Inspect([&](VSphereSim::World& world) {
            const VSphereSim::SimVM* app = ZxTest::FindSimVM(world, "app");
            ASSERT_NE(nullptr, app);
            for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(Image(backup, i) == DiskBytes(world, *app, i)) << "disk " << i;
        });
    }

    // A full-VM restore of the backup as a new machine: the machine's files
    // laid into a staging folder, the configuration file and the disks.
    RestoreCtx FullRestore(const std::string& backup, const std::string& vmName, const std::string& stagingName) {
        const std::string staging = m_dir.File(stagingName);
        EXPECT_EQ(0, mkdir(staging.c_str(), 0700));
        std::error_code ec;
        for (const auto& f : std::filesystem::directory_iterator(m_dir.File(backup + "/files"), ec))
            m_dir.Write(stagingName + "/" + f.path().filename().string(), ZxTest::TempDir::Read(f.path()));
        RestoreCtx ctx = ZxTest::FullRestoreCtx(vmName);
        ctx.m_strStagingFolder = staging;
        ctx.m_strConfigFolder = staging;
        ctx.m_nTransportMode = VCB_TRANSPORT_NBD;
        ctx.m_vecDisks.push_back(ZxTest::RestoreConfigEntry("app.vmx"));
        for (const auto& d : ZxTest::LoadDisks(m_dir.File(backup + "/disks.json"))) ctx.m_vecDisks.push_back(d);
        return ctx;
    }

    // Writes the restored disks from the backup's images, whole or the
    // ranges of their changed-extent files; stopAt: kill the process inside
    // the write of that disk, half way.
    void WriteDisks(Agent& a, const RestoreCtx& ctx, const std::string& vmName, const std::string& vmGuid,
                    const std::string& backup, const std::string& extentFolder = std::string(), int stopAt = -1) {
        size_t i = 0;
        for (const auto& d : ctx.m_vecDisks) {
            if (d.eDiskType != kSlotDisk) continue;
            const std::string image = Image(backup, i);
            VmdkHandle handle{};
            ASSERT_EQ(1, a.api->CreateVmdk(vmName, vmGuid, d.strBackupFileName, handle,
                                           static_cast<long long>(d.llMaxSize)))
                << a.api->GetLastVMErrorDetails();
            std::vector<std::pair<int64_t, int64_t>> ranges;
            if (extentFolder.empty())
                ranges.emplace_back(0, static_cast<int64_t>(image.size() / 512));
            else
                ranges = ZxTest::ReadChangedExtents(extentFolder + "/" + sourceGuid + "_" + d.strIndexName + ".cbt");
            int64_t total = 0, done = 0;
            for (const auto& r : ranges) total += r.second - r.first;
            for (const auto& r : ranges)
                for (int64_t s = r.first; s < r.second; s += kChunkSectors) {
                    if (stopAt == static_cast<int>(i) && done >= total / 2) a.StopInside("VixDiskLib_Write");
                    const unsigned count = static_cast<unsigned>(std::min<int64_t>(kChunkSectors, r.second - s));
                    std::string block = image.substr(static_cast<size_t>(s) * 512, count * 512);
                    ASSERT_EQ(1, a.api->WriteVmdk(handle, static_cast<UINT64>(s), count,
                                                  reinterpret_cast<unsigned char*>(&block[0])))
                        << a.api->GetLastVMErrorDetails();
                    done += count;
                }
            a.api->CloseVmdk(handle);
            ++i;
        }
    }

    std::string Job(const std::string& name) const { return m_dir.File(name + ".job"); }

    std::string sourceGuid;
};

TEST_F(CrashRecoveryTest, ABackupKilledInsideAReadIsCleanedUpAndTheNextBacksUpExactly) {
    Process([&](Agent& a) { Backup(a, "dead", 1); }, true);
    Inspect([&](VSphereSim::World& world) {
        ASSERT_NE(nullptr, ZxTest::FindSimVM(world, "app"));
        EXPECT_EQ(1u, ZxTest::FindSimVM(world, "app")->snapshots.size()) << "the dead job's snapshot is kept";
    });
    const std::string cleanup = ZxTest::TempDir::Read(m_dir.File("dead/cleanup"));
    ASSERT_FALSE(cleanup.empty());
    Process([&](Agent& a) {
        MountCtx ctx = ZxTest::StreamingMountCtx(*a.world, "app", m_dir.File("dead/mount"));
        ctx.m_strCleanupString = cleanup;
        EXPECT_EQ(1, a.api->CleanupVM(ctx)) << a.api->GetLastVMErrorDetails();
    });
    Inspect([&](VSphereSim::World& world) { EXPECT_TRUE(ZxTest::FindSimVM(world, "app")->snapshots.empty()); });
    Process([&](Agent& a) { Backup(a, "next"); });
    Inspect([&](VSphereSim::World& world) { EXPECT_TRUE(ZxTest::FindSimVM(world, "app")->snapshots.empty()); });
    ExpectImagesOfApp("next");
}

// One process at a time serves the world: a second agent process cannot
// connect while the first lives and is told why; once the first is killed
// the next connects.
TEST_F(CrashRecoveryTest, ASecondProcessIsRefusedUntilTheFirstIsGone) {
    ChildProcess first(AgentProcess([](Agent& a) { a.Stop(); }));
    ASSERT_EQ('K', first.WaitReport());
    ChildProcess second([&](ChildProcess::Link& link) {
        VSphereSim::ForgetDefaultWorld();
        int code = 0;
        {
            CVMWareInfo obj(static_cast<VirtualServerInstanceType>(101));
            if (obj.Connect(kServer, kUser, kPassword) != 0) code = 1;
            if (obj.GetLastVMErrorDetails().find(VSphereSim::WorldInUseText(Folder())) == std::string::npos) code = 2;
        }
        VSphereSim::ForgetDefaultWorld();
        link.Report('D');
        return code;
    });
    EXPECT_EQ('D', second.WaitReport());
    EXPECT_EQ(0, second.Finish()) << "1: it connected, 2: the refusal does not say why";
    ASSERT_EQ(0, kill(first.Pid(), SIGKILL));
    EXPECT_EQ(-1, first.Finish());
    Process([](Agent& a) { EXPECT_NE(nullptr, a.Find("app")); });
}

TEST_F(CrashRecoveryTest, AFullRestoreKilledAtEachPointIsCleanedUpAndARestoreAfterIsExact) {
    Process([&](Agent& a) { Backup(a, "backup"); });
    ExpectImagesOfApp("backup");
    // Where the restore dies: after its initialisation returned, half way
    // through writing its second disk, after the phase before the restore.
    struct Row {
        const char* vmName;
        bool afterInit, insideWrite, afterPre;
    };
    const Row rows[] = {{"r-init", true, false, false}, {"r-write", false, true, false}, {"r-pre", false, false, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.vmName);
        const RestoreCtx start = FullRestore("backup", row.vmName, std::string("staging-") + row.vmName);
        Process(
            [&](Agent& a) {
                RestoreCtx ctx = start;
                ctx.m_strOldVMGuid = a.Find("app")->strGuid;
                ASSERT_EQ(1, a.api->InitRestoreVM(ctx)) << a.api->GetLastVMErrorDetails();
                ZxTest::SaveRestoreJob(ctx, Job(row.vmName));
                if (row.afterInit) a.Stop();
                WriteDisks(a, ctx, ctx.m_strVMName, ctx.m_strNewVMGuid, "backup", "", row.insideWrite ? 1 : -1);
                ASSERT_EQ(1, a.api->PreRestoreVM(ctx)) << a.api->GetLastVMErrorDetails();
                ZxTest::SaveRestoreJob(ctx, Job(row.vmName));
                a.Stop();
            },
            true);
        Inspect([&](VSphereSim::World& world) { EXPECT_NE(nullptr, ZxTest::FindSimVM(world, row.vmName)); });
        Process([&](Agent& a) {
            RestoreCtx ctx = start;
            ASSERT_TRUE(ZxTest::LoadRestoreJob(ctx, Job(row.vmName)));
            EXPECT_EQ(1, a.api->CleanupRestoreVM(ctx)) << a.api->GetLastVMErrorDetails();
        });
        Inspect([&](VSphereSim::World& world) {
            EXPECT_EQ(nullptr, ZxTest::FindSimVM(world, row.vmName));
            std::vector<std::string> names;
            std::string error;
            EXPECT_FALSE(world.ListDatastoreFolder(std::string("[ds1] ") + row.vmName, names, error) && !names.empty())
                << "files of the restore are left";
        });
    }
    // A restore after them all is byte-exact.
    const RestoreCtx start = FullRestore("backup", "r-after", "staging-after");
    Process([&](Agent& a) {
        RestoreCtx ctx = start;
        ctx.m_strOldVMGuid = a.Find("app")->strGuid;
        ASSERT_EQ(1, a.api->InitRestoreVM(ctx)) << a.api->GetLastVMErrorDetails();
        WriteDisks(a, ctx, ctx.m_strVMName, ctx.m_strNewVMGuid, "backup");
        ASSERT_EQ(1, a.api->PreRestoreVM(ctx)) << a.api->GetLastVMErrorDetails();
        ASSERT_EQ(1, a.api->RestoreVM(ctx)) << a.api->GetLastVMErrorDetails();
        ASSERT_EQ(1, a.api->PostRestoreVM(ctx)) << a.api->GetLastVMErrorDetails();
        ASSERT_EQ(1, a.api->CloseRestoreVM(ctx));
    });
    Inspect([&](VSphereSim::World& world) {
        const VSphereSim::SimVM* restored = ZxTest::FindSimVM(world, "r-after");
        ASSERT_NE(nullptr, restored);
        ASSERT_EQ(2u, restored->disks.size());
        for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(Image("backup", i) == DiskBytes(world, *restored, i)) << i;
    });
}

TEST_F(CrashRecoveryTest, AChangedBlockRestoreKilledHalfWayAndRunAgainLeavesTheBackup) {
    Process([&](Agent& a) {
        sourceGuid = a.Find("app")->strGuid;
        m_dir.Write("source-guid", sourceGuid);
        Backup(a, "backup");
        // The guest writes after the backup; the restore takes it back.
        std::string error;
        const std::string text = "changed after the backup";
        ASSERT_TRUE(a.world->WriteGuestDisk(*a.Find("app"), 1, 1 << 20, text.data(), text.size(), error)) << error;
        ASSERT_TRUE(a.world->WriteGuestDisk(*a.Find("app"), 1, 5 << 20, text.data(), text.size(), error)) << error;
    });
    sourceGuid = ZxTest::TempDir::Read(m_dir.File("source-guid"));
    auto Start = [&](const std::string& name) {
        RestoreCtx ctx = FullRestore("backup", "app", name);
        ctx.m_bOverwrite = true;
        ctx.m_bCBTRestore = true;
        ctx.m_strOldVMName = "app";
        ctx.m_strOldVMGuid = sourceGuid;
        for (const auto& d : ctx.m_vecDisks)
            if (d.eDiskType == kSlotDisk) m_dir.Write(name + "/CBTFiles/" + sourceGuid + "_" + d.strIndexName + ".cbt", "");
        return ctx;
    };
    auto Run = [&](const RestoreCtx& start, bool die) {
        Process(
            [&](Agent& a) {
                RestoreCtx ctx = start;
                ASSERT_EQ(1, a.api->InitRestoreVM(ctx)) << a.api->GetLastVMErrorDetails();
                ZxTest::SaveRestoreJob(ctx, Job("cbt"));
                ASSERT_TRUE(ctx.m_bCBTRestoreRunning);
                WriteDisks(a, ctx, ctx.m_strVMName, ctx.m_strNewVMGuid, "backup",
                           ctx.m_strStagingFolder + "/CBTFiles", die ? 1 : -1);
                ASSERT_EQ(1, a.api->PreRestoreVM(ctx)) << a.api->GetLastVMErrorDetails();
                ASSERT_EQ(1, a.api->RestoreVM(ctx)) << a.api->GetLastVMErrorDetails();
                ASSERT_EQ(1, a.api->PostRestoreVM(ctx)) << a.api->GetLastVMErrorDetails();
                ASSERT_EQ(1, a.api->CloseRestoreVM(ctx));
            },
            die);
    };
    const RestoreCtx dead = Start("cbt-dead");
    Run(dead, true);
    Inspect([&](VSphereSim::World& world) {
        // The dead restore had powered the machine off and kept others' work off it.
        EXPECT_EQ(VSphereSim::POWER_OFF, ZxTest::FindSimVM(world, "app")->nPowerState);
        EXPECT_FALSE(ZxTest::FindSimVM(world, "app")->strManagedBy.empty());
    });
    Process([&](Agent& a) {
        RestoreCtx ctx = dead;
        ASSERT_TRUE(ZxTest::LoadRestoreJob(ctx, Job("cbt")));
        EXPECT_EQ(1, a.api->CleanupRestoreVM(ctx)) << a.api->GetLastVMErrorDetails();
    });
    Run(Start("cbt-again"), false);
    Inspect([&](VSphereSim::World& world) {
        const VSphereSim::SimVM* app = ZxTest::FindSimVM(world, "app");
        ASSERT_NE(nullptr, app);
        EXPECT_EQ(sourceGuid, app->strGuid);
        EXPECT_TRUE(app->snapshots.empty());
        EXPECT_TRUE(app->strManagedBy.empty()) << "the restores' hold on the machine is left";
    });
    ExpectImagesOfApp("backup");
}

// A live mount killed once the backup store's export is mounted on the host
// as a datastore: the next process's unmount leaves neither the datastore
// nor the export.
TEST_F(CrashRecoveryTest, ALiveMountKilledAfterItsExportIsMountedIsUnmountedByTheNextProcess) {
    auto Ctx = [&](Agent& a) {
        MountCtx c;
        c.m_strVMName = "app_live";
        c.m_strVMGuid = a.Find("app")->strGuid;
        c.m_strMountPath = m_dir.File("live");
        c.m_pxfsCtx.m_nExportId = 11;
        c.m_pxfsCtx.m_nExportTime = 22;
        c.m_pxfsCtx.m_strHostName = "esx1";
        c.m_pxfsCtx.m_strServerName = std::string(kNode) + "*ma01";
        c.m_pxfsCtx.m_nAppID = 4242;
        c.m_pxfsCtx.m_nServerKey = kKey;
        return c;
    };
    mkdir(m_dir.File("live").c_str(), 0700);
    Process(
        [&](Agent& a) {
            MountCtx ctx = Ctx(a);
            ASSERT_TRUE(a.obj->MountPxFSDatastore(ctx.m_pxfsCtx)) << a.api->GetLastVMErrorDetails();
            ASSERT_FALSE(ctx.m_pxfsCtx.m_strDatastoreName.empty());
            m_dir.Write("live-datastore", ctx.m_pxfsCtx.m_strDatastoreName);
            a.Stop();
        },
        true);
    const std::string datastore = ZxTest::TempDir::Read(m_dir.File("live-datastore"));
    Inspect([&](VSphereSim::World& world) {
        EXPECT_NE(nullptr, world.FindDatastore(datastore));
        EXPECT_EQ(1u, world.nfsExports.size());
    });
    Process([&](Agent& a) {
        MountCtx ctx = Ctx(a);
        ctx.m_pxfsCtx.m_strDatastoreName = datastore;
        EXPECT_EQ(1, a.api->LiveUnmountVM(ctx)) << a.api->GetLastVMErrorDetails();
        EXPECT_EQ(0u, a.pxfs->ExportCount());
    });
    Inspect([&](VSphereSim::World& world) {
        EXPECT_EQ(nullptr, world.FindDatastore(datastore));
        EXPECT_TRUE(world.nfsExports.empty());
    });
}

}  // namespace
