// The object factory: the VMware and vCloud Director implementations are
// built here, every other hypervisor's object comes from its plug-in library
// in the agent's home directory.
#include "frame/VMInfoFactory.h"

#include "VMInfoExports.h"
#include "frame/VMInfo.h"
#include "platform/base/FXPath.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/loader/CWqLibrary.h"
#include "platform/log/EvDebug.h"
#include "vcloud/VCloudInfo.h"
#include "vmware/VMWareInfo.h"

namespace {

// Turns an instance type into a hypervisor object. CreateObject constructs some types directly and
// looks the others up in a table that names a library and its entry, which LoadPluginObject then
// loads and calls. An unlisted type or a failed load gives null, so callers must check the result.
// The caller owns the object and ends it with DeleteObject.
const char* const kCreateObjectSig = "static IVMInfo* IVMInfo::CreateObject(VirtualServerInstanceType, ZXJobID)";

// One type's route to its plug-in. The members point at string literals, so rows own nothing and
// need no cleanup.
struct SPluginRow {
    int nType;
    const char* pszLogText;
    const char* pszFileName;
    const char* pszEntryName;
};

// Types that share a library still need a row each, because the lookup matches the exact number.
// Rows 401, 402 and 403 lead to the same entry, which can tell them apart only by the type passed
// to it.
const SPluginRow c_pluginRows[] = {
    {301, "In IVMInfo::CreateObject(APP_VIRTSERV_AMAZON)", "libZXAmazonInfo.so", "CreateAmazonInfoObject"},
    {401, "In IVMInfo::CreateObject(APP_VIRTSERV_AZURE)", "libZXAzureInfo.so", "CreateAzureInfoObject"},
    {402, "In IVMInfo::CreateObject(APP_VIRTSERV_AZURE)", "libZXAzureInfo.so", "CreateAzureInfoObject"},
    {403, "In IVMInfo::CreateObject(APP_VIRTSERV_AZURE)", "libZXAzureInfo.so", "CreateAzureInfoObject"},
    {501, "In IVMInfo::CreateObject(APP_VIRTSERV_RHEV)", "libZXRhevInfo.so", "CreateRhevInfoObject"},
    {601, "In IVMInfo::CreateObject(APP_VIRTSERV_NUTANIX)", "libZXNutanixInfo.so", "CreateNutanixInfoObject"},
    {701, "In IVMInfo::CreateObject(APP_VIRTSERV_ORACLEVM)", "libZXOracleVMInfo.so", "CreateOracleVMInfoObject"},
    {801, "In IVMInfo::CreateObject(APP_VIRTSERV_FUSIONCOMPUTE)", "libZXFusionComputeInfo.so",
     "CreateFusionComputeInfoObject"},
    {901, "In IVMInfo::CreateObject(APP_VIRTSERV_OPENSTACK)", "libZXOpenStackInfo.so", "CreateOpenStackInfoObject"},
    {1001, "In IVMINfo::CreateObject(APP_VIRTSERV_DOCKER)", "libZXDockerInfo.so", "CreateDockerInfoObject"},
    {1101, "In IVMInfo::CreateObject(APP_VIRTSERV_ORACLE_CLOUD)", "libZXOracleCloudInfo.so",
     "CreateOracleCloudInfoObject"},
    {1102, "In IVMInfo::CreateObject(APP_VIRTSERV_ORACLE_CLOUD)", "libZXOracleCloudInfo.so",
     "CreateOracleCloudInfoObject"},
    {1301, "In IVMInfo::CreateObject(APP_VIRTSERV_GOOGLE_CLOUD)", "libZXGoogleCloudInfo.so",
     "CreateGoogleCloudInfoObject"},
    {1401, "In IVMInfo::CreateObject(APP_VIRTSERV_ALI_CLOUD)", "libZXAliCloudInfo.so", "CreateAliCloudInfoObject"},
    {1501, "In IVMInfo::CreateObject(APP_VIRTSERV_KUBERNETES)", "libZXK8sInfo.so", "CreateK8sInfoObject"},
    {1502, "In IVMInfo::CreateObject(APP_VIRTSERV_REDHAT_OPENSHIFT)", "libZXOpenShiftInfo.so",
     "CreateOpenShiftInfoObject"},
};

// Returns the first row with this number, so a second row for the same type would never be
// reached. The pointer refers to the static table and stays valid.
const SPluginRow* FindPluginRow(int type) {
    for (const SPluginRow& row : c_pluginRows) {
        if (row.nType == type) return &row;
    }
    return nullptr;
}

}  // namespace

namespace VMInfoFactory {

// The type has no part in choosing the library; it is only handed to the entry as an int. The
// caller must therefore pass a file and entry name that suit the type.
IVMInfo* LoadPluginObject(const std::string& homeDirectory, const std::string& fileName,
                          const std::string& entryName, VirtualServerInstanceType type) {
    EvDebug log;
    // Without a home directory the bare file name would be looked up along
    // the system's library search path, where any library of that name could
    // answer.
    if (homeDirectory.empty()) {
        log.Error(kCreateObjectSig, "Home directory is empty, not loading library [%s]", fileName.c_str());
        return nullptr;
    }
    std::string path = homeDirectory;
    FXPath::Append(path, fileName);

    // Not unloaded when the loader ends: the objects the library makes live on.
    CWqLibrary library(false);
    CWqError error = library.Load(path, true);
    if (error.IsError()) {
        log.Error(kCreateObjectSig, "Failed to load library [%s], %s", path.c_str(), error.AsString().c_str());
        return nullptr;
    }
    void* address = nullptr;
    error = library.GetAddress(entryName, &address);
    if (error.IsError()) {
        log.Error(kCreateObjectSig, "Failed to get address of [%s] from library [%s], %s", entryName.c_str(),
                  path.c_str(), error.AsString().c_str());
        return nullptr;
    }
    // The address carries no type, so nothing checks the entry's signature. Every plug-in entry
    // has to match PFN_CreatePluginInfoObject exactly.
    PFN_CreatePluginInfoObject create = reinterpret_cast<PFN_CreatePluginInfoObject>(address);
    IVMInfo* object = nullptr;
    // The entry reports failure with 0. As object starts out null, an entry that returns non-zero
    // without setting it still leads to a null result rather than a stray pointer.
    if (create(static_cast<int>(type), &object) == 0) {
        log.Error(kCreateObjectSig, "Failed to create VMInfo object from [%s] library [%s]", entryName.c_str(),
                  path.c_str());
        return nullptr;
    }
    return object;
}

}  // namespace VMInfoFactory

IVMInfo* IVMInfo::CreateObject(VirtualServerInstanceType type, ZXJobID /*jobId*/) {
    EvDebug log;
    log.DebugLvl(2, kCreateObjectSig, "Start >>>");

    if (type == APP_VIRTSERV_ESX || type == APP_VIRTSERV_VIRTUAL_CENTER) {
        log.DebugLvl(2, kCreateObjectSig, "%s",
                     type == APP_VIRTSERV_ESX ? "APP_VIRTSERV_ESX" : "APP_VIRTSERV_VIRTUAL_CENTER");
        return new CVMWareInfo(type);
    }
    if (type == APP_VIRTSERV_VCLOUD) {
        log.DebugLvl(2, kCreateObjectSig, "In IVMInfo::CreateObject(APP_VIRTSERV_VCLOUD)");
        return new CVCloudInfo(type);
    }

    // Reached only by types not built above. A missing row is not logged as an error; the caller
    // just gets null.
    const SPluginRow* row = FindPluginRow(static_cast<int>(type));
    if (!row) {
        log.DebugLvl(2, kCreateObjectSig, "End <<<");
        return nullptr;
    }
    log.DebugLvl(2, kCreateObjectSig, "%s", row->pszLogText);
    std::string fileName = row->pszFileName;
    std::string entryName = row->pszEntryName;
    if (type == APP_VIRTSERV_REDHAT_OPENSHIFT) {
        // Starts at 0 so that the OpenShift library stays selected if the lookup leaves the number
        // untouched.
        unsigned int useK8s = 0;
        ZXPlatformInfo().getNumber("VirtualServer", "bUseK8sForRHOS", &useK8s);
        if (useK8s != 0) {
            log.DebugLvl(2, kCreateObjectSig, "Using K8s agent for Openshift");
            // Used without a null check because the table holds a Kubernetes row. Removing that
            // row would make the next line dereference null.
            const SPluginRow* k8s = FindPluginRow(APP_VIRTSERV_KUBERNETES);
            fileName = k8s->pszFileName;
            entryName = k8s->pszEntryName;
        }
    }
    // The type is passed on unchanged. With the Kubernetes switch on, libZXK8sInfo.so is loaded
    // but its entry still receives the OpenShift type, 1502 in the table.
    return VMInfoFactory::LoadPluginObject(ZXPI_Base().getHomeDirectory(), fileName, entryName, type);
}

IVMInfo* IVMInfo::CreateObject(VirtualServerInstanceType type) { return CreateObject(type, 0); }

// Null is accepted, so the result of a failed CreateObject can be passed in. The downcast has no
// run-time check, so an object not derived from CVMInfo must not come here.
void IVMInfo::DeleteObject(IVMInfo* object) {
    EvDebug().DebugLvl(2, "static void IVMInfo::DeleteObject(IVMInfo*)", "Start >>>");
    if (!object) return;
    // Every object of the factory, plug-ins included, is built on CVMInfo,
    // whose virtual destructor is the one to run.
    delete static_cast<CVMInfo*>(object);
}

// The type is ignored; the answer is true for plug-in types as well.
bool IVMInfo::IsMultiHostAware(VirtualServerInstanceType) {
    EvDebug().DebugLvl(2, "static bool IVMInfo::IsMultiHostAware(VirtualServerInstanceType)", "Start >>>");
    return true;
}
