// A connected CVMWareInfo over a small simulated vCenter, with a job
// callback that records the snapshot notices and answers the job flags.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "include/VMInfoStructs.h"
#include "platform/base/ZxEnv.h"
#include "platform/log/EvDebug.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "vmware/VMWareInfo.h"

// Passed to the library as the callback's user pointer, so it has to outlive the object that calls
// back.
struct JobRecorder {
    struct Notice {
        int operation;
        int percent;
        long seconds;
        UINT64 size;
    };
    bool cancelled = false;
    // With 2, questions one and two get the plain cancelled flag and the third is answered true; 0
    // cancels at the first question and a negative value turns the counting off.
    int cancelAfterQuestions = -1;  // cancelled from that many questions on
    int questions = 0;
    bool committed = false;
    std::vector<Notice> notices;

    // The operation decides what data points to: a bool to fill in for 1 and 2, snapshot arguments
    // to read for 5 and 6. Other operations are ignored, and the result is 0 in every case.
    static int Callback(int operation, void* user, void* data) {
        JobRecorder* self = static_cast<JobRecorder*>(user);
        if (operation == 1) {
            ++self->questions;
            *static_cast<bool*>(data) =
                self->cancelled || (self->cancelAfterQuestions >= 0 && self->questions > self->cancelAfterQuestions);
        } else if (operation == 2) {
            *static_cast<bool*>(data) = self->committed;
        } else if (operation == 5 || operation == 6) {
            auto* args = static_cast<VMInfoStructs::SCallbackSnapshotOperationArgs*>(data);
            // The values are copied out, so a notice stays valid after the arguments are gone.
            self->notices.push_back({operation, static_cast<int>(args->nPercent), static_cast<long>(args->llSeconds),
                                     static_cast<UINT64>(args->llSize)});
        }
        return 0;
    }
};

class VMWareInfoOpsTest : public ::testing::Test {
protected:
    // The setup runs in the constructor, where ASSERT macros cannot be used because they return a
    // value-less result; hence the EXPECT on the connection.
    VMWareInfoOpsTest() {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        VSphereSim::ProcessControl().Clear();
        VSphereSim::WorldBuilder b("vc.ops.test");
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Cluster("C1");
        b.Host("esx1", "C1");
        b.Host("esx2", "C1");
        b.Datastore("ds1");
        b.Datastore("ds2");
        b.ResourcePool("Production", "C1");
        VSphereSim::SimVM& on = b.VM("vmOn", "esx1", "ds1");
        on.nPowerState = VSphereSim::POWER_ON;
        b.Disk(on, 1LL << 20);
        VSphereSim::SimVM& off = b.VM("vmOff", "esx1", "ds1");
        b.Disk(off, 1LL << 20);
        world = b.Build();
        server.reset(new VSphereSim::ScopedServer("vc.ops.test", world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        // Connects through the bridge with the full service address and not through the object's
        // own Connect.
        EXPECT_NE(0, obj->GetBridge()->Connect("https://vc.ops.test/sdk", "admin", "pw"));
        obj->SetCallbackFunction(&JobRecorder::Callback, &job);
    }
    // Releases the object while the server, the world and the recorder it calls back still exist.
    ~VMWareInfoOpsTest() override {
        obj.reset();
        CVMWareInfo::ResetLocalVMIdentityForTest();
    }

    // The name must exist in the world, since the look-up's result is dereferenced unchecked.
    VSphereSim::SimVM& VM(const std::string& name) {
        std::string error;
        return *world->FindVM(name, "", false, error);
    }
    std::string Guid(const std::string& name) { return VM(name).strGuid; }
    int Code() { return static_cast<int>(obj->GetLastVMError()); }

    ZXVMDetect::ScopedIdentity identity;
    JobRecorder job;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<CVMWareInfo> obj;
};
