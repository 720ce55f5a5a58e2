// Unregistration of machines and the backup-completion custom fields of the
// simulated server.
#include <algorithm>

#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {

namespace {
// Records the outcome of a backup on a machine in two custom fields, one holding a timestamp and
// the other a status line. Both calls find the machine, refuse without vCenter, make the field
// name known to the world and then overwrite the machine's value.
const char* const kLastBackupField = "Last Backup";
const char* const kBackupStatusField = "Backup Status";
}  // namespace

int CVISDKCppBridge::SetLastBackupCustomField(const std::string& vmName, const std::string& vmGuid) {
    ZX_FIND_VM("SetLastBackupCustomField", CallArgs({vmName, vmGuid}));
    if (!m_bVCenter) return Fail("Custom fields are managed by vCenter Server only.");
    // Adding a name that is already known changes nothing, so each call can do it without
    // checking.
    m_world->customFieldNames.insert(kLastBackupField);
    vm->customFields[kLastBackupField] = VSphereSim::ServerTimestamp();
    return 1;
}

int CVISDKCppBridge::SetBackupStatusCustomField(const std::string& vmName, const std::string& vmGuid,
                                                const std::string& status1, const std::string& status2,
                                                const std::string& status3, UINT64 jobId, UINT64 vmJobId) {
    ZX_FIND_VM("SetBackupStatusCustomField", CallArgs({vmName, vmGuid, status1, status2, status3,
                                                       std::to_string(jobId), std::to_string(vmJobId)}));
    if (!m_bVCenter) return Fail("Custom fields are managed by vCenter Server only.");
    m_world->customFieldNames.insert(kBackupStatusField);
    // Empty parts keep their separators: "OK" with two empty texts and jobs 5 and 9 gives "OK; ; ;
    // Job ID: 5; VM Job ID: 9".
    vm->customFields[kBackupStatusField] = status1 + "; " + status2 + "; " + status3 + "; Job ID: " +
                                           std::to_string(jobId) + "; VM Job ID: " + std::to_string(vmJobId);
    return 1;
}

}  // namespace VISDKCppBridge
