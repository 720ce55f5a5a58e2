/*
 * Saves disk lists and the state of a restore job as JSON files and rebuilds them from there, so
 * the data can outlive the process that wrote it. The save functions build a JSON value and hand
 * it to Write; the load functions get it back through Read. Both kinds of file describe a disk
 * through the pair DiskJson and DiskOf. Saving and loading must use the same key names, so a
 * change on one side needs its match on the other.
 */
#include "tests/vmware/crash/CrashJob.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace ZxTest {
namespace {
using nlohmann::json;

// DiskOf looks up every key written here, so renaming or dropping one makes loading throw. A new
// SDisk field is lost on the round trip until both functions handle it.
json DiskJson(const VMInfoStructs::SDisk& d) {
    return json{{"file", d.strFileName},
                {"type", static_cast<int>(d.eDiskType)},
                {"guid", d.strDiskGuid},
                {"changeId", d.strChangeId},
                {"key", d.nDeviceKey},
                {"maxSize", d.llMaxSize},
                {"currSize", d.llCurrSize},
                {"bus", d.strBusType},
                {"busNumber", d.nBusNumber},
                {"unit", d.nUnitNumber},
                {"label", d.strLabel},
                {"datastore", d.strDatastoreName},
                {"provisioning", d.nProvisioningType},
                {"index", d.strIndexName},
                {"backupFile", d.strBackupFileName},
                {"restoreFile", d.strRestoreFileName},
                {"backing", d.nBackingKind},
                {"parent", d.strParentPath},
                {"newFile", d.strNewFilePath}};
}

// at() throws if a key is missing, and the conversions throw on an unsuitable JSON type, so a file
// with another layout raises an exception instead of yielding a half-filled disk.
VMInfoStructs::SDisk DiskOf(const json& j) {
    VMInfoStructs::SDisk d;
    d.strFileName = j.at("file");
    // The enum is stored as its number, so the program that saves and the one that loads must
    // agree on the values of DiskType_t.
    d.eDiskType = static_cast<DiskType_t>(j.at("type").get<int>());
    d.strDiskGuid = j.at("guid");
    d.strChangeId = j.at("changeId");
    d.nDeviceKey = j.at("key");
    d.llMaxSize = j.at("maxSize");
    d.llCurrSize = j.at("currSize");
    d.strBusType = j.at("bus");
    d.nBusNumber = j.at("busNumber");
    d.nUnitNumber = j.at("unit");
    d.strLabel = j.at("label");
    d.strDatastoreName = j.at("datastore");
    d.nProvisioningType = j.at("provisioning");
    d.strIndexName = j.at("index");
    d.strBackupFileName = j.at("backupFile");
    d.strRestoreFileName = j.at("restoreFile");
    d.nBackingKind = j.at("backing");
    d.strParentPath = j.at("parent");
    d.strNewFilePath = j.at("newFile");
    return d;
}

// The text goes to a second file, path plus .new, which is then renamed over path. A process
// killed during the writing therefore leaves the previous file under its name, and trunc discards
// what such a run left in the .new file.
void Write(const json& j, const std::string& path) {
    std::ofstream out(path + ".new", std::ios::trunc);
    out << j.dump(1);
    // Closing flushes the buffered text; renaming before that could put an incomplete file under
    // the final name.
    out.close();
    std::rename((path + ".new").c_str(), path.c_str());
}

// False means the file could not be opened, and j is then unchanged. Text that is not valid JSON
// makes parse throw, so callers see an absent file and a damaged one differently.
bool Read(const std::string& path, json& j) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    j = json::parse(text.str());
    return true;
}
}  // namespace

void SaveDisks(const std::vector<VMInfoStructs::SDisk>& disks, const std::string& path) {
    // Starting from array() writes an empty vector as [], where a default json value would come
    // out as null.
    json list = json::array();
    for (const auto& d : disks) list.push_back(DiskJson(d));
    Write(list, path);
}

// A file that cannot be opened gives an empty vector, the same result as a saved empty list.
// Otherwise the disks keep their saved order.
std::vector<VMInfoStructs::SDisk> LoadDisks(const std::string& path) {
    std::vector<VMInfoStructs::SDisk> disks;
    json list;
    if (Read(path, list))
        for (const auto& j : list) disks.push_back(DiskOf(j));
    return disks;
}

// A field survives only if it is named here. Of m_newVMInfo, seven fields are kept in the nested
// newVM object.
void SaveRestoreJob(const RestoreCtx& ctx, const std::string& path) {
    json disks = json::array();
    for (const auto& d : ctx.m_vecDisks) disks.push_back(DiskJson(d));
    const auto& vm = ctx.m_newVMInfo;
    Write(json{{"vmName", ctx.m_strVMName},
               {"destHost", ctx.m_strDestHost},
               {"destDatastore", ctx.m_strDestDatastore},
               {"destPool", ctx.m_strDestResourcePool},
               {"oldVMName", ctx.m_strOldVMName},
               {"newGuid", ctx.m_strNewVMGuid},
               {"keepNewGuid", ctx.m_bKeepNewGuid},
               {"proxyName", ctx.m_strProxyVMName},
               {"proxyGuid", ctx.m_strProxyVMGuid},
               {"created", ctx.m_bVMCreated},
               {"existingGuid", ctx.m_strExistingVMGuid},
               {"protectiveSnapshot", ctx.m_strReplicationSnapshot},
               {"oldBios", ctx.m_strOldBiosUuid},
               {"oldInstance", ctx.m_strOldInstanceUuid},
               {"newBios", ctx.m_strNewBiosUuid},
               {"newInstance", ctx.m_strNewInstanceUuid},
               {"cbt", ctx.m_bCBTRestore},
               {"cbtRunning", ctx.m_bCBTRestoreRunning},
               {"destDeleted", ctx.m_bDestVMDeleted},
               {"newVM",
                {{"name", vm.strVMName},
                 {"guid", vm.strVMGuid},
                 {"bios", vm.strBiosUuid},
                 {"instance", vm.strInstanceUuid},
                 {"config", vm.strConfigFilePath},
                 {"moref", vm.strMoref},
                 {"datastore", vm.strDatastoreName}}},
               {"disks", disks}},
          path);
}

// If the file cannot be opened, ctx stays untouched and the result is false. A missing key throws
// partway, when earlier fields are already overwritten. Members of ctx that have no key here keep
// their old values.
bool LoadRestoreJob(RestoreCtx& ctx, const std::string& path) {
    json j;
    if (!Read(path, j)) return false;
    ctx.m_strVMName = j.at("vmName");
    ctx.m_strDestHost = j.at("destHost");
    ctx.m_strDestDatastore = j.at("destDatastore");
    ctx.m_strDestResourcePool = j.at("destPool");
    ctx.m_strOldVMName = j.at("oldVMName");
    ctx.m_strNewVMGuid = j.at("newGuid");
    ctx.m_bKeepNewGuid = j.at("keepNewGuid");
    ctx.m_strProxyVMName = j.at("proxyName");
    ctx.m_strProxyVMGuid = j.at("proxyGuid");
    ctx.m_bVMCreated = j.at("created");
    ctx.m_strExistingVMGuid = j.at("existingGuid");
    ctx.m_strReplicationSnapshot = j.at("protectiveSnapshot");
    ctx.m_strOldBiosUuid = j.at("oldBios");
    ctx.m_strOldInstanceUuid = j.at("oldInstance");
    ctx.m_strNewBiosUuid = j.at("newBios");
    ctx.m_strNewInstanceUuid = j.at("newInstance");
    ctx.m_bCBTRestore = j.at("cbt");
    ctx.m_bCBTRestoreRunning = j.at("cbtRunning");
    ctx.m_bDestVMDeleted = j.at("destDeleted");
    const json& vm = j.at("newVM");
    ctx.m_newVMInfo.strVMName = vm.at("name");
    ctx.m_newVMInfo.strVMGuid = vm.at("guid");
    ctx.m_newVMInfo.strBiosUuid = vm.at("bios");
    ctx.m_newVMInfo.strInstanceUuid = vm.at("instance");
    ctx.m_newVMInfo.strConfigFilePath = vm.at("config");
    ctx.m_newVMInfo.strMoref = vm.at("moref");
    ctx.m_newVMInfo.strDatastoreName = vm.at("datastore");
    // The other fields are assigned but disks are appended, so a reused ctx would otherwise hold
    // its old disks in front of the loaded ones.
    ctx.m_vecDisks.clear();
    for (const auto& d : j.at("disks")) ctx.m_vecDisks.push_back(DiskOf(d));
    return true;
}
}  // namespace ZxTest
