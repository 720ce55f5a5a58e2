// Task queries and cancellation of the simulated bridge.
#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {

// Works on a copy of the task, so no hold is kept here. A failed task still returns 1 with done
// and failed set; 0 means the call was stopped or the task is unknown.
int CVISDKCppBridge::CheckTaskProgress(const std::string& task, bool& done, bool& failed, unsigned int& percent) {
    if (!Begin("CheckTaskProgress", CallArgs({task}), true)) return 0;
    VSphereSim::SimTask state;
    if (!m_world->TaskState(task, state)) return Fail("The task [" + task + "] was not found.");
    done = state.strState != "running";
    failed = state.strState == "error";
    percent = static_cast<unsigned int>(state.nProgress);
    if (failed) Fail(state.strError);
    return 1;
}

int CVISDKCppBridge::CancelTask(const std::string& task) {
    if (!Begin("CancelTask", CallArgs({task}), true)) return 0;
    std::string error;
    // The world decides whether the task can be cancelled; its reason goes to Fail.
    return m_world->CancelTask(task, error) ? 1 : Fail(error);
}

}  // namespace VISDKCppBridge
