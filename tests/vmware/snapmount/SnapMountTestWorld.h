// A simulated vCenter for the array-snapshot tests of the VMware object:
// two hosts, a datastore each plus a shared one, and three LUNs of a
// storage array that machines map as raw devices (esx1 sees all three,
// esx2 only the first).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ZxCriticalSection.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "vmware/VMWareInfo.h"

// Reaches the members the array-snapshot steps read.
class SnapJobObject : public CVMWareInfo {
public:
    // Members alone, without a bridge.
    explicit SnapJobObject(UINT64 snapshotJob = 0) { m_nSnapshotJobID = snapshotJob; }
    // With its components, for a vCenter connection.
    SnapJobObject(UINT64 snapshotJob, VirtualServerInstanceType type) : CVMWareInfo(type) {
        m_nSnapshotJobID = snapshotJob;
    }
    void SetESXServer(const std::string& datastore, const std::string& host) {
        m_mapESXServerContexts[datastore] = host;
    }
    std::vector<VMInfoStructs::SDatastoreInfo>& JobDatastores() { return m_vecSnapDatastores; }
};

// Gives a test the process-wide map of recorded machines to itself.
class ScopedRDMMap {
public:
    ScopedRDMMap() {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
        m_saved.swap(CVMWareInfo::c_DSToRDMVMMap);
    }
    ~ScopedRDMMap() {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
        CVMWareInfo::c_DSToRDMVMMap.swap(m_saved);
    }
    // Datastore to "job:machine" entries.
    static std::map<std::string, std::vector<std::string>> Entries() {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& e : CVMWareInfo::c_DSToRDMVMMap)
            for (const auto& m : e.second) out[e.first].push_back(std::to_string(m.nSnapshotJobID) + ":" + m.vm.strVMName);
        return out;
    }

private:
    std::map<std::string, std::vector<CVMWareInfo::SRDMMachine>> m_saved;
};

class SnapMountWorldTest : public ::testing::Test {
protected:
    SnapMountWorldTest() {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        VSphereSim::ProcessControl().Clear();
        VSphereSim::WorldBuilder b("vc.snap.test");
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Host("esx1").luns = {"naa.600a0001", "naa.600a0002", "naa.600a0003"};
        b.Host("esx2").luns = {"naa.600a0001"};
        b.Datastore("ds1", "VMFS", 1LL << 40, {"esx1"});
        b.Datastore("ds2", "VMFS", 1LL << 40, {"esx1", "esx2"});
        b.Datastore("ds3", "VMFS", 1LL << 40, {"esx2"});
        for (const char* lun : {"naa.600a0001", "naa.600a0002", "naa.600a0003"})
            b.Lun(lun, 1LL << 30).strVendor = "ARRAYCO";
        b.StorageArray("array1", "ARRAYCO", {3}, {"ds1", "ds2"}).luns = {"naa.600a0001", "naa.600a0002",
                                                                          "naa.600a0003"};
        VSphereSim::SimVM& web = b.VM("web", "esx1", "ds1");
        b.Disk(web, 1LL << 20);
        b.RdmDisk(web, "naa.600a0001", false);
        b.RdmDisk(web, "naa.600a0002", true, "ds2");
        VSphereSim::SimVM& db = b.VM("db", "esx1", "ds1");
        b.Disk(db, 1LL << 20);
        b.RdmDisk(db, "naa.600a0001", true);
        b.RdmDisk(db, "naa.600a0003", false).bIndependent = true;
        VSphereSim::SimVM& app = b.VM("app", "esx2", "ds3");
        b.Disk(app, 1LL << 20);
        world = b.Build();
        server.reset(new VSphereSim::ScopedServer("vc.snap.test", world));
    }
    ~SnapMountWorldTest() override { CVMWareInfo::ResetLocalVMIdentityForTest(); }

    // A connected object for the snapshot job.
    std::unique_ptr<SnapJobObject> Connected(UINT64 snapshotJob = 0) {
        std::unique_ptr<SnapJobObject> obj(new SnapJobObject(snapshotJob, static_cast<VirtualServerInstanceType>(101)));
        EXPECT_NE(0, obj->GetBridge()->Connect("https://vc.snap.test/sdk", "admin", "pw"));
        return obj;
    }
    // The machine as the server reports it, disks and files included.
    VMInfoStructs::SVMInfo Record(CVMWareInfo& obj, const std::string& name) {
        VMInfoStructs::SVMInfo vm;
        EXPECT_NE(0, obj.GetBridge()->GetVMInfoForVM(name, "", "", 0xFFFFFFFFull, 0, vm)) << name;
        return vm;
    }

    ZXVMDetect::ScopedIdentity identity;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
};
