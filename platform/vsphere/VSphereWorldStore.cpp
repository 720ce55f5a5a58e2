/*
 * Keeps a simulated world in a folder from one process to the next: its records go to a JSON file,
 * and a locked file beside it keeps other processes out. OpenKeptWorld takes the lock, then reads
 * the records back and settles them against the files on disk, or builds the world from its
 * description when there are no records; KeepWorld does the same locking for a world already in
 * memory. Both end in Attach, which saves once and gives the world a callback that shares the
 * Keeper, and with it the lock. KeepChanges runs that callback, and Save writes only when the text
 * has changed. The lock has to come before the records are read.
 */
#include "platform/vsphere/VSphereWorldStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/log/EvDebug.h"
#include "platform/vdisk/VDisk.h"
#include "platform/vdisk/VDiskDescriptor.h"
#include "platform/vsphere/VSphereWorldLoader.h"

namespace VSphereSim {

// The records as the state file keeps them: every field by its own name, a
// field the file lacks keeps its default (a file of an older build loads).
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimServerInfo, strName, bVCenter, strVersion, strBuild,
                                                strApiVersion, strFullName, strInstanceUuid, strThumbprint,
                                                strVendor, strOsType)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimAccount, strUser, strPassword, privileges)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimDatacenter, strName, strMoref)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimCluster, strName, strMoref, strDatacenter)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimLun, strCanonicalName, strUuid, llSize, strVendor, pages)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimHost, strName, strMoref, strDatacenter, strCluster, strVersion,
                                                strBuild, strFullName, nConnectionState, bMaintenanceMode, networks,
                                                luns, kernelIps, logLines, options)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimDatastore, strName, strMoref, strDatacenter, strType, strUuid,
                                                strUrl, llCapacity, llUsedOutside, bAccessible, strFolder, hosts,
                                                luns, strRemoteHost, strRemotePath, storagePolicies)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimStorageArray, strName, strVendor, engines, datastores,
                                                nSnapPersistence, luns, strAdapterType)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimNetwork, strName, strMoref, strDatacenter)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimResourcePool, strName, strMoref, strOwner, strParent)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimFolder, strName, strMoref, strDatacenter, strParent)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimVApp, strName, strMoref, strResourcePool, networks)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimTag, strId, strName, strCategory)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimDisk, strLabel, nKey, strFile, vecDeltas, llCapacity, bThin,
                                                bIndependent, strMode, nDiskType, strStoragePolicy,
                                                strControllerType, nBus, nUnit, strUuid, strLun, deltaParents)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimNic, strLabel, strNetwork, strMac, strAdapterType, bConnected)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimSnapshot, strMoref, nId, strName, strDescription, strParent,
                                                llCreateTime, bQuiesced, bMemory, bBackup, nPowerState, vecFiles,
                                                vecDiskFiles, bConfigFrozen, vecNics, nNumCPU, llMemoryMB,
                                                vecDetachedDiskFiles)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimCdrom, strLabel, strImage)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(
    SimVM, strName, strGuid, strInstanceUuid, strMoref, strHost, strDatacenter, strResourcePool, strFolder, strVApp,
    strConfigFile, nPowerState, strGuestOSName, strGuestOSType, strGuestId, nNumCPU, llMemoryMB, strHardwareVersion,
    bToolsRunning, ipAddresses, disks, nics, extraConfig, customFields, snapshots, strCurrentSnapshot,
    nNextSnapshotId, tags, counters, bTemplate, bChangeTracking, bConsolidationNeeded, strManagedBy, strAnnotation,
    guestAccounts, guestProcesses, disabledMethods, nStubbornConsolidations, bConsolidationRetryable,
    strStoragePolicy, strIOFilterId, strCustomizationSpec, cdroms, strFirmware, bootDisks, llBootDelayMs, ullBootAtMs)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(World::SimNfsExport, servers, strPath, strFolder, bResponding)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(World::CustomSpec, strName, strDescription, strType)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(World::SimIOFilter, strCluster, strShortName, strPolicy, strFilterId,
                                                strPackage)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(World::SimOvfImportDisk, nDisk, bUploaded)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(World::SimOvfImport, strId, strVMMoref, disks, nProgress)

// A task's change lives in the process that started it; a task still
// running when that process ended never applies it.
void to_json(nlohmann::json& j, const SimTask& t) {
    // The key names have to match those in from_json below, since a key that is not found there
    // falls back to a default without an error.
    j = nlohmann::json{{"strId", t.strId},       {"strName", t.strName},     {"strTarget", t.strTarget},
                       {"strState", t.strState}, {"nProgress", t.nProgress}, {"strError", t.strError},
                       {"llStart", t.llStart},   {"llEnd", t.llEnd}};
}

void from_json(const nlohmann::json& j, SimTask& t) {
    t.strId = j.value("strId", std::string());
    t.strName = j.value("strName", std::string());
    t.strTarget = j.value("strTarget", std::string());
    // A record without a state counts as failed, so it is not mistaken for a task that is running
    // or done.
    t.strState = j.value("strState", std::string("error"));
    t.nProgress = j.value("nProgress", 0);
    t.strError = j.value("strError", std::string());
    t.llStart = j.value("llStart", 0LL);
    t.llEnd = j.value("llEnd", 0LL);
}

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

const char* const kStateName = "world-state.json";
// TakeRecords refuses a file with any other number, so raising this makes the files saved before
// unreadable. A new field needs no new number, because a missing one keeps its default.
const int kStateVersion = 1;

// Reads errno, so it has to run right after the call that failed, before a close or another call
// can change it.
std::string Errno(const std::string& what, const std::string& path) {
    return "Cannot " + what + " [" + path + "]: " + strerror(errno);
}

// Flushes a file or folder to the disk; a path that is gone needs nothing.
bool SyncPath(const std::string& path, bool folder, std::string& error) {
    const int fd = open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    // A missing path gives true. Any other failure goes through the comma expression, which sets
    // the error and gives false.
    if (fd < 0) return errno == ENOENT || (error = Errno("open", path), false);
    const bool ok = fsync(fd) == 0;
    if (!ok) error = Errno("flush", path);
    close(fd);
    return ok;
}

// The datastore paths of every file the records name.
std::vector<std::string> RecordedFiles(World& world) {
    // A disk adds its layers as well as the files DiskFiles lists for it, and snapshots add files
    // of their own, so the same path can turn up many times.
    std::vector<std::string> out;
    for (const auto& vm : world.vms) {
        out.push_back(vm.strConfigFile);
        for (const auto& disk : vm.disks) {
            for (const auto& f : disk.Layers()) out.push_back(f);
            for (const auto& f : world.DiskFiles(disk)) out.push_back(f);
        }
        for (const auto& s : vm.snapshots) {
            out.insert(out.end(), s.vecFiles.begin(), s.vecFiles.end());
            out.insert(out.end(), s.vecDiskFiles.begin(), s.vecDiskFiles.end());
            out.insert(out.end(), s.vecDetachedDiskFiles.begin(), s.vecDetachedDiskFiles.end());
        }
    }
    // Sorting comes first because unique only drops equal neighbours. The empty strings of unset
    // paths go last.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
    return out;
}

json Records(const World& world) {
    json j;
    // Each key here has its counterpart in TakeRecords, and a new collection needs a line in both.
    // The JSON object keeps its keys sorted, so an unchanged world gives the same text each time,
    // which Save relies on to skip a write.
    j["version"] = kStateVersion;
    j["nextId"] = world.NextId();
    j["server"] = world.server;
    j["accounts"] = world.accounts;
    j["datacenters"] = world.datacenters;
    j["clusters"] = world.clusters;
    j["hosts"] = world.hosts;
    j["luns"] = world.luns;
    j["datastores"] = world.datastores;
    j["networks"] = world.networks;
    j["resourcePools"] = world.resourcePools;
    j["folders"] = world.folders;
    j["vapps"] = world.vapps;
    j["tags"] = world.tags;
    j["vms"] = world.vms;
    j["storageArrays"] = world.storageArrays;
    j["tasks"] = world.tasks;
    j["serverLog"] = world.serverLog;
    j["customFieldNames"] = world.customFieldNames;
    j["nfsExports"] = world.nfsExports;
    j["firstClassDisks"] = world.firstClassDisks;
    j["customSpecs"] = world.customSpecs;
    j["ioFilters"] = world.ioFilters;
    j["ovfImports"] = world.ovfImports;
    return j;
}

template <typename T>
void Take(const json& j, const char* key, T& into) {
    // A key the file lacks leaves the world's member as it was constructed.
    if (j.contains(key)) j.at(key).get_to(into);
}

void TakeRecords(const json& j, World& world) {
    // A file without a version reads as 0 and is refused as well. The exception, like those of the
    // JSON library for values of a wrong type, is caught in OpenKeptWorld.
    if (j.value("version", 0) != kStateVersion) throw std::runtime_error("unknown version of the records");
    world.SetNextId(j.value("nextId", 1UL));
    Take(j, "server", world.server);
    Take(j, "accounts", world.accounts);
    Take(j, "datacenters", world.datacenters);
    Take(j, "clusters", world.clusters);
    Take(j, "hosts", world.hosts);
    Take(j, "luns", world.luns);
    Take(j, "datastores", world.datastores);
    Take(j, "networks", world.networks);
    Take(j, "resourcePools", world.resourcePools);
    Take(j, "folders", world.folders);
    Take(j, "vapps", world.vapps);
    Take(j, "tags", world.tags);
    Take(j, "vms", world.vms);
    Take(j, "storageArrays", world.storageArrays);
    Take(j, "tasks", world.tasks);
    Take(j, "serverLog", world.serverLog);
    Take(j, "customFieldNames", world.customFieldNames);
    Take(j, "nfsExports", world.nfsExports);
    Take(j, "firstClassDisks", world.firstClassDisks);
    Take(j, "customSpecs", world.customSpecs);
    Take(j, "ioFilters", world.ioFilters);
    Take(j, "ovfImports", world.ovfImports);
}

// What the process that saved the records left half done, as a restarted
// server finds it: its running tasks failed, its machines' guests up, and
// each machine's snapshots and layers as its files hold them.
void Settle(World& world) {
    for (auto& t : world.tasks)
        if (t.strState == "running") {
            t.strState = "error";
            t.strError = "The task was interrupted: the server restarted.";
        }
    // Boot times are on the dead process's clock: a guest that was booting
    // counts as up.
    for (auto& vm : world.vms)
        if (vm.ullBootAtMs) vm.ullBootAtMs = 1;
    // Machines that can still be used are gathered here and replace the list at the end; one whose
    // files are lost is logged and left out by not reaching the push_back.
    std::vector<SimVM> kept;
    for (auto& vm : world.vms) {
        if (!world.DatastoreFileExists(vm.strConfigFile)) {
            world.Log("Virtual machine [" + vm.strName + "] is gone: its configuration file " + vm.strConfigFile +
                      " was not found");
            continue;
        }
        // Stays true only while each file the records name for the disks and snapshots is there
        // and no layer is merged away. A whole machine keeps its records untouched; otherwise its
        // snapshots are read again from its files.
        bool whole = true;
        for (const auto& disk : vm.disks) {
            for (const auto& f : disk.Layers()) whole = whole && world.DatastoreFileExists(f);
            for (const auto& f : world.DiskFiles(disk)) whole = whole && world.DatastoreFileExists(f);
            // A merge that died half way left a layer whose parent holds its
            // content: the machine never runs on it.
            for (const auto& layer : disk.vecDeltas) {
                std::string local, ignored;
                ZxVDisk::Descriptor descriptor;
                if (world.LocalPath(layer, local, ignored) &&
                    ZxVDisk::ReadDescriptorFile(local, &descriptor).ok() && ZxVDisk::IsMergedAway(descriptor))
                    whole = false;
            }
        }
        // The disk files a snapshot froze count too, even where the machine no longer runs on a
        // chain through them.
        for (const auto& s : vm.snapshots)
            for (const auto& f : s.vecDiskFiles) whole = whole && world.DatastoreFileExists(f);
        if (!whole) {
            // The files are the truth; what only the records knew of each
            // snapshot stays with the snapshot of the same number.
            const std::vector<SimSnapshot> before = vm.snapshots;
            std::string error;
            // Fails when the index names a disk file that doesn't exist, and the machine is then
            // dropped. A machine without an index file passes with its snapshots as they were.
            if (!world.ReadSnapshotIndex(vm, error)) {
                world.Log("Virtual machine [" + vm.strName + "] is gone: " + error);
                continue;
            }
            for (auto& s : vm.snapshots)
                for (const auto& old : before)
                    if (old.nId == s.nId) {
                        // Assigning the old record overwrites the whole snapshot, so what was just
                        // read is set aside and put back. The reference is built anew from the
                        // machine's, as in "vm-12-snapshot-3" for number 3 of "vm-12", and the
                        // parent links and the current snapshot use these new references; the old
                        // ones would break the tree.
                        std::vector<std::string> files = s.vecDiskFiles;
                        const std::string moref = s.strMoref, parent = s.strParent;
                        s = old;
                        s.vecDiskFiles = files;
                        s.strMoref = moref;
                        s.strParent = parent;
                    }
            // The file lists came back with the old records and may name files that are gone, so
            // those names are dropped.
            for (auto& s : vm.snapshots)
                s.vecFiles.erase(std::remove_if(s.vecFiles.begin(), s.vecFiles.end(),
                                                [&](const std::string& f) { return !world.DatastoreFileExists(f); }),
                                 s.vecFiles.end());
        }
        kept.push_back(vm);
    }
    world.vms = kept;
}

// The folder's lock and the last records written, kept with the world.
struct Keeper {
    // Shared through a pointer, so the lock lasts as long as the callback that holds it. Closing
    // the descriptor releases the lock, and so does the end of the process; the lock file itself
    // stays in the folder.
    std::string folder;
    int lockFd = -1;
    std::string lastText;
    ~Keeper() {
        if (lockFd >= 0) close(lockFd);
    }
};

bool TakeLock(Keeper& keeper, std::string& error) {
    const std::string path = WorldLockFile(keeper.folder);
    // Opened close-on-exec, so a program started from this process does not inherit the descriptor
    // and hold the lock on. After a failure below, the Keeper's destructor closes it.
    keeper.lockFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (keeper.lockFd < 0) {
        error = Errno("open", path);
        return false;
    }
    // Does not wait: if the lock is held elsewhere, the call fails at once with EWOULDBLOCK, which
    // gets its own message. Other errors are reported as they are.
    if (flock(keeper.lockFd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? WorldInUseText(keeper.folder) : Errno("lock", path);
        return false;
    }
    return true;
}

// New records replace the old ones only once they, and every file they
// name, are on the disk.
bool Save(World& world, Keeper& keeper, std::string& error) {
    const std::string text = Records(world).dump(1);
    // The first save of a Keeper finds lastText empty and therefore writes, even if the file
    // already holds the same records.
    if (text == keeper.lastText) return true;
    // The named files are flushed before the records, so that after a crash the records don't name
    // content that never reached the disk. Paths without a local counterpart are skipped, and a
    // missing file is no failure.
    for (const auto& f : RecordedFiles(world)) {
        std::string local, ignored;
        if (world.LocalPath(f, local, ignored) && !SyncPath(local, false, error)) return false;
    }
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // swaps the records in one step: a reader finds the old text or the new one, not a mixture.
    const std::string path = WorldStateFile(keeper.folder), temp = path + ".new";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = Errno("create", temp);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text. If 4096 of 10000 bytes are taken, the next call
        // starts at 4096 with 5904 left; a call interrupted by a signal is repeated.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The content has to be on the disk before the rename, or a crash could leave the final name
    // on an incomplete file. The error text is made before the close, which could change errno.
    const bool written = done == text.size() && fsync(fd) == 0;
    if (!written) error = Errno("write", temp);
    close(fd);
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
        if (written) error = Errno("rename", temp);
        unlink(temp.c_str());
        return false;
    }
    // The rename is a change of the folder, so the folder is flushed too.
    if (!SyncPath(keeper.folder, true, error)) return false;
    // Set only once everything is on the disk, so after a failure the next call tries again even
    // if nothing has changed since.
    keeper.lastText = text;
    return true;
}

bool Attach(World& world, const std::shared_ptr<Keeper>& keeper, std::string& error) {
    World* at = &world;
    std::lock_guard<std::recursive_mutex> hold(world.Mutex());
    // Saving comes before the callback is set, so a world whose records can't be written is not
    // marked as kept.
    if (!Save(world, *keeper, error)) return false;
    // The callback holds the world by plain address, as the world itself owns the callback and a
    // shared pointer would keep it alive for good. The world must therefore stay at this address
    // while the callback is set.
    world.SetKeeper([at, keeper] {
        std::string why;
        // KeepChanges returns nothing, so a failed save can only be logged here; the world carries
        // on in memory.
        if (!Save(*at, *keeper, why))
            EvDebug("vSphereSim").Error(__PRETTY_FUNCTION__, "Cannot save the world's records: [%s]", why.c_str());
    });
    return true;
}
}  // namespace

void World::SetKeeper(std::function<void()> keeper) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Replacing the callback drops the one before, and with its last reference the Keeper and the
    // folder's lock.
    m_keeper = std::move(keeper);
}

bool World::IsKept() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return static_cast<bool>(m_keeper);
}

void World::KeepChanges() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // The flag stops a nested call: saving uses the world's own methods, and the recursive mutex
    // would let a call from the same thread in again. Once the root is marked as removed, nothing
    // more is written.
    if (!m_keeper || m_bKeeping || m_bRootRemoved) return;
    m_bKeeping = true;
    m_keeper();
    m_bKeeping = false;
}

std::string WorldStateFile(const std::string& folder) { return folder + "/" + kStateName; }
std::string WorldLockFile(const std::string& folder) { return folder + "/world.lock"; }
std::string WorldInUseText(const std::string& folder) {
    return "The simulated world in [" + folder + "] is in use by another process.";
}

bool KeepWorld(World& world, std::string& error) {
    auto keeper = std::make_shared<Keeper>();
    keeper->folder = world.Root();
    // The save runs only with the lock held. If either step fails, the Keeper goes at the end of
    // this function and releases the lock.
    return TakeLock(*keeper, error) && Attach(world, keeper, error);
}

std::shared_ptr<World> OpenKeptWorld(const std::string& folder, const std::string& descriptionFile,
                                     std::string& error) {
    std::error_code ec;
    // The folder has to exist before the lock, because the lock file lies in it.
    fs::create_directories(folder, ec);
    if (ec) {
        error = "Cannot make the folder [" + folder + "]: " + ec.message();
        return nullptr;
    }
    auto keeper = std::make_shared<Keeper>();
    keeper->folder = folder;
    if (!TakeLock(*keeper, error)) return nullptr;
    const std::string state = WorldStateFile(folder);
    std::shared_ptr<World> world;
    // Once there are records, they alone decide: the description file is used only for a folder
    // without them, so later changes to it don't reach a kept world.
    if (fs::exists(state, ec)) {
        std::ifstream in(state, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        world = std::make_shared<World>(folder);
        try {
            std::lock_guard<std::recursive_mutex> hold(world->Mutex());
            // The records go in first, as Settle needs the datastores and machines to look up
            // their files. If parsing, the version check or a conversion throws, the state file
            // stays as it is and the lock is released on return.
            TakeRecords(json::parse(text.str()), *world);
            Settle(*world);
        } catch (const std::exception& e) {
            error = "The records [" + state + "] cannot be read: " + e.what();
            return nullptr;
        }
    } else {
        world = LoadWorldFile(descriptionFile, error, folder);
        if (!world) return nullptr;
    }
    // Saves at once, so what Settle corrected, or what the description gave, is on the disk before
    // the caller gets the world.
    if (!Attach(*world, keeper, error)) return nullptr;
    return world;
}

// The result is sorted and names each file once, as RecordedFiles returns them.
std::vector<std::string> MissingRecordedFiles(World& world) {
    std::lock_guard<std::recursive_mutex> hold(world.Mutex());
    std::vector<std::string> missing;
    for (const auto& f : RecordedFiles(world))
        if (!world.DatastoreFileExists(f)) missing.push_back(f);
    return missing;
}

}  // namespace VSphereSim
