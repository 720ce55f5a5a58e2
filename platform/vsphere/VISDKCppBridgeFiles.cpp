// Datastore file transfers and tag attachment of the bridge over the
// simulated server: datastore files are files of the datastore's folder.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace fs = std::filesystem;

namespace VISDKCppBridge {

namespace {
// Moves files between local paths and the folders that stand for datastores, checks that such
// files exist, and attaches tags to machines. Transfers run in a fixed order: Begin, the world
// hold, the privilege where a host is addressed for a download or upload, ResolveTransfer for the
// local path behind the datastore name, then the copy. ResolveTransfer serves two roads, directly
// to one host or through a data center. The tag calls share only Begin and the hold with the rest,
// and find the machine by its moref.
const char* const kHostFilePrivilege = "Host.Config.SystemManagement";
// The data center an ESX host calls its own.
const char* const kEsxDatacenter = "ha-datacenter";

// Adds the slash only between a folder and a file that lacks one: "ds1", "vm" and "vm.vmx" give
// "[ds1] vm/vm.vmx". An empty folder gives "[ds1] vm.vmx", and an empty file leaves the folder
// without a trailing slash.
std::string DatastorePath(const std::string& datastore, const std::string& folder, const std::string& file) {
    std::string path = "[" + datastore + "] " + folder;
    if (!folder.empty() && folder.back() != '/' && !file.empty()) path += "/";
    return path + file;
}

// Goes by the datastore's own list of hosts and says nothing about whether the host is connected.
bool Mounts(const VSphereSim::SimDatastore& ds, const std::string& host) {
    return std::find(ds.hosts.begin(), ds.hosts.end(), host) != ds.hosts.end();
}

// True when the lexical and the resolved local path both stay inside the
// datastore's folder (a link inside the folder must not lead out of it).
bool InsideFolder(const std::string& root, const std::string& local) {
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and accepts a missing
    // tail, so the target of an upload can be checked before it is there.
    fs::path base = fs::weakly_canonical(fs::path(root), ec);
    if (ec) return false;
    fs::path target = fs::weakly_canonical(fs::path(local), ec);
    if (ec) return false;
    // Compares whole path components and not characters, so /data/ds10 does not count as inside
    // /data/ds1. The root itself counts as inside.
    auto b = base.begin(), t = target.begin();
    for (; b != base.end(); ++b, ++t)
        if (t == target.end() || *b != *t) return false;
    return true;
}

// stat follows links, so a link to a regular file passes; a folder or a missing path does not.
bool IsRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where a transfer ends on the datastore side, after the checks shared by
// every road. Called with the world's lock held.
bool ResolveTransfer(VSphereSim::World& world, bool vcenterSession, const std::string& host, bool direct,
                     const std::string& datacenter, const std::string& fileName, const std::string& folder,
                     const std::string& datastore, std::string& remote, std::string& error) {
    // The name must be a single path component. Subfolders belong in the folder argument, and a
    // slash here would let the name choose another folder.
    if (fileName.empty() || fileName == "." || fileName == ".." || fileName.find('/') != std::string::npos) {
        error = "Invalid file name '" + fileName + "'.";
        return false;
    }
    VSphereSim::SimDatastore* ds = world.FindDatastore(datastore);
    if (!ds) {
        error = "Datastore [" + datastore + "] was not found.";
        return false;
    }
    std::string path = DatastorePath(datastore, folder, fileName);
    // Fills remote, which callers may use only when the whole function returns true, since later
    // checks can still refuse.
    if (!world.LocalPath(path, remote, error)) return false;
    if (!InsideFolder(ds->strFolder, remote)) {
        error = "Invalid datastore path '" + path + "'.";
        return false;
    }
    // The direct road depends on this one host, which must exist, be connected and mount the
    // datastore. The data center is not looked at.
    if (direct) {
        VSphereSim::SimHost* h = world.FindHost(host);
        if (!h) {
            error = "Host [" + host + "] was not found.";
            return false;
        }
        if (h->nConnectionState != VSphereSim::HOST_CONNECTED) {
            error = "The host [" + host + "] is not connected.";
            return false;
        }
        if (!Mounts(*ds, host)) {
            error = "Datastore [" + datastore + "] is not mounted on host [" + host + "].";
            return false;
        }
        return true;
    }
    // An empty data center matches any datastore. A session that is not on a vCenter may also use
    // the ESX name: "ha-datacenter" passes there even if the datastore records another name, but
    // on a vCenter session it must match like any other.
    if (!datacenter.empty() && datacenter != ds->strDatacenter && (vcenterSession || datacenter != kEsxDatacenter)) {
        error = "Datacenter [" + datacenter + "] does not hold datastore [" + datastore + "].";
        return false;
    }
    // Without a named host, one connected host that has the datastore is enough. Names in the list
    // that match no host are passed over.
    for (const auto& hn : ds->hosts) {
        VSphereSim::SimHost* h = world.FindHost(hn);
        if (h && h->nConnectionState == VSphereSim::HOST_CONNECTED) return true;
    }
    error = "Datastore [" + datastore + "] is not reachable through any connected host.";
    return false;
}

// Overwrites an existing target, so a caller that must not replace a file has to check before
// calling. The error_code form reports failure through error and not by an exception.
bool CopyLocal(const std::string& from, const std::string& to, std::string& error) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        error = "Cannot copy [" + from + "] to [" + to + "]: " + ec.message();
        return false;
    }
    return true;
}
}  // namespace

int CVISDKCppBridge::IsDatastoreConnected(const std::string& datastore, const std::string& host) {
    if (!Begin("IsDatastoreConnected", CallArgs({datastore, host}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    VSphereSim::SimDatastore* ds = m_world->FindDatastore(datastore);
    if (!ds) return Fail("Datastore [" + datastore + "] was not found.");
    // Checked before the hosts, so an inaccessible datastore fails even when a connected host
    // lists it.
    if (!ds->bAccessible) return Fail("Datastore [" + datastore + "] is not accessible.");
    for (const auto& hn : ds->hosts) {
        // An empty host accepts any connected host of the datastore; a given one narrows the
        // search to itself. An unknown host therefore ends in the same message as a disconnected
        // one.
        if (!host.empty() && hn != host) continue;
        VSphereSim::SimHost* h = m_world->FindHost(hn);
        if (h && h->nConnectionState == VSphereSim::HOST_CONNECTED) return 1;
    }
    return Fail(host.empty() ? "Datastore [" + datastore + "] is not mounted on any connected host."
                             : "Datastore [" + datastore + "] is not connected on host [" + host + "].");
}

bool CVISDKCppBridge::CheckDownloadFromHostPrivilege(const std::string& host) {
    if (!Begin("CheckDownloadFromHostPrivilege", CallArgs({host}), true)) return false;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    if (!m_world->FindHost(host)) return Fail("Host [" + host + "] was not found.");
    // The privilege is looked up for the session's account alone; the host only has to exist.
    if (!m_world->HasPrivilege(m_strUser, kHostFilePrivilege))
        return Fail(std::string("The account lacks the privilege ") + kHostFilePrivilege + ".");
    return true;
}

int CVISDKCppBridge::DownloadDatastoreFileFromHost(const std::string& host, const std::string& fileName,
                                                   const std::string& folder, const std::string& datastore,
                                                   const std::string& localPath) {
    if (!Begin("DownloadDatastoreFileFromHost", CallArgs({host, fileName, folder, datastore, localPath}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    // Comes before the path is resolved, so an account without the privilege gets the same answer
    // whether or not the host or file exists.
    if (!m_world->HasPrivilege(m_strUser, kHostFilePrivilege))
        return Fail("Permission to perform this operation was denied.");
    std::string remote, error;
    // The true flag picks the direct road, which is why the data center is left empty.
    if (!ResolveTransfer(*m_world, m_bVCenter, host, true, "", fileName, folder, datastore, remote, error))
        return Fail(error);
    if (localPath.empty()) return Fail("No local path was given.");
    // Tested after resolving, because ResolveTransfer checks the place and not whether the file is
    // there.
    if (!IsRegularFile(remote)) return Fail("File " + DatastorePath(datastore, folder, fileName) + " was not found");
    if (!CopyLocal(remote, localPath, error)) return Fail(error);
    return 1;
}

// Goes through the data center road, with no host named and no host privilege asked for. An
// existing file at localPath is replaced.
int CVISDKCppBridge::DownloadDatastoreFile(const std::string& fileName, const std::string& folder,
                                           const std::string& datastore, const std::string& datacenter,
                                           const std::string& localPath) {
    if (!Begin("DownloadDatastoreFile", CallArgs({fileName, folder, datastore, datacenter, localPath}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string remote, error;
    if (!ResolveTransfer(*m_world, m_bVCenter, "", false, datacenter, fileName, folder, datastore, remote, error))
        return Fail(error);
    if (localPath.empty()) return Fail("No local path was given.");
    if (!IsRegularFile(remote)) return Fail("File " + DatastorePath(datastore, folder, fileName) + " was not found");
    if (!CopyLocal(remote, localPath, error)) return Fail(error);
    return 1;
}

int CVISDKCppBridge::CheckDatastoreFile(const std::string& fileName, const std::string& folder,
                                        const std::string& datastore, const std::string& datacenter, bool isFolder) {
    if (!Begin("CheckDatastoreFile", CallArgs({fileName, folder, datastore, datacenter, isFolder ? "1" : "0"}), true))
        return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string remote, error;
    // A file goes through the full transfer checks, since it has a name to resolve. A folder has
    // no file name, which ResolveTransfer would refuse, so it is checked separately below.
    if (!isFolder) {
        if (!ResolveTransfer(*m_world, m_bVCenter, "", false, datacenter, fileName, folder, datastore, remote, error))
            return Fail(error);
        if (!IsRegularFile(remote)) return Fail("File " + DatastorePath(datastore, folder, fileName) + " was not found");
        return 1;
    }
    const VSphereSim::SimDatastore* ds = m_world->FindDatastore(datastore);
    if (!ds) return Fail("Datastore [" + datastore + "] was not found.");
    // A folder that starts with a bracket is already a full datastore path and is taken as it is;
    // otherwise "[ds1] vm" is built from "ds1" and "vm".
    const std::string path = !folder.empty() && folder[0] == '[' ? folder : DatastorePath(datastore, folder, "");
    VSphereSim::SimDatastorePath parts;
    // A full path could name another datastore than the argument. It must be the same one, because
    // the folder check below uses the root of the datastore found by the argument.
    if (!VSphereSim::SplitDatastorePath(path, parts) || parts.strDatastore != datastore)
        return Fail("Invalid datastore path '" + path + "'.");
    if (!m_world->LocalPath(path, remote, error)) return Fail(error);
    if (!InsideFolder(ds->strFolder, remote)) return Fail("Invalid datastore path '" + path + "'.");
    std::error_code ec;
    if (!fs::is_directory(remote, ec)) return Fail("Folder " + path + " was not found");
    return 1;
}

// Source and copy share one folder and datastore; only the file name changes. An empty host skips
// the host check.
int CVISDKCppBridge::CopyDatastoreFile(const std::string& fileName, const std::string& newFileName,
                                       const std::string& folder, const std::string& datastore,
                                       const std::string& datacenter, const std::string& host) {
    if (!Begin("CopyDatastoreFile", CallArgs({fileName, newFileName, folder, datastore, datacenter, host}), true))
        return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string from, to, error;
    // Both names pass the same checks before anything is touched, and the first failure leaves its
    // reason in error.
    if (!ResolveTransfer(*m_world, m_bVCenter, "", false, datacenter, fileName, folder, datastore, from, error) ||
        !ResolveTransfer(*m_world, m_bVCenter, "", false, datacenter, newFileName, folder, datastore, to, error))
        return Fail(error);
    if (!host.empty()) {
        const VSphereSim::SimHost* h = m_world->FindHost(host);
        if (!h) return Fail("Host [" + host + "] was not found.");
        // The pointer can be used without a test: ResolveTransfer has already found this
        // datastore, and the world is still held.
        if (!Mounts(*m_world->FindDatastore(datastore), host))
            return Fail("Datastore [" + datastore + "] is not mounted on host [" + host + "].");
    }
    if (!IsRegularFile(from)) return Fail("File " + DatastorePath(datastore, folder, fileName) + " was not found");
    std::error_code ec;
    // CopyLocal would overwrite, so an existing target is refused here. This also stops a copy
    // onto its own name.
    if (fs::exists(to, ec))
        return Fail("Cannot complete the operation because the file or folder " +
                    DatastorePath(datastore, folder, newFileName) + " already exists");
    if (!CopyLocal(from, to, error)) return Fail(error);
    return 1;
}

namespace {
// Stores the local file at the remote path, cut short when the world says
// so.
bool StoreUpload(VSphereSim::World& world, const std::string& localPath, const std::string& remote,
                 std::string& error) {
    if (localPath.empty()) {
        error = "No local path was given.";
        return false;
    }
    if (!IsRegularFile(localPath)) {
        error = "The local file [" + localPath + "] was not found.";
        return false;
    }
    std::error_code ec;
    // Creates missing folders on the way to the target. A failure is not reported here; the copy
    // that follows then fails and gives the reason.
    fs::create_directories(fs::path(remote).parent_path(), ec);
    if (!CopyLocal(localPath, remote, error)) return false;
    long long keep = 0;
    // The cut is asked for only after a successful copy, so a refused upload does not reach it.
    // With keep at 4096 a file of 10000 bytes shrinks to 4096, while one of 3000 stays whole. The
    // upload still returns true, so a caller learns of a short file only by checking its size.
    if (world.TakeUploadCut(keep) && static_cast<unsigned long long>(keep) < fs::file_size(remote, ec))
        fs::resize_file(remote, static_cast<uintmax_t>(keep), ec);
    return true;
}
}  // namespace

int CVISDKCppBridge::UploadDatastoreFileToHost(const std::string& host, const std::string& fileName,
                                               const std::string& folder, const std::string& datastore,
                                               const std::string& localPath) {
    if (!Begin("UploadDatastoreFileToHost", CallArgs({host, fileName, folder, datastore, localPath}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    if (!m_world->HasPrivilege(m_strUser, kHostFilePrivilege))
        return Fail("Permission to perform this operation was denied.");
    std::string remote, error;
    // The order matters: StoreUpload runs only if ResolveTransfer succeeded, since remote is not
    // checked before that. Both write to the same error, so one Fail serves either.
    if (!ResolveTransfer(*m_world, m_bVCenter, host, true, "", fileName, folder, datastore, remote, error) ||
        !StoreUpload(*m_world, localPath, remote, error))
        return Fail(error);
    return 1;
}

int CVISDKCppBridge::UploadDatastoreFile(const std::string& fileName, const std::string& folder,
                                         const std::string& datastore, const std::string& datacenter,
                                         const std::string& localPath) {
    if (!Begin("UploadDatastoreFile", CallArgs({fileName, folder, datastore, datacenter, localPath}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string remote, error;
    // Uses the data center road, then the same StoreUpload as the host upload, so missing folders
    // and a cut behave alike on both.
    if (!ResolveTransfer(*m_world, m_bVCenter, "", false, datacenter, fileName, folder, datastore, remote, error) ||
        !StoreUpload(*m_world, localPath, remote, error))
        return Fail(error);
    return 1;
}

int CVISDKCppBridge::GetDetailsForFileOnHost(const std::string& host, const std::string& datastore,
                                             const std::string& folder, const std::string& fileName, bool isFolder,
                                             bool withDetails, VMInfoStructs::SVMFile& file) {
    if (!Begin("GetDetailsForFileOnHost",
               CallArgs({host, datastore, folder, fileName, isFolder ? "true" : "false", withDetails ? "true" : "false"}),
               true))
        return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string remote, error;
    // A given host takes the direct road; an empty one accepts any connected host of the
    // datastore. A folder is also named through fileName, by its last component, because an empty
    // name is refused.
    if (!ResolveTransfer(*m_world, m_bVCenter, host, !host.empty(), "", fileName, folder, datastore, remote, error))
        return Fail(error);
    std::string path = DatastorePath(datastore, folder, fileName);
    struct stat st;
    // The kind must match the request: a folder asked for as a file counts as not found, and the
    // reverse.
    if (stat(remote.c_str(), &st) != 0 || (isFolder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
        return Fail("File " + path + " was not found");
    VMInfoStructs::SVMFile record;
    record.strFileName = path;
    // Size and modification time are copied only on request; the path is filled in either way.
    if (withDetails) {
        record.llFileSize = static_cast<UINT64>(st.st_size);
        record.llModifyTime = static_cast<UINT64>(st.st_mtime);
    }
    file = record;
    return 1;
}

int CVISDKCppBridge::GetSnapshotFileNameUsingSnapMoref(const std::string& vmName, const std::string& vmGuid,
                                                       const std::string& snapMoref, std::string& path) {
    if (!Begin("GetSnapshotFileNameUsingSnapMoref", CallArgs({vmName, vmGuid, snapMoref}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    // m_bUseInstanceUuid goes along with the GUID into the lookup, and the reason for a miss comes
    // back in error.
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);
    if (!vm) return Fail(error);
    VSphereSim::SimSnapshot* snap = VSphereSim::World::FindSnapshot(*vm, snapMoref);
    if (!snap) return Fail("The snapshot [" + snapMoref + "] of virtual machine [" + vm->strName + "] was not found.");
    // The state file comes first, before the delta disks.
    if (snap->vecFiles.empty()) return Fail("The snapshot [" + snapMoref + "] has no state file.");
    // Written only once the snapshot and its first file are known, so path keeps its old value on
    // failure.
    path = snap->vecFiles.front();
    return 1;
}

int CVISDKCppBridge::AttachTagsToVM(const std::string& vmMoref,
                                    const std::vector<VMInfoStructs::SInventoryInfo>& tags) {
    std::string names;
    // Joins the tag names into one call argument: "gold" and "daily" become "gold|daily". No tag
    // gives an empty string.
    for (const auto& t : tags) names += (names.empty() ? "" : "|") + t.strName;
    if (!Begin("AttachTagsToVM", CallArgs({vmMoref, names}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    VSphereSim::SimVM* vm = m_world->FindVMByMoref(vmMoref);
    if (!vm) return Fail("The virtual machine [" + vmMoref + "] was not found.");
    // Every tag is checked before any is attached.
    std::vector<std::string> ids;
    for (const auto& t : tags) {
        if (t.eType != VMInfoStructs::INVENTORY_TYPE_TAG) return Fail("[" + t.strName + "] is not a tag.");
        const VSphereSim::SimTag* found = nullptr;
        // The id is tried first, and an empty id is skipped so that it matches nothing.
        for (const auto& s : m_world->tags)
            if (!t.strId.empty() && s.strId == t.strId) found = &s;
        // The name is a fallback, used when the id is empty or unknown; the first tag with that
        // name wins.
        for (const auto& s : m_world->tags)
            if (!found && s.strName == t.strName) found = &s;
        if (!found) return Fail("The tag [" + t.strName + "] was not found.");
        ids.push_back(found->strId);
    }
    // Reached only when every tag was found, so a bad entry late in the list leaves the machine's
    // tags unchanged. The stored id is the world's own, even when the tag was matched by name.
    for (const auto& id : ids) vm->tags.insert(id);
    m_world->Log("Tags attached to virtual machine [" + vm->strName + "]", vm->strHost);
    return 1;
}

int CVISDKCppBridge::GetTagsForVM(const std::string& vmMoref, std::vector<VMInfoStructs::SInventoryInfo>& tags) {
    if (!Begin("GetTagsForVM", CallArgs({vmMoref}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    VSphereSim::SimVM* vm = m_world->FindVMByMoref(vmMoref);
    if (!vm) return Fail("The virtual machine [" + vmMoref + "] was not found.");
    // Walks the world's tags and not the machine's ids, so results come in the world's order and
    // an id with no tag behind it is left out. Matches are appended to whatever the caller's list
    // already holds.
    for (const auto& t : m_world->tags) {
        if (!vm->tags.count(t.strId)) continue;
        VMInfoStructs::SInventoryInfo tag;
        tag.strName = t.strName;
        tag.strId = t.strId;
        tag.eType = VMInfoStructs::INVENTORY_TYPE_TAG;
        tags.push_back(tag);
    }
    return 1;
}

}  // namespace VISDKCppBridge
