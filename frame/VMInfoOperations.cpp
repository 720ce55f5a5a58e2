// Defaults of the virtual-machine operations, application-aware mounts,
// disaster recovery, networks, logs, IO filters, performance counters and
// datastores.
#include "frame/VMInfo.h"

// Logs the call as unsupported and returns false. The bool reference is not written and the last
// error is not set, so the caller must check the result before reading its flag.
bool CVMInfo::IsVMMigrationInProgress(const std::string&, const std::string&, bool&) {
    m_evDebug.Error("virtual bool CVMInfo::IsVMMigrationInProgress(const string&, const string&, bool&)",
                    "This operation is not supported for this type of hypervisor");
    return false;
}

// The three overloads have different defaults: the ones taking a context or a leading number
// answer 0, the one taking the machine record answers 1. Changing an argument list can thus
// silently pick another default.
int CVMInfo::PerformVMOperation(const OperationCtx&) { return 0; }
// Answers 1 without touching the machine record or the text, so the power state in the record is
// not refreshed by this call.
int CVMInfo::PerformVMOperation(VMInfoStructs::SVMInfo&, VMInfoStructs::EVMOperation, std::string&) { return 1; }
int CVMInfo::PerformVMOperation(int, long, const std::string&, std::string&) { return 0; }
int CVMInfo::AnnotateVM(const std::string&, const std::string&, const std::string&) { return 1; }
bool CVMInfo::GetCustomizationSpecInfo(std::vector<VMInfoStructs::SCustomSpecInfo>&) { return true; }
// The output string keeps its old content, so the 0 has to be checked before the value is used.
int CVMInfo::GetCustomField(const std::string&, const std::string&, std::string, std::string&) { return 0; }
int CVMInfo::SetCustomField(const std::string&, const std::string&, const std::string&, const std::string&) { return 0; }
int CVMInfo::GetStreamLimit() { return 0; }
int CVMInfo::PerformSnapOperation(const SnapOperationCtx&) { return 0; }
int CVMInfo::PerformStorageOperation(const StorageOperationCtx&) { return 1; }
// Answers 1 for any machine and never looks at the conditions in the map; a type that makes
// decisions on idleness has to override it.
int CVMInfo::IsVMIdle(const std::string&, const std::string&, std::map<VMInfoStructs::EAlarmCondition, std::pair<int, int>>&) { return 1; }
// All three stub steps answer 0, so a type has to override the whole sequence, not just the middle
// step.
int CVMInfo::PreStubVM(StubVMCtx&) { return 0; }
int CVMInfo::StubVM(StubVMCtx&) { return 0; }
int CVMInfo::PostStubVM(StubVMCtx&) { return 0; }
// True although nothing was moved and the context is unchanged.
bool CVMInfo::RelocateVM(VMRelocateCtx&) { return true; }
// No clock is read. A caller that subtracts this from a real time gets the whole time value, not a
// short difference.
long CVMInfo::GetCurrentServerTime() { return 0; }
int CVMInfo::AppAwareMount(MountCtx&) { return 0; }
int CVMInfo::AppAwareUnMount(MountCtx&) { return 0; }
int CVMInfo::RevertVSSShadowsOnMountedVM(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFile>&) { return 0; }
int CVMInfo::DeleteVM(const std::string&, const std::string&) { return 0; }
int CVMInfo::CreateDRVM(const RestoreCtx&) { return 0; }
int CVMInfo::DeleteDRVM(const RestoreCtx&) { return 0; }
// Succeeds by default while CreateDRVM and DeleteDRVM answer 0: follow-up work is optional, but
// making and removing the machine needs an implementation.
bool CVMInfo::PostVMFailover(const RestoreCtx&) { return true; }
int CVMInfo::InitCluster(const MountCtx&) { return 1; }
int CVMInfo::CreateNetwork(VMInfoStructs::SNetworkInfo&, const std::string&, const VMInfoStructs::SHostNetworkAdapterInfo&) { return 0; }
int CVMInfo::DeleteNetwork(VMInfoStructs::SNetworkInfo&, const std::string&, const VMInfoStructs::SHostNetworkAdapterInfo&) { return 0; }
bool CVMInfo::GatherLogs(const std::string&) { return false; }
bool CVMInfo::GatherLogsForHost(const std::string&, const std::string&) { return false; }
// The two support queries answer false, while the attach, detach, install and uninstall defaults
// below answer 1 without doing anything. Callers therefore have to rely on the query and not on
// the result of the operation.
bool CVMInfo::IsIOFilterSupportedForVM(const std::string&, const std::string&, const std::string&) { return false; }
bool CVMInfo::IsIOFilterSupportedForCluster(const std::string&) { return false; }
int CVMInfo::AttachIOFilterToVM(const std::string&, const std::string&, VMInfoStructs::EIOFilterType) { return 1; }
int CVMInfo::DetachIOFilterFromVM(const std::string&, const std::string&, VMInfoStructs::EIOFilterType) { return 1; }
// The status record is not filled in; with the answer 1 it still holds what the caller put there.
int CVMInfo::GetIOFilterStatus(const std::string&, VMInfoStructs::EIOFilterType, VMInfoStructs::SIOFilterStatus&) { return 1; }
int CVMInfo::GetIOFilterAttachedVMList(const std::string&, VMInfoStructs::EIOFilterType, std::vector<VMInfoStructs::SVMInfo>&) { return 1; }
int CVMInfo::InstallIOFilter(const std::string&, const std::string&, VMInfoStructs::EIOFilterType) { return 1; }
int CVMInfo::UninstallIOFilter(const std::string&, VMInfoStructs::EIOFilterType) { return 1; }
// No counter is added to the list, so a caller that indexes into it has to check its size first.
int CVMInfo::GetPerformanceCountersForVM(const std::string&, const std::string&, VMInfoStructs::EPerformanceMetricType, int, std::vector<long long>&) { return 1; }
int CVMInfo::GetPerformanceCountersForVM(const std::string&, const std::string&, VMInfoStructs::SVMPerformanceCounters&) { return 1; }
int CVMInfo::PerformVMPerformanceMetricOperation(const std::string&, const std::string&, VMInfoStructs::EPerformanceMetricOperation) { return 1; }
// True without creating anything, and the record gains no new data such as an identifier.
bool CVMInfo::CreateDatastore(VMInfoStructs::SDatastoreInfo&) { return true; }
bool CVMInfo::RemoveDatastore(VMInfoStructs::SDatastoreInfo&) { return true; }
// The version record stays as passed in despite the true.
bool CVMInfo::GetMgmtVersionInfo(VMInfoStructs::SMgmtVersion&) { return true; }
