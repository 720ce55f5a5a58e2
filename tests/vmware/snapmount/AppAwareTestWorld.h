// A simulated vCenter for the application-aware mount and the restore's
// snapshot unmount: a proxy machine on its own datastore whose hot-added
// disks show up in a sysfs tree of the test, and a machine "app" with two
// disks (thin and thick) and a raw device mapping on a second datastore,
// with a recovery snapshot below the backup's own. A connected object runs
// as the proxy.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/process/ZxProcess.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "platform/thread/ZxNamedMutex.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorld.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "proxy/DiskMapper.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"

namespace ZxTest {

class AppAwareInfo : public CVMWareInfo {
public:
    AppAwareInfo() : CVMWareInfo(static_cast<VirtualServerInstanceType>(101)) {}
    void SetResultsFolder(const std::string& folder) { m_strMetadataFolder = folder; }
};

// The snapshot manager answering one snapshot of the volumes it is given.
class OneSnapManager : public ZXSnapClientScript {
public:
    bool getVolumeSnaps(SMVolSnapInfo& info) override {
        if (!ZXSnapClientScript::getVolumeSnaps(info)) return false;
        info.addSnap(SMSnapInfo());
        return true;
    }
};

inline std::string ReadBytes(const std::string& path, size_t offset, size_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(length, '\0');
    in.read(&out[0], static_cast<std::streamsize>(length));
    return in ? out : std::string();
}

class AppAwareWorld : public ::testing::Test {
protected:
    static constexpr long long kDiskSize = 4LL << 20;

    AppAwareWorld() {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        VSphereSim::ProcessControl().Clear();
        namespace fs = std::filesystem;
        m_sys = m_dir.Path() + "/sys/block";
        m_dev = m_dir.Path() + "/dev";
        fs::create_directories(m_sys + "/sda");
        fs::create_directories(m_dev);
        fs::create_directories(m_dir.Path() + "/home");
        fs::create_directories(m_dir.Path() + "/results");
        fs::create_directories(m_dir.Path() + "/tmp");
        m_settings.Set("Platform", "dHomeDirectory", m_dir.Path() + "/home");
        m_settings.Set("Platform", "dTempDirectory", m_dir.Path() + "/tmp");
        m_settings.Set("VirtualServer", "nPostAttachDiskMaxAttempts", "0");

        SetUpWorldAgain();
    }
    // A fresh world, object and home folder, as at the start.
    void SetUpWorldAgain() {
        if (obj) obj.reset();
        if (world) world->SetProxyBlockDevices(std::string(), std::string(), std::string());
        server.reset();
        world.reset();
        std::error_code ec;
        std::filesystem::remove(m_dir.Path() + "/home/VMRemoteCleanup.calls", ec);
        CVMWareInfo::ResetLocalVMIdentityForTest();
        VSphereSim::ProcessControl().Clear();
        VSphereSim::WorldBuilder b("vc.appaware.test");
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Cluster("C1");
        b.Host("esx1", "C1");
        b.Host("esx2", "C1");
        b.Lun("naa.600a0980000000000000000000000a01", kDiskSize);
        b.Datastore("ds1");
        b.Datastore("snapds", "VMFS", 1LL << 40, {"esx1"});
        VSphereSim::SimVM& proxy = b.VM("proxy", "esx1", "ds1");
        proxy.nPowerState = VSphereSim::POWER_ON;
        b.Disk(proxy, kDiskSize);
        VSphereSim::SimVM& app = b.VM("app", "esx1", "snapds");
        b.Disk(app, kDiskSize).bThin = true;
        b.Disk(app, kDiskSize).bThin = false;
        b.RdmDisk(app, "naa.600a0980000000000000000000000a01", false);
        world = b.Build();
        EXPECT_TRUE(world) << b.BuildError();
        server.reset(new VSphereSim::ScopedServer("vc.appaware.test", world));
        // A serial without the machine marker: the object learns the proxy's
        // GUID from the BIOS UUID when it needs it.
        identity.reset();
        identity.reset(new ZXVMDetect::ScopedIdentity("not a machine serial", Guid("proxy")));
        world->SetProxyBlockDevices(Guid("proxy"), m_sys, m_dev);
        obj.reset(new AppAwareInfo());
        EXPECT_NE(0, obj->GetBridge()->Connect("https://vc.appaware.test/sdk", "admin", "pw"));
        obj->SetResultsFolder(m_dir.Path() + "/results");
        CDiskMapper* mapper = obj->GetDiskMapperForTest();
        mapper->Sysfs().SetRoots(m_sys, m_dev);
    }
    ~AppAwareWorld() override {
        obj.reset();
        world->SetProxyBlockDevices(std::string(), std::string(), std::string());
        CVMWareInfo::ResetLocalVMIdentityForTest();
    }

    VSphereSim::SimVM& VM(const std::string& name) {
        std::string error;
        VSphereSim::SimVM* vm = world->FindVM(name, "", false, error);
        EXPECT_NE(nullptr, vm) << name;
        return *vm;
    }
    std::string Guid(const std::string& name) { return VM(name).strGuid; }
    int Code() { return static_cast<int>(obj->GetLastVMError()); }
    // The local copy of a datastore file.
    std::string Local(const std::string& datastorePath) {
        std::string local, error;
        EXPECT_TRUE(world->LocalPath(datastorePath, local, error)) << error;
        return local;
    }
    // True when another thread can take the disk mapper's cross-process
    // mutex at once (nobody holds it).
    bool MapperFree() {
        bool got = false;
        std::thread t([&] {
            ZxNamedMutex other(CDiskMapperLinux::c_szMutexName);
            got = other.lock(0);
            if (got) other.unlock();
        });
        t.join();
        return got;
    }

    // The recorder library (in the build tree) put in the agent's home folder.
    void InstallSibling(const char* built) {
        std::filesystem::copy_file(built, m_dir.Path() + "/home/VMRemoteCleanup.dll",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::string SiblingCalls() {
        const std::string path = m_dir.Path() + "/home/VMRemoteCleanup.calls";
        return std::filesystem::exists(path) ? TempDir::Read(path) : std::string();
    }
    // The restore's snapshot context of the machine's datastore on esx1.
    SnapRestoreCtx RestoreCtx(bool cleanup = true) {
        SnapRestoreCtx ctx;
        ctx.m_strDestHost = "esx1";
        VMInfoStructs::SDatastoreInfo ds;
        ds.strName = "snapds";
        ctx.m_vecDatastores.push_back(ds);
        ctx.m_bAppAwareCleanup = cleanup;
        return ctx;
    }

    TempDir m_dir;
    std::string m_sys, m_dev;
    ZXPlatformStore::ScopedOverrides m_settings;
    ZxProcess::ScopedScript m_script;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<ZXVMDetect::ScopedIdentity> identity;
    std::unique_ptr<AppAwareInfo> obj;
};

}  // namespace ZxTest
