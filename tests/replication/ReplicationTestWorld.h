// A small vCenter site for the replication tests: host esx1 with datastore
// ds1 and network "VM Network", and a powered-off standby "dr" with two
// disks and a network card. The standby's disk-kit connection and disk
// opening are stood in for; everything else is the object's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "include/VMInfoContexts.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "vmware/VMWareInfo.h"

namespace ZxTest {

const char* const kReplicaServer = "vc.replica.test";

// Answers the job callback's cancel question from a flag.
struct CancelFlag {
    bool cancelled = false;
    static int Callback(int op, void* user, void* data) {
        if (op == 1) *static_cast<bool*>(data) = static_cast<CancelFlag*>(user)->cancelled;
        return 0;
    }
};

class ReplicationTest : public ::testing::Test {
protected:
    // Called again by tests that run rows of their own on a fresh world.
    void SetUp() override {
        obj.reset();
        server.reset();
        connected.clear();
        opened.clear();
        connectOk = openOk = true;
        keepDiskNames = false;
        transportUsed = "nbd";
        onOpen = nullptr;
        VSphereSim::WorldBuilder b(kReplicaServer);
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Cluster("C1");
        b.Host("esx1", "C1");
        b.Datastore("ds1", "VMFS", 1LL << 40, {"esx1"});
        b.Network("VM Network");
        VSphereSim::SimVM& dr = b.VM("dr", "esx1", "ds1");
        dr.strGuestId = "otherLinux64Guest";
        b.Disk(dr, 1LL << 20);
        b.Disk(dr, 2LL << 20);
        b.Nic(dr, "VM Network");
        world = b.Build();
        server.reset(new VSphereSim::ScopedServer(kReplicaServer, world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        ASSERT_EQ(1, obj->Connect(kReplicaServer, "admin", "pw"));
        bridge = obj->GetBridge();
        obj->SetCallbackFunction(&CancelFlag::Callback, &cancel);

        CVMWareInfo::SRestoreStepHooks hooks;
        hooks.connect = [this](const RestoreCtx&, const VMInfoStructs::SVMInfo& vm) {
            connected.push_back(vm.strVMName);
            // A refused connection records a code, as every failure does.
            if (!connectOk) obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kVMNotConnected));
            return connectOk;
        };
        hooks.openDisks = [this](const RestoreCtx& ctx, const VMInfoStructs::SVMInfo& vm, const std::string&) {
            opened.push_back(vm.strVMName);
            ctx.m_strTransportMode = transportUsed;
            if (onOpen) onOpen();
            return openOk;
        };
        // Entries keep the names a test gives them when asked.
        hooks.uniqueDiskNames = [this](std::set<std::string>& used, const RestoreCtx& ctx, const std::string& folder,
                                       const std::string& oldName, const std::string& file, int lowest) {
            return keepDiskNames || obj->GenerateUniqueDiskNameForRestore(used, ctx, folder, oldName, file, lowest);
        };
        obj->SetRestoreStepHooksForTest(hooks);
    }
    void TearDown() override { world->Control().ClearFailures(); }

    VSphereSim::SimVM& VM(const std::string& name = "dr") {
        std::string error;
        VSphereSim::SimVM* vm = world->FindVM(name, "", false, error);
        if (!vm) throw std::runtime_error(error);
        return *vm;
    }
    bool Exists(const std::string& name) {
        std::string error;
        return world->FindVM(name, "", false, error) != nullptr;
    }
    int BackupSnapshots(const std::string& name = "dr") {
        int n = 0;
        for (const auto& s : VM(name).snapshots) n += s.bBackup;
        return n;
    }
    std::string TakeSnapshot(const std::string& name, bool backup) {
        std::string moref, error;
        EXPECT_TRUE(world->CreateSnapshot(VM().strMoref, name, "", false, false, backup, moref, error)) << error;
        return moref;
    }
    int Code() const { return static_cast<int>(obj->GetLastVMError()); }

    // A replication of source "src" into the standby: the backed-up
    // configuration file and one file-list entry per standby disk.
    RestoreCtx Ctx() {
        RestoreCtx ctx;
        ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_REPLICATION;
        ctx.m_strVMName = "dr";
        ctx.m_strDestHost = "esx1";
        ctx.m_strDestDatastore = "ds1";
        ctx.m_strOldVMName = "src";
        ctx.m_strOldVMGuid = "11111111-2222-3333-4444-555555555555";
        if (Exists("dr")) ctx.m_strNewVMGuid = VM().strGuid;
        VMInfoStructs::SDisk config;
        config.nBackingKind = 0;
        config.strIndexName = "src.vmx";
        ctx.m_vecDisks.push_back(config);
        if (Exists("dr")) {
            for (const auto& d : VM().disks) {
                VMInfoStructs::SDisk e;
                e.strFileName = d.CurrentFile();
                e.strDiskGuid = d.strUuid;
                e.strIndexName = "src.vmdk";
                e.strBackupFileName = "src.vmdk";
                e.strDatastoreName = "ds1";
                e.llMaxSize = static_cast<UINT64>(d.llCapacity);
                ctx.m_vecDisks.push_back(e);
            }
        }
        return ctx;
    }

    ZxEnv::FakeTime time;
    ZXPlatformStore::ScopedOverrides settings;
    EvLogCapture log;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<CVMWareInfo> obj;
    VISDKCppBridge::CVISDKCppBridge* bridge = nullptr;
    CancelFlag cancel;
    bool connectOk = true, openOk = true, keepDiskNames = false;
    std::string transportUsed = "nbd";
    std::function<void()> onOpen;
    std::vector<std::string> connected, opened;
};

}  // namespace ZxTest
