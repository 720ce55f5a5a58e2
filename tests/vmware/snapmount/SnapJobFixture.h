// A connected CVMWareInfo over a simulated vCenter with the datastores and
// machines a test names, the mount context of an array-snapshot job over
// them, a job callback that workers may ask at once, the fake clock, and a
// recorder of which per-VM operations ran side by side.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "include/VMInfoStructs.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "vmware/VMWareInfo.h"

namespace SnapTest {

// The agent's side of the job: cancellation, the application-aware notices
// and the snapshot notices. Worker threads ask it.
struct JobCallback {
    std::atomic<bool> cancelled{false};
    std::atomic<int> workflows{0};
    std::atomic<int> deleteRequests{0};
    std::atomic<int> createNotices{0};

    static int Callback(int operation, void* user, void* data) {
        JobCallback* self = static_cast<JobCallback*>(user);
        if (operation == 1) *static_cast<bool*>(data) = self->cancelled.load();
        if (operation == 2) *static_cast<bool*>(data) = false;
        if (operation == 3) ++self->workflows;
        if (operation == 5) ++self->createNotices;
        if (operation == 7) ++self->deleteRequests;
        return 0;
    }
};

// Which operations ran side by side. With a target set, each operation
// waits after it started until that many run at once, until the scheduler,
// having handed this one over, is about to wait (so it chose not to start
// another) and all it handed over have started, or until every machine has
// started; so the overlaps the scheduler allows do happen.
class OverlapRecorder {
public:
    OverlapRecorder(const std::map<std::string, std::vector<std::string>>& datastoresOf, int target)
        : m_datastoresOf(datastoresOf), m_target(target) {}

    // queued: machines the scheduler has not handed over yet.
    void SchedulerWaits(size_t queued) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_handedAtWait = std::max(m_handedAtWait, static_cast<int>(m_datastoresOf.size() - queued));
        m_changed.notify_all();
    }

    void Enter(const std::string& guid) {
        std::unique_lock<std::mutex> hold(m_lock);
        for (const std::string& other : m_running) m_overlaps.insert(Pair(guid, other));
        m_running.insert(guid);
        const int rank = ++m_started;
        m_max = std::max(m_max, static_cast<int>(m_running.size()));
        for (const std::string& ds : m_datastoresOf[guid])
            m_maxPerDatastore[ds] = std::max(m_maxPerDatastore[ds], ++m_perDatastore[ds]);
        m_changed.notify_all();
        if (m_target <= 0) return;
        // Real time only bounds a scheduler that never lets go.
        if (!m_changed.wait_for(hold, std::chrono::seconds(60), [&] {
                // Every machine handed over before the wait has started.
                const bool settled = m_handedAtWait >= rank && m_started >= m_handedAtWait;
                return static_cast<int>(m_running.size()) >= m_target || settled ||
                       m_started >= static_cast<int>(m_datastoresOf.size());
            }))
            m_stuck = true;
    }

    void Leave(const std::string& guid) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_running.erase(guid);
        for (const std::string& ds : m_datastoresOf[guid]) --m_perDatastore[ds];
        m_order.push_back(guid);
        m_changed.notify_all();
    }

    int MaxInFlight() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_max;
    }
    int MaxOn(const std::string& ds) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_maxPerDatastore[ds];
    }
    bool Overlapped(const std::string& a, const std::string& b) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_overlaps.count(Pair(a, b)) != 0;
    }
    int Started() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_started;
    }
    std::vector<std::string> Finished() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_order;
    }
    bool Stuck() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_stuck;
    }

private:
    static std::pair<std::string, std::string> Pair(const std::string& a, const std::string& b) {
        return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<std::string, std::vector<std::string>> m_datastoresOf;
    const int m_target;
    int m_handedAtWait = 0;
    int m_started = 0;
    int m_max = 0;
    bool m_stuck = false;
    std::set<std::string> m_running;
    std::map<std::string, int> m_perDatastore;
    std::map<std::string, int> m_maxPerDatastore;
    std::set<std::pair<std::string, std::string>> m_overlaps;
    std::vector<std::string> m_order;
};

struct VMSpec {
    std::string name;
    std::vector<std::string> datastores;  // the first holds its files
    bool independentDisk = false;         // its first disk
};

class SnapJobTest : public ::testing::Test {
protected:
    SnapJobTest() : time(1700000000) {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        VSphereSim::ProcessControl().Clear();
    }
    ~SnapJobTest() override {
        obj.reset();
        server.reset();
        CVMWareInfo::ResetLocalVMIdentityForTest();
    }

    // Datastores ds0.. as many as the machines name; each machine has a disk
    // on each of its datastores, a snapshot of its user and, with
    // foreignBackup, an older backup snapshot of another job.
    void Build(const std::vector<VMSpec>& vms, const std::string& apiVersion = "7.0.3.0",
               bool foreignBackup = false) {
        obj.reset();
        server.reset();
        ctx.m_mapVMInfo.clear();
        ctx.m_vecVMs.clear();
        ctx.m_vecVolSnaps.clear();
        guids.clear();
        datastoresOf.clear();
        VSphereSim::WorldBuilder b("vc.snap.test");
        b.Server().strApiVersion = apiVersion;
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Cluster("C1");
        b.Host("esx1", "C1");
        std::set<std::string> datastores;
        for (const VMSpec& vm : vms) datastores.insert(vm.datastores.begin(), vm.datastores.end());
        for (const std::string& ds : datastores) b.Datastore(ds, "VMFS", 1LL << 40, {"esx1"});
        for (const VMSpec& spec : vms) {
            VSphereSim::SimVM& vm = b.VM(spec.name, "esx1", spec.datastores.front());
            vm.nPowerState = VSphereSim::POWER_ON;
            vm.bToolsRunning = true;
            for (const std::string& ds : spec.datastores) b.Disk(vm, 1LL << 20, ds);
            vm.disks.front().bIndependent = spec.independentDisk;
            b.Snapshot(spec.name, "user-" + spec.name);
            if (foreignBackup) b.Snapshot(spec.name, "older-backup", "", true);
        }
        world = b.Build();
        server.reset(new VSphereSim::ScopedServer("vc.snap.test", world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        ASSERT_NE(0, obj->GetBridge()->Connect("https://vc.snap.test/sdk", "admin", "pw"));
        obj->SetCallbackFunction(&JobCallback::Callback, &job);

        ctx.m_bSnapBackup = true;
        std::map<std::string, SVolSnap> volumes;
        for (const VMSpec& spec : vms) {
            VMInfoStructs::SVMInfo record;
            ASSERT_NE(0, obj->GetBridge()->GetVMInfoForVM(spec.name, "", "", 0x20000059ULL, 0, record));
            ctx.m_mapVMInfo[record.strVMGuid] = record;
            guids[spec.name] = record.strVMGuid;
            SVMBasicInfo basic;
            basic.strVMName = spec.name;
            basic.strVMGuid = record.strVMGuid;
            basic.strHostName = "esx1";
            ctx.m_vecVMs.push_back(basic);
            for (const std::string& ds : spec.datastores) {
                volumes[ds].strVolumeGuid = ds;
                volumes[ds].strVolumeName = ds;
                volumes[ds].vecVMs.push_back(basic);
                datastoresOf[record.strVMGuid].push_back(ds);
            }
        }
        for (auto& v : volumes) ctx.m_vecVolSnaps.push_back(v.second);
    }

    // Each operation goes through the recorder and then, with real set, the
    // object's own operation.
    void Record(OverlapRecorder& recorder, bool real) {
        CVMWareInfo::SSnapOperationHooks hooks;
        CVMWareInfo* object = obj.get();
        hooks.perform = [&recorder, object, real](const MountCtx& c, VMInfoStructs::EVMOperation op,
                                                  VMInfoStructs::SVMInfo& vm) {
            recorder.Enter(vm.strVMGuid);
            const int result = real ? object->_PerformSnapOperation(c, op, vm) : 1;
            recorder.Leave(vm.strVMGuid);
            return result;
        };
        hooks.schedulerWaits = [&recorder](size_t queued) { recorder.SchedulerWaits(queued); };
        obj->SetSnapOperationHooksForTest(hooks);
    }

    VSphereSim::SimVM& VM(const std::string& name) {
        std::string error;
        return *world->FindVM(name, "", false, error);
    }
    // References of the machine's snapshots, in the world's order.
    std::vector<std::string> Snapshots(const std::string& name) {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        std::vector<std::string> morefs;
        for (const auto& s : VM(name).snapshots) morefs.push_back(s.strMoref);
        return morefs;
    }
    VMInfoStructs::SVMInfo& Rec(const std::string& name) { return ctx.m_mapVMInfo[guids[name]]; }

    ZXVMDetect::ScopedIdentity identity;
    ZxEnv::FakeTime time;
    ZXPlatformStore::ScopedOverrides settings;
    JobCallback job;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<CVMWareInfo> obj;
    MountCtx ctx;
    std::map<std::string, std::string> guids;                        // name -> GUID
    std::map<std::string, std::vector<std::string>> datastoresOf;  // GUID -> datastores
};

}  // namespace SnapTest
