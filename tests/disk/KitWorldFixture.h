// A simulated vCenter with one machine and its disk, and the disk kit
// stand-in installed and fed from it, for the tests that connect machines
// through the kit. Everything that loads the kit runs in a child process
// (RunInChild): the kit and its worker thread last for the process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/vddk/client/KitLayout.h"
#include "platform/vddk/client/KitWorldFeed.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/disk/DiskInfoTestSupport.h"

namespace ZxTest {

class KitWorldTest : public KitSandbox {
protected:
    static constexpr const char* kServer = "vcenter.test";
    static constexpr const char* kUser = "backup";
    static constexpr const char* kPassword = "Kit-Pa55word!";
    static constexpr unsigned kVersion = 602;

    // Builds the world, installs the kit, initialises a disk access object
    // with the given "[VirtualServer]" settings and feeds the stand-in.
    // diskBytes: capacity of the machine's first disk; extraDiskBytes:
    // capacities of further disks.
    void StartKit(const std::string& settings = std::string(), const std::string& proxyGuid = std::string(),
                  const std::string& sessionKey = std::string(), const std::string& sessionCookie = std::string(),
                  const std::vector<long long>& extraDiskBytes = {}, long long diskBytes = 1 << 20) {
        WriteSettings(settings);
        std::string error;
        ASSERT_TRUE(ZxVddkSim::KitLayout::Install(BaseHome(), kVersion, ZxVddkSim::KitVariant::Full, true, &error))
            << error;
        VSphereSim::WorldBuilder builder(kServer);
        builder.Account(kUser, kPassword);
        builder.Host("esx1");
        ShapeWorld(builder, builder.Datastore("ds1"));
        VSphereSim::SimVM& vm = builder.VM("vm1", "esx1", "ds1");
        builder.Disk(vm, diskBytes);
        for (long long bytes : extraDiskBytes) builder.Disk(vm, bytes);
        m_world = builder.Build(m_dir.File("world"));
        m_vm = m_world->FindVM("vm1", "", false, error);
        ASSERT_NE(nullptr, m_vm) << error;
        m_info.reset(MakeInfo());
        Details(*m_info, proxyGuid, sessionKey, sessionCookie);
        ASSERT_TRUE(m_info->Init());
        m_kit.reset(new ZxVddkSim::VddkControlClient(ZxVddkSim::KitLayout::DiskLibraryPath(BaseHome(), kVersion)));
        ASSERT_TRUE(m_kit->IsLoaded()) << m_kit->LoadError();
        ASSERT_TRUE(ZxVddkSim::FeedFromWorld(*m_kit, *m_world, &error)) << error;
    }
    void TearDown() override {
        m_info.reset();
        m_kit.reset();
        m_world.reset();
        KitSandbox::TearDown();
    }

    // A fixture may add to the world (LUNs behind ds1, say) before it is built.
    virtual void ShapeWorld(VSphereSim::WorldBuilder& /*builder*/, VSphereSim::SimDatastore& /*ds1*/) {}

    // The disk access object the kit is started with; a fixture may give a
    // probe of its own.
    virtual DiskInfoProbe* MakeInfo() { return new DiskInfoProbe; }

    static void Details(CVMDiskInfo& info, const std::string& proxyGuid = std::string(),
                        const std::string& sessionKey = std::string(), const std::string& sessionCookie = std::string()) {
        info.SetVmHostDetails(std::string(kServer) + ":443", kUser, kPassword, proxyGuid, "esx1", "AA:BB:CC",
                              sessionKey, sessionCookie);
    }
    // Connects the world's machine (no named mode, SAN and hot-add allowed).
    bool ConnectVM(const std::string& snapshot = std::string(), EVcbTransportMode mode = EVcbTransportMode(0),
                   bool readOnly = true) {
        return m_info->Connect(m_vm->strName, m_vm->strGuid, "esx1", 700, m_vm->strGuid, m_vm->strConfigFile,
                               m_vm->strMoref, snapshot, mode, readOnly, true, true);
    }
    CVMDiskInfoVMHandle* VMHandle() { return m_info->_FindVMHandle(m_vm->strName, m_vm->strGuid); }
    // A disk handle of the world's machine, not yet opened, in the VM handle.
    CVMDiskInfoDiskHandle* AddDisk(CVMDiskInfoVMHandle* vm) {
        bool readOnly = true;
        auto* disk = new CVMDiskInfoDiskHandle(nullptr, "disk1", m_vm->disks[0].strFile, "2000",
                                               ZXVDDK_FLAG_OPEN_READ_ONLY, "", "ds1", DiskProvisioningNotGiven,
                                               readOnly);
        disk->m_pVMHandle = vm;
        disk->m_nKind = eDiskAccessKit;
        vm->m_disks.push_back(disk);
        return disk;
    }
    std::map<std::string, std::string> LastConnect() const { return m_kit->LastCall("VixDiskLib_ConnectEx"); }

    std::shared_ptr<VSphereSim::World> m_world;
    VSphereSim::SimVM* m_vm = nullptr;
    std::unique_ptr<DiskInfoProbe> m_info;
    std::unique_ptr<ZxVddkSim::VddkControlClient> m_kit;
};

}  // namespace ZxTest
