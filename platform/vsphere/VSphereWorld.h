// The simulated vSphere server: a world of data centers, clusters, hosts,
// datastores, networks, resource pools, folders, vApps, tags and virtual
// machines, with the operations a vCenter or ESX server carries out on it.
// Every datastore is a folder on local disk that holds its files, so files
// written through the bridge can be seen there.
//
// Tests build worlds with WorldBuilder (or load a description file with
// LoadWorldFile), register them under a server name (ScopedServer) and can
// make any bridge call fail, delay it, or drop every session.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace VSphereSim {

class LoopbackUploadServer;

struct SimServerInfo {
    std::string strName;          // host name the server answers to
    bool bVCenter = true;         // false: a stand-alone ESX host
    std::string strVersion = "7.0.3";
    std::string strBuild = "20150588";
    std::string strApiVersion = "7.0.3.0";
    std::string strFullName;      // built from the parts when empty
    std::string strInstanceUuid;
    std::string strThumbprint;
    std::string strVendor = "VMware, Inc.";
    std::string strOsType = "linux-x64";
};

struct SimAccount {
    std::string strUser;
    std::string strPassword;
    std::set<std::string> privileges;  // "*" grants every privilege
};

struct SimDatacenter {
    std::string strName;
    std::string strMoref;
};

struct SimCluster {
    std::string strName;
    std::string strMoref;
    std::string strDatacenter;
};

struct SimLun {
    std::string strCanonicalName;  // "naa.600..."
    std::string strUuid;
    long long llSize = 0;
    std::string strVendor;
    std::map<int, std::vector<std::string>> pages;  // page code to its lines
};

enum ESimHostState { HOST_CONNECTED = 0, HOST_DISCONNECTED = 1, HOST_NOT_RESPONDING = 2 };

struct SimHost {
    std::string strName;
    std::string strMoref;
    std::string strDatacenter;
    std::string strCluster;  // empty: a stand-alone host
    std::string strVersion = "7.0.3";
    std::string strBuild = "20036589";
    std::string strFullName;
    int nConnectionState = HOST_CONNECTED;
    bool bMaintenanceMode = false;
    std::vector<std::string> networks;
    std::vector<std::string> luns;  // canonical names of the LUNs the host sees
    std::vector<std::string> kernelIps;
    std::vector<std::string> logLines;
    std::map<std::string, std::string> options;  // advanced options ("NFS.HeartbeatTimeout" ...)
};

struct SimDatastore {
    std::string strName;
    std::string strMoref;
    std::string strDatacenter;
    std::string strType = "VMFS";
    std::string strUuid;
    std::string strUrl;
    long long llCapacity = 0;
    long long llUsedOutside = 0;  // space taken by what the folder does not hold
    bool bAccessible = true;
    std::string strFolder;  // local folder that holds the datastore's files
    std::vector<std::string> hosts;
    std::vector<std::string> luns;
    // NFS datastores: the server and path the hosts mounted.
    std::string strRemoteHost;
    std::string strRemotePath;
    // Ids of the storage policies it is compatible with.
    std::vector<std::string> storagePolicies;
};

// A storage array that serves the LUNs or NFS exports behind datastores and
// takes snapshots of them (the snapshot manager stand-in drives it).
struct SimStorageArray {
    std::string strName;    // also the NAS host of the exports it serves
    std::string strVendor;
    std::vector<int> engines;  // snapshot engine ids it offers, preferred first
    std::vector<std::string> datastores;
    // Kind of the snapshots it takes, as the snapshot manager reports it:
    // 1 persistent, 2 non-persistent, 0 unknown.
    int nSnapPersistence = 1;
    // LUNs (canonical names) it serves to machines as raw device mappings.
    std::vector<std::string> luns;
    // Kind of the host storage adapter its LUNs are reached through.
    std::string strAdapterType = "iSCSI";
};

struct SimNetwork {
    std::string strName;
    std::string strMoref;
    std::string strDatacenter;
};

struct SimResourcePool {
    std::string strName;
    std::string strMoref;
    std::string strOwner;   // host or cluster
    std::string strParent;  // parent pool, empty for the root pool
};

struct SimFolder {
    std::string strName;
    std::string strMoref;
    std::string strDatacenter;
    std::string strParent;
};

struct SimVApp {
    std::string strName;
    std::string strMoref;
    std::string strResourcePool;
    std::vector<std::string> networks;
};

struct SimTag {
    std::string strId;
    std::string strName;
    std::string strCategory;
};

struct SimDisk {
    std::string strLabel;
    int nKey = 2000;
    std::string strFile;                // base disk, datastore path
    std::vector<std::string> vecDeltas;  // delta disks of snapshots, oldest first
    long long llCapacity = 0;
    bool bThin = true;
    bool bIndependent = false;
    std::string strMode = "persistent";
    int nDiskType = 4;  // DiskType_t number (VMFS flat)
    std::string strStoragePolicy;       // name of the policy attached, or its id
    std::string strControllerType = "lsilogic";
    int nBus = 0;
    int nUnit = 0;
    std::string strUuid;
    // Raw device mappings: canonical name of the LUN the mapping points to.
    std::string strLun;
    // Every delta layer of the disk (datastore paths) to the layer below it:
    // the running chain and the layers frozen by snapshots on other branches.
    std::map<std::string, std::string> deltaParents;
    // The file the machine writes to now.
    const std::string& CurrentFile() const { return vecDeltas.empty() ? strFile : vecDeltas.back(); }
    // Every layer's descriptor: the base, the running chain, then layers of
    // other branches.
    std::vector<std::string> Layers() const {
        std::vector<std::string> out{strFile};
        out.insert(out.end(), vecDeltas.begin(), vecDeltas.end());
        for (const auto& kv : deltaParents)
            if (std::find(out.begin(), out.end(), kv.first) == out.end()) out.push_back(kv.first);
        return out;
    }
    // Raw device mappings have a descriptor and no content.
    bool IsRdm() const { return nDiskType == 10 || nDiskType == 11; }
    // Snapshots freeze the disk and give it a delta.
    bool TakesSnapshots() const { return !bIndependent && !IsRdm(); }
};

struct SimNic {
    std::string strLabel;
    std::string strNetwork;
    std::string strMac;
    std::string strAdapterType = "vmxnet3";
    bool bConnected = true;
};

struct SimSnapshot {
    std::string strMoref;
    int nId = 0;
    std::string strName;
    std::string strDescription;
    std::string strParent;  // moref of the parent snapshot, empty at the root
    long long llCreateTime = 0;  // seconds since the epoch
    bool bQuiesced = false;
    bool bMemory = false;
    bool bBackup = false;  // taken by a backup application
    int nPowerState = 0;
    std::vector<std::string> vecFiles;  // the state file and the delta disks it started
    // Per disk of the machine (same order), the file holding the disk as it
    // was when the snapshot was taken.
    std::vector<std::string> vecDiskFiles;
    // Disks the machine let go of after the snapshot, as the snapshot froze
    // them: their files stay for it.
    std::vector<std::string> vecDetachedDiskFiles;
    // The configuration as the snapshot froze it, brought back by a revert
    // (snapshots made by the server itself, not described by a world file).
    bool bConfigFrozen = false;
    std::vector<SimNic> vecNics;
    int nNumCPU = 1;
    long long llMemoryMB = 0;
};

enum ESimPowerState { POWER_OFF = 0, POWER_ON = 1, POWER_SUSPENDED = 2 };

// A CD-ROM drive with an image from a datastore.
struct SimCdrom {
    std::string strLabel;
    std::string strImage;  // "[ds] folder/file.iso"
};

struct SimVM {
    std::string strName;
    std::string strGuid;          // BIOS UUID
    std::string strInstanceUuid;
    std::string strMoref;
    std::string strHost;
    std::string strDatacenter;
    std::string strResourcePool;
    std::string strFolder;
    std::string strVApp;
    std::string strConfigFile;  // "[ds] folder/name.vmx"
    int nPowerState = POWER_OFF;
    std::string strGuestOSName;
    std::string strGuestOSType;  // family
    std::string strGuestId;
    int nNumCPU = 1;
    long long llMemoryMB = 1024;
    std::string strHardwareVersion = "vmx-19";
    bool bToolsRunning = false;
    std::vector<std::string> ipAddresses;
    std::vector<SimDisk> disks;
    std::vector<SimNic> nics;
    std::vector<std::pair<std::string, std::string>> extraConfig;
    std::map<std::string, std::string> customFields;
    std::vector<SimSnapshot> snapshots;  // the tree, by parent moref
    std::string strCurrentSnapshot;
    int nNextSnapshotId = 1;
    std::set<std::string> tags;  // tag ids
    std::map<int, std::vector<long long>> counters;  // metric to samples, oldest first
    bool bTemplate = false;
    bool bChangeTracking = false;
    bool bConsolidationNeeded = false;
    std::string strManagedBy;
    std::string strAnnotation;
    // Guest operations: guest accounts (user to password) and the names of
    // the processes that run in the guest. The guest's files live in
    // World::GuestFolder(vm).
    std::map<std::string, std::string> guestAccounts;
    std::set<std::string> guestProcesses;
    // Snapshots, operations and IO filters
    std::map<std::string, std::string> disabledMethods;  // method to the entity that disabled it
    int nStubbornConsolidations = 0;      // consolidations that succeed yet leave the need
    bool bConsolidationRetryable = true;  // a failed consolidation may pass when tried again
    std::string strStoragePolicy;
    std::string strIOFilterId;
    std::string strCustomizationSpec;  // the customisation applied last
    std::vector<SimCdrom> cdroms;
    std::string strFirmware = "bios";    // "bios" or "efi"
    std::vector<std::string> bootDisks;  // disk files in boot order; empty: the first disk
    // A guest that boots by itself: its tools report it running this long
    // after power-on on the process's steady clock (-1: the tools state is
    // bToolsRunning alone, so a powered-on machine without running tools
    // never boots).
    long long llBootDelayMs = -1;
    unsigned long long ullBootAtMs = 0;  // when the guest of this power-on comes up; 0 none
};

struct SimTask {
    std::string strId;
    std::string strName;
    std::string strTarget;
    std::string strState = "running";  // running, success, error
    int nProgress = 0;
    std::string strError;
    long long llStart = 0;
    long long llEnd = 0;
    // A task started by RunTask: it ends by itself once its duration has
    // passed on the process's steady clock and then applies its change.
    // Without a change it runs until FinishTask or CancelTask ends it.
    unsigned long long ullStartMs = 0;
    unsigned long long ullDurationMs = 0;
    std::function<bool(const std::string& id, std::string& error)> change;
};

// One recorded bridge call: the method and its arguments as text.
struct SimCall {
    std::string strMethod;
    std::string strArgs;
};

// Failure injection, delays and the record of calls. Each world has one;
// one more serves the process for calls made before a session exists
// (ProcessControl()).
class CallControl {
public:
    // The next `times` calls of the method fail with the text (-1: every
    // call until cleared).
    void FailCall(const std::string& method, const std::string& text, int times = -1);
    // The same for calls of the method whose argument text contains
    // argText (a file name, a machine).
    void FailCallWithArg(const std::string& method, const std::string& argText, const std::string& text,
                         int times = -1);
    // Each call of the method first sleeps this long through the process's
    // sleep helper (a fake clock in tests).
    void DelayCall(const std::string& method, unsigned long ms);
    // Forgets failures and delays; the record stays.
    void ClearFailures();
    void ClearCalls();
    // Both of the above.
    void Clear() {
        ClearFailures();
        ClearCalls();
    }
    // Records the call, sleeps its delay and answers false with the text of
    // an injected failure.
    bool Begin(const std::string& method, const std::string& args, std::string& error);
    // The latest calls, at most kMaxCalls of them, oldest first.
    std::vector<SimCall> Calls() const;
    // Every call of the method since the last ClearCalls, also those that
    // no longer fit the record.
    int CallCount(const std::string& method) const;

    static constexpr size_t kMaxCalls = 10000;

private:
    struct Failure {
        std::string text;
        int times;
    };
    mutable std::mutex m_lock;
    std::map<std::string, Failure> m_failures;
    struct ArgFailure {
        std::string method, argText;
        Failure failure;
    };
    std::vector<ArgFailure> m_argFailures;
    std::map<std::string, unsigned long> m_delays;
    std::deque<SimCall> m_calls;
    std::map<std::string, int> m_callCounts;
};

CallControl& ProcessControl();

// A datastore path taken apart: "[ds] folder/file".
struct SimDatastorePath {
    std::string strDatastore;
    std::string strPath;  // inside the datastore, may be empty (the root)
};
bool SplitDatastorePath(const std::string& path, SimDatastorePath& out);
// The server's time as its logs and fields show it (UTC, ISO 8601).
std::string ServerTimestamp();

class World {
public:
    // root: folder under which datastores without a folder of their own
    // keep their files; empty makes a temporary folder that the world
    // removes when it goes.
    explicit World(const std::string& root = std::string());
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Everything below is guarded by this recursive lock; the bridge holds
    // it across each call so that a call sees a consistent world.
    std::recursive_mutex& Mutex() const { return m_lock; }

    const std::string& Root() const { return m_strRoot; }
    // Removes the temporary folder the world made, at once (the process is
    // ending while the world may still be held).
    void RemoveOwnRoot();

    SimServerInfo server;
    std::vector<SimAccount> accounts;
    std::vector<SimDatacenter> datacenters;
    std::vector<SimCluster> clusters;
    std::vector<SimHost> hosts;
    std::vector<SimLun> luns;
    std::vector<SimDatastore> datastores;
    std::vector<SimNetwork> networks;
    std::vector<SimResourcePool> resourcePools;
    std::vector<SimFolder> folders;
    std::vector<SimVApp> vapps;
    std::vector<SimTag> tags;
    std::vector<SimVM> vms;
    std::vector<SimStorageArray> storageArrays;
    std::vector<SimTask> tasks;
    std::vector<std::string> serverLog;
    std::set<std::string> customFieldNames;
    // NFS exports of servers outside the inventory that hosts can mount as
    // datastores: the names and addresses the server is reached by, the
    // exported path and the local folder holding its files. A server that
    // does not respond leaves a mounted datastore inaccessible.
    struct SimNfsExport {
        std::vector<std::string> servers;
        std::string strPath;
        std::string strFolder;
        bool bResponding = true;
    };
    std::vector<SimNfsExport> nfsExports;
    // First-class disks registered with the server: identifier to the
    // datastore path of the disk.
    std::map<std::string, std::string> firstClassDisks;
    // The export a host reaches by that server text and path (a leading "/"
    // of the path is optional), or null.
    SimNfsExport* FindNfsExport(const std::string& server, const std::string& path);
    void AddNfsExport(const SimNfsExport& share);
    // Withdraws the export at that path from every server text; datastores
    // mounted from it become inaccessible.
    void RemoveNfsExport(const std::string& path);
    // Guest customisation specifications: name, description, "Linux" or "Windows".
    struct CustomSpec {
        std::string strName, strDescription, strType;
    };
    std::vector<CustomSpec> customSpecs;
    // Snapshots, operations and IO filters: the IO filters installed per cluster.
    struct SimIOFilter {
        std::string strCluster;  // reference of the cluster
        std::string strShortName;
        std::string strPolicy;
        std::string strFilterId;
        std::string strPackage;
    };
    std::vector<SimIOFilter> ioFilters;
    // Local folder that holds the guest file system of a machine (made on
    // first use, removed with the world's folder when the world owns it).
    std::string GuestFolder(const SimVM& vm) const;
    // The guest's "dd" onto one of its disks ("/dev/sda" the first):
    // operands if= (/dev/urandom or /dev/zero), of=, bs= (bytes, or with K
    // or M), seek= and count= (in blocks), conv= and status= (no effect).
    // False and the reason, as dd would print it, when it cannot run.
    bool RunGuestDiskWrite(SimVM& vm, const std::string& arguments, std::string& error);

    // Unique managed-object references and identities.
    std::string NewMoref(const std::string& prefix);
    std::string NewUuid();
    // A MAC address in the range the server hands out to adapters without one.
    std::string NewMac();
    // A new machine's record on a host, its configuration file
    // "[<datastore>] <name>/<name>.vmx", with fresh identities.
    SimVM NewMachineRecord(const std::string& name, const SimHost& host, const std::string& datastore,
                           const std::string& resourcePool);
    // Generated references and identities continue from this number.
    void SetNextId(unsigned long next) { m_nNextId = next; }
    unsigned long NextId() const { return m_nNextId; }

    // ---- a world kept in a folder (VSphereWorldStore.h) ----
    // Saves the records through the keeper, when there is one: after each
    // call that may have changed them and before files they let go of are
    // removed. Calls made from within the keeper do nothing.
    void KeepChanges();
    void SetKeeper(std::function<void()> keeper);
    bool IsKept() const;
    // Runs the watcher, under the world's lock, after a datastore came or
    // went outside the description (a snapshot or an export mounted on a
    // host): a disk kit told the world's datastores learns of the change.
    void SetDatastoreWatcher(std::function<void()> watcher);
    void DatastoresChanged();

    // ---- look-ups (null when absent; names compare exactly) ----
    SimHost* FindHost(const std::string& name);
    // Why a new machine of this name cannot be made on the host (empty when
    // it can); the host goes into h.
    std::string NewVMRefusal(const std::string& vmName, const std::string& host, SimHost*& h);
    SimCluster* FindCluster(const std::string& name);
    SimDatastore* FindDatastore(const std::string& name);
    SimNetwork* FindNetwork(const std::string& name);
    SimLun* FindLun(const std::string& canonicalName);
    SimVM* FindVMByMoref(const std::string& moref);
    // A machine by name and GUID, either of which may be empty. The GUID is
    // the BIOS UUID, or the instance UUID when useInstanceUuid is set, and
    // compares without regard to case; with a GUID the name is not needed.
    SimVM* FindVM(const std::string& name, const std::string& guid, bool useInstanceUuid, std::string& error);
    static SimSnapshot* FindSnapshot(SimVM& vm, const std::string& moref);
    // A disk of any machine whose base or current file is that path.
    const SimDisk* FindDiskByFile(const std::string& datastorePath) const;

    // ---- virtual machine operations (false and a reason on failure) ----
    bool PowerOn(SimVM& vm, std::string& error);
    bool PowerOff(SimVM& vm, std::string& error);
    bool Suspend(SimVM& vm, std::string& error);
    bool ShutdownGuest(SimVM& vm, std::string& error);
    // Takes a snapshot below the current one: a state file and one delta
    // disk per disk appear in the machine's folder. The file work runs
    // without the world's lock (so snapshots of different machines go side
    // by side); meanwhile another snapshot task on the same machine is
    // refused, as a host refuses a second task. By machine reference, for a
    // caller that does not hold the world's lock (a machine found under it
    // may move once it is let go).
    bool CreateSnapshot(const std::string& vmMoref, const std::string& name, const std::string& description,
                        bool memory, bool quiesce, bool backup, std::string& moref, std::string& error);
    bool CreateSnapshot(SimVM& vm, const std::string& name, const std::string& description, bool memory,
                        bool quiesce, bool backup, std::string& moref, std::string& error) {
        return CreateSnapshot(std::string(vm.strMoref), name, description, memory, quiesce, backup, moref, error);
    }
    // Removes one snapshot: its children move to its parent and its files go;
    // the merges run as the creation's file work does.
    bool RemoveSnapshot(const std::string& vmMoref, const std::string& moref, std::string& error);
    bool RemoveSnapshot(SimVM& vm, const std::string& moref, std::string& error) {
        return RemoveSnapshot(std::string(vm.strMoref), moref, error);
    }
    // Removes the machine's snapshots that select picks (asked under the
    // world's lock), one after the other in one hold of the machine, each as
    // RemoveSnapshot does.
    bool RemoveSnapshots(const std::string& vmMoref, const std::function<bool(const SimSnapshot&)>& select,
                         std::string& error);
    // Called with the machine's name as a snapshot's file work starts,
    // without the world's lock; set before any snapshot runs.
    void SetSnapshotFileWorkHook(std::function<void(const std::string& vmName)> hook) {
        m_snapshotFileWorkHook = std::move(hook);
    }
    // Called between the steps of a snapshot's file work with the step's
    // name ("state", "deltas" at a creation; "index", "merged", "marked",
    // "repointed", "deleted" at a removal or consolidation); false stops the
    // work there as if the process had died: nothing more is written or
    // removed, and the call fails. Set before any snapshot runs.
    void SetSnapshotStepHook(std::function<bool(const std::string& step)> hook) {
        m_snapshotStepHook = std::move(hook);
    }
    void RemoveAllSnapshots(SimVM& vm);
    // Deletes a powered-off machine with its snapshots, disks and the files
    // of its folder, and drops it from the inventory (a host's destroy).
    bool DestroyVM(const std::string& moref, std::string& error);
    bool RevertToSnapshot(SimVM& vm, const std::string& moref, std::string& error);
    std::string GetExtraConfig(const SimVM& vm, const std::string& key) const;
    // An empty value removes the key.
    void SetExtraConfig(SimVM& vm, const std::string& key, const std::string& value);
    // Rewrites the disk entries ("scsiB:U.*") of the machine's configuration
    // file from its disks, as the host does when it adds or removes one; a
    // machine whose configuration file is absent is left as it is.
    bool WriteConfigDisks(const SimVM& vm, std::string& error);
    // The configuration file's lines of the machine's disks.
    std::string ConfigDiskLines(const SimVM& vm) const;
    // Rebuilds the snapshot tree of a machine being registered from the
    // snapshot description file beside its configuration file (named as the
    // configuration file, ending in ".vmsd"): each snapshot with its frozen
    // disk files, matched to the machine's disks by device node. No file or
    // no snapshot in it leaves the machine without snapshots; a file that
    // names a snapshot disk which is not there fails.
    bool ReadSnapshotIndex(SimVM& vm, std::string& error);

    // ---- disk content (through the virtual disk files module) ----
    // Lays out a new disk's files: descriptor and sparse flat extent (a
    // descriptor only for a raw device mapping), tracked when asked.
    bool CreateDiskFiles(SimDisk& disk, bool changeTracking, std::string& error);
    // Gives a copy of a disk files of its own: a new base disk at the target
    // holding what the disk reads now, without the source's layers.
    bool CloneDiskFiles(SimDisk& disk, const std::string& target, bool changeTracking, std::string& error);
    // Deletes every layer of the disk, with extents, maps and tracking files.
    void DeleteDiskFiles(SimDisk& disk);
    // The machine lets go of its disk at the index: each snapshot keeps the
    // layer it froze of it among its detached disks, and the layers those
    // need (the frozen ones and all below them) are returned; the rest may go.
    // The snapshot index is written again.
    std::set<std::string> DetachDiskFromSnapshots(SimVM& vm, size_t index, const SimDisk& disk);
    // Deletes the layers of the disk that are not kept.
    void DeleteDiskFiles(SimDisk& disk, const std::set<std::string>& keep);
    // Writes into a machine's disk as its guest would (the running layer).
    bool WriteGuestDisk(SimVM& vm, size_t disk, unsigned long long offset, const void* data, size_t length,
                        std::string& error);
    // Grows a disk of a machine without snapshots, as a host extends it: the
    // new space reads as zeros and change tracking goes on in its epoch.
    bool ExtendDisk(SimVM& vm, size_t disk, long long capacity, std::string& error);
    // Whether the guest's tools run now (bToolsRunning, or a guest that has
    // booted since its power-on).
    static bool GuestRunning(const SimVM& vm);
    // Reads the disk that a descriptor (any layer: a snapshot's file gives
    // the disk as it was then) presents.
    // Raw device mappings (VSphereWorldRdm.cpp): the mapping file beside a
    // mapping descriptor names the disk's LUN; reading the descriptor reads
    // the LUN's image (zeros where nothing was written).
    bool WriteRdmMapping(const SimDisk& disk, std::string& error);
    // isRdm false for any other descriptor; lun: canonical name.
    bool MappedLun(const std::string& datastorePath, bool& isRdm, bool& physical, std::string& lun,
                   std::string& error) const;
    bool ReadLunContent(const std::string& canonicalName, unsigned long long offset, void* buffer, size_t length,
                        std::string& error) const;
    // A mapping descriptor reads its LUN.
    bool ReadDiskContent(const std::string& datastorePath, unsigned long long offset, void* buffer, size_t length,
                         std::string& error) const;
    // The UUID a disk descriptor carries ("ddb.uuid") in the form NewUuid
    // gives; empty when the descriptor has none or cannot be read.
    std::string DescriptorDiskUuid(const std::string& datastorePath) const;

    // ---- disks hot-added to the proxy's own machine ----
    // The machine (GUID) the proxy runs in, and the sysfs block folder and
    // device folder its disk mapper reads. A disk added to that machine
    // shows up there as a block device "sd<letter>": an entry in the sysfs
    // folder and a device node in the device folder that reads the disk as
    // the machine sees it then (a loop device over a copy of its content;
    // the copy itself where the system gives no loop device). Removing the
    // disk takes the device away. Empty texts end it.
    void SetProxyBlockDevices(const std::string& vmGuid, const std::string& sysBlockRoot,
                              const std::string& devRoot);
    // Called by the bridge as a disk is added to or removed from a machine.
    bool AttachProxyBlockDevice(const SimVM& vm, const SimDisk& disk, std::string& error);
    void DetachProxyBlockDevice(const SimVM& vm, const std::string& diskFile);
    // Device nodes shown now, by disk file.
    std::map<std::string, std::string> ProxyBlockDevices() const;

    // The disk of the machine that a file names (any of its layers), and the
    // layer that holds it at the snapshot (empty: now).
    bool FindDiskLayer(SimVM& vm, const std::string& diskFile, const std::string& snapshot, size_t& disk,
                       std::string& layer, std::string& error);
    // Change tracking of every disk of the machine, as a host turns it on and
    // off (off and on again starts a new epoch: older change ids fail).
    bool SetChangeTracking(SimVM& vm, bool enabled, std::string& error);
    bool ResetChangeTracking(SimVM& vm, std::string& error);
    // The change id of a layer; empty when it is not tracked.
    std::string LayerChangeId(const std::string& layer) const;
    // Areas of a layer's disk changed since the change id; "*" or "" give
    // the allocated areas. Byte ranges in order.
    bool ChangedAreas(const std::string& layer, const std::string& changeId,
                      std::vector<std::pair<unsigned long long, unsigned long long>>& areas, unsigned long long& capacity,
                      std::string& error) const;
    // Merges every layer that no snapshot needs into the one below it.
    bool ConsolidateDisks(SimVM& vm, std::string& error);
    // Extents per page of a changed-areas answer.
    size_t nChangedAreasPerPage = 1024;
    // A faulty server: every page after the first starts this many bytes
    // after the asked offset.
    unsigned long long llChangedAreasStartSkew = 0;
    // A server that cannot tell a disk's areas: every page covers nothing.
    bool bChangedAreasEmpty = false;
    // Block map of a layer's disk on a LUN-backed datastore, for readers that
    // go to the LUN directly. Each LUN of the world has an image file
    // (LunImagePath, sparse, of the LUN's size) standing for the device,
    // holding the datastore's VMFS volume headers (WriteLunImage). The disk
    // gets a region of the datastore's first LUN with room, at a fixed place
    // per layer (1 MiB aligned, after the headers); each call writes the
    // disk's allocated areas, as the chain reads them now, into the region at
    // region start + logical offset and clears the rest. Maps: first the
    // LUN's, kind "<canonical name>/1", with one extent per allocated area
    // (physical = region start + logical); then, when the disk has holes, one
    // of kind "ZERO/0" whose extents cover them with physical offset 0. Both
    // in ascending logical order; keys are the descriptor's "ddb." pairs.
    struct BlockExtent {
        unsigned long long llLength, llLogical, llPhysical;
    };
    struct BlockMap {
        std::string strKind;
        std::vector<BlockExtent> extents;
    };
    bool DiskBlockMap(const std::string& layer, unsigned long long& size, std::vector<BlockMap>& maps,
                      std::vector<std::pair<std::string, std::string>>& keys, std::string& error);
    std::string LunImagePath(const std::string& canonicalName) const;
    // Makes the image of a LUN of the datastore (sparse, of the LUN's size)
    // when missing and writes the datastore's VMFS headers into it: the
    // partition table and the volume-manager header on every LUN, the
    // file-system header (the datastore's UUID and name as label) on its
    // first. The disks' regions are left as they are.
    bool WriteLunImage(const SimLun& lun, const SimDatastore& ds, std::string& error);

    // ---- hosts and networks ----
    bool AddHostNetwork(const std::string& host, const std::string& network, std::string& error);
    bool RemoveHostNetwork(const std::string& host, const std::string& network, std::string& error);

    // ---- snapshot-state files ----
    // A GUID as configuration files keep it: sixteen byte pairs separated by
    // blanks, "-" between the halves.
    static std::string ConfigUuid(const std::string& uuid);
    // The bytes of a state file that carries the configuration text.
    static std::string StateFileBytes(const std::string& configText, const std::string& configName);
    // The key = "value" pairs of a configuration file, keys in lower case.
    static std::map<std::string, std::string> ConfigPairs(const std::string& text);

    // ---- volume paths ----
    // "/vmfs/volumes/<uuid>/folder/file" of a datastore path; empty when the
    // datastore is unknown or has no UUID.
    std::string VolumePath(const std::string& datastorePath) const;
    // The datastore path of a volume path of one of the world's datastores.
    bool DatastorePathOfVolumePath(const std::string& volumePath, std::string& datastorePath) const;
    // How a machine's configuration file and snapshot list name a file: by
    // name alone inside the machine's folder (ownFolder ends with "/"), by
    // volume path elsewhere; and back to a datastore path.
    std::string ConfigFileReference(const std::string& ownFolder, const std::string& datastorePath) const;
    std::string ResolveConfigFileReference(const std::string& ownFolder, const std::string& name) const;
    // Finds a delta's parent descriptor from a volume-path hint (or beside
    // the delta), for every chain the world opens.
    std::function<std::string(const std::string&, const std::string&)> VolumeResolver() const;
    // A delta whose parent lies in another folder names it by volume path,
    // as a host does.
    bool NameParentByVolume(const std::string& delta, const std::string& parent, std::string& error);

    // ---- datastore files ----
    // Local path of a datastore path; fails for an unknown datastore or a
    // path that would leave the datastore's folder.
    bool LocalPath(const std::string& datastorePath, std::string& local, std::string& error) const;
    bool WriteDatastoreFile(const std::string& datastorePath, const std::string& content, std::string& error);
    bool ReadDatastoreFile(const std::string& datastorePath, std::string& content, std::string& error) const;
    bool DatastoreFileExists(const std::string& datastorePath) const;
    bool DeleteDatastoreFile(const std::string& datastorePath, std::string& error);
    // Names in a datastore folder, sorted; folders end with "/".
    bool ListDatastoreFolder(const std::string& datastorePath, std::vector<std::string>& names,
                             std::string& error) const;
    long long UsedBytes(const SimDatastore& ds) const;
    // Bytes a local file takes: a sparse file (a thin disk) only what it holds.
    static long long StoredBytes(const std::string& localPath);
    // Bytes of datastore files, a disk descriptor counting with its extent,
    // allocation map and tracking file.
    long long FilesBytes(const std::vector<std::string>& datastorePaths) const;
    long long FreeSpace(const SimDatastore& ds) const;
    // File transfers: the next `times` uploads (-1: every one until 0 is
    // set) store only the first keepBytes bytes, as a cut transfer would.
    void ShortenUploads(long long keepBytes, int times = -1);
    // The cut of the next upload; false when it goes whole.
    bool TakeUploadCut(long long& keepBytes);

    // ---- tasks and logs ----
    // A running task that ends only through FinishTask or CancelTask.
    std::string StartTask(const std::string& name, const std::string& target);
    void FinishTask(const std::string& id, bool success, const std::string& error = std::string());
    // A task that applies its change when it ends: at once, or after the
    // duration set for tasks of its name, with its progress moving on the
    // steady clock meanwhile. A change that fails ends the task in error;
    // it gets the task's id and may retarget the task at what it made.
    std::string RunTask(const std::string& name, const std::string& target,
                        std::function<bool(const std::string& id, std::string& error)> change);
    // Tasks of that name started from now on run this long (0: they end at once).
    void SetTaskDuration(const std::string& name, unsigned long ms);
    // Ends the running tasks whose time has come and moves the progress of
    // the others; every task query does it first.
    void UpdateTasks();
    // A copy of the task as it stands now; false when there is none.
    bool TaskState(const std::string& id, SimTask& task);
    // Stops a running task before it applies its change; the task ends in
    // error. False for an unknown task or one that has already ended.
    bool CancelTask(const std::string& id, std::string& error);
    static const char* CancelledTaskText() { return "The task was canceled by a user."; }
    // One line of the server's log (and of the host's, when named). Each
    // log keeps its latest kMaxLogLines lines.
    void Log(const std::string& text, const std::string& host = std::string());
    static constexpr size_t kMaxLogLines = 10000;
    // Ended tasks beyond this many are forgotten, oldest first.
    static constexpr size_t kMaxEndedTasks = 1000;

    // ---- failure injection and call record (see CallControl) ----
    CallControl& Control() { return m_control; }
    void FailCall(const std::string& method, const std::string& text, int times = -1) {
        m_control.FailCall(method, text, times);
    }
    void DelayCall(const std::string& method, unsigned long ms) { m_control.DelayCall(method, ms); }
    void ClearFailures() { m_control.ClearFailures(); }
    std::vector<SimCall> Calls() const { return m_control.Calls(); }
    int CallCount(const std::string& method) const { return m_control.CallCount(method); }
    // Every open session is lost: calls that need one fail as a lost
    // connection until a new Connect.
    void DropSessions();
    // While unreachable, Connect fails.
    void SetReachable(bool reachable);

    // Sessions.
    bool Login(const std::string& user, const std::string& password, std::string& session, std::string& error);
    void Logout(const std::string& session);
    bool IsSessionAlive(const std::string& session) const;
    // The HTTP cookie of a live session (empty for any other), which lets
    // another client such as the disk kit join the session.
    std::string SessionCookie(const std::string& session) const;
    size_t OpenSessions() const;
    bool HasPrivilege(const std::string& user, const std::string& privilege) const;

    // Called by the bridge at the start of every method: records the call,
    // applies a delay and an injected failure, and checks the session when
    // the method needs one.
    bool BeginCall(const std::string& method, const std::string& args, const std::string& session,
                   bool needsSession, std::string& error);

    static const char* LostSessionText() { return "The session is not authenticated."; }

    // ---- OVF imports ----
    // A machine being deployed from a package: its disks wait for their
    // stream-optimized uploads to the world's loopback endpoint, at
    // "<endpoint>/nfc/<import id>/<disk index>".
    struct SimOvfImportDisk {
        size_t nDisk = 0;  // index among the machine's disks
        bool bUploaded = false;
    };
    struct SimOvfImport {
        std::string strId;
        std::string strVMMoref;
        std::vector<SimOvfImportDisk> disks;
        int nProgress = 0;  // the percentage the importer reported last
    };
    std::vector<SimOvfImport> ovfImports;
    SimOvfImport* FindOvfImport(const std::string& id);
    // "http://127.0.0.1:<port>" of the upload endpoint, started on first use.
    bool UploadEndpoint(std::string& address, std::string& error);

    // ---- the machine's files ----
    // The files of a machine with their kind: configuration (.vmx, .vmxf,
    // .vmsd, .nvram) 1, log 2, snapshot state 4, disk extent or other file
    // of a disk 5, disk descriptor 6, suspend state 7, anything else -1.
    struct LayoutFile {
        std::string strPath;  // datastore path
        int nType = -1;
        long long llSize = 0;
        long long llModifyTime = 0;  // seconds since the epoch
    };
    std::vector<LayoutFile> FileLayout(const SimVM& vm) const;
    // The datastore paths of every layer of a disk, base first, each with the
    // files its descriptor names (extents, allocation map, change tracking).
    std::vector<std::string> DiskFiles(const SimDisk& disk) const;
    // Moves files to new datastore paths (by a new name where the file
    // system allows, else copied with holes kept) and rewrites what refers to
    // them: extents and parent hints of disk descriptors, disk names of the
    // configuration file, the snapshot description file and the machine's
    // paths (configuration file, layers and their parents, snapshots' files).
    // A disk moves with all its layers into one folder, so that parent hints
    // stay names alone. On failure what was copied is removed again and
    // nothing was moved.
    bool MoveFiles(SimVM& vm, const std::map<std::string, std::string>& renames, std::string& error);
    // The files a machine opens as it powers on (VSphereWorldRunningFiles.cpp):
    // its configuration file when there is one; each layer of every present
    // disk's running chain, down to its base as the descriptors' parent hints
    // name it, with the extents (or mapping file) beside each; and the image
    // of each connected CD-ROM or floppy drive, of the record and of the
    // configuration file. A file that is named but not there goes to missing,
    // by the name it was given; both lists hold each name once.
    void DeviceFiles(const SimVM& vm, std::vector<std::string>& present, std::vector<std::string>& missing) const;
    // The datastores (by name) a powered-on machine holds files on, as
    // DeviceFiles finds them; false for an unknown or powered-off machine.
    bool HeldDatastores(const std::string& vmName, std::set<std::string>& names, std::string& error) const;

private:
    // The datastore path of a file a descriptor or configuration file in
    // fromFolder ("[ds] dir/") names: a datastore path, a volume path, a
    // local path inside a datastore's folder, or a name beside it; the name
    // as given when no datastore holds it.
    std::string DatastorePathOfName(const std::string& fromFolder, const std::string& name) const;
    void WriteSnapshotIndex(SimVM& vm);
    void RunningLayers(SimVM& vm, const std::string& folder);
    // Disk layers of snapshots: a delta per disk at creation (the snapshot
    // records the frozen files), a fresh running delta at a revert, and the
    // merge of every layer no snapshot needs any more.
    // The deltas of a new snapshot (made[i]: disk i's, empty when it takes
    // none), made from a copy of the machine without the world's lock; then
    // adopted by the machine under it.
    bool MakeSnapshotDeltas(const SimVM& vm, int snapshotId, std::vector<std::string>& made, std::string& error);
    void AdoptSnapshotDeltas(SimVM& vm, SimSnapshot& snap, const std::vector<std::string>& made);
    // Caller holds the lock. False with the host's answer while a snapshot's
    // file work runs on the machine.
    bool RefuseWhileFileWork(const SimVM& vm, std::string& error) const;
    bool RevertDiskLayers(SimVM& vm, const SimSnapshot& snap, std::string& error);
    // Each merge points the machine's index at the layer that took a frozen
    // one in before that one goes; stopped: a step hook stopped the work.
    bool MergeUnneededLayers(SimVM& vm, size_t disk, std::string& error, bool& stopped);
    bool SnapshotStep(const std::string& step, std::string& error);
    // Caller holds the lock through hold, and lets it go for the file work.
    bool RemoveSnapshotsHeld(std::unique_lock<std::recursive_mutex>& hold, const std::string& vmMoref,
                             const std::vector<std::string>& morefs, std::string& error);
    bool RemoveOneSnapshot(std::unique_lock<std::recursive_mutex>& hold, const std::string& vmMoref,
                           const std::string& moref, std::string& error);
    std::string NewDeltaPath(const SimDisk& disk, int number) const;
    std::string VMFolderPath(const SimVM& vm) const;
    void TrimEndedTasks();
    bool TransferFiles(const std::map<std::string, std::string>& renames, std::string& error);

    mutable std::recursive_mutex m_lock;
    std::set<std::string> m_machinesInFileWork;  // morefs; under m_lock
    std::function<void(const std::string&)> m_snapshotFileWorkHook;
    std::function<bool(const std::string&)> m_snapshotStepHook;
    std::string m_strRoot;
    bool m_bOwnRoot = false;
    bool m_bRootRemoved = false;  // files can no longer be reached
    unsigned long m_nNextId = 1;
    CallControl m_control;
    std::set<std::string> m_sessions;
    std::map<std::string, std::string> m_sessionUsers;
    std::map<std::string, std::string> m_sessionCookies;
    std::map<std::string, unsigned long> m_taskDurations;
    bool m_bReachable = true;
    // Block maps: region of each mapped layer (LUN, start) and the next free
    // offset of each LUN image.
    std::map<std::string, std::pair<std::string, unsigned long long>> m_lunRegions;
    std::map<std::string, unsigned long long> m_lunNextFree;
    long long m_llUploadCut = 0;  // file transfers
    // Takes one disk upload of an import (on the endpoint's thread).
    int ReceiveOvfDisk(const std::string& path, const std::string& contentType, unsigned long long length,
                       const std::function<long long(void*, size_t)>& body, std::string& message);
    // Stopped first when the world goes: it reaches into the world.
    std::unique_ptr<LoopbackUploadServer> m_uploadServer;
    int m_nUploadCuts = 0;
    std::function<void()> m_keeper;  // under m_lock
    bool m_bKeeping = false;
    std::function<void()> m_datastoreWatcher;  // under m_lock
    // Disks hot-added to the proxy's machine.
    struct ProxyDevice {
        std::string strName;     // "sdb"
        std::string strBacking;  // the copy of the disk's content
        int nLoopFd = -1;        // the loop device over it, or -1
    };
    std::string m_strProxyGuid, m_strProxySysRoot, m_strProxyDevRoot;
    std::map<std::string, ProxyDevice> m_proxyDevices;  // by disk file
    void RemoveProxyDevice(const ProxyDevice& device);
};

}  // namespace VSphereSim
