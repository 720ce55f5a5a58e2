// The simulated storage arrays of a vSphere world behind the snapshot
// manager client. The world's storage arrays serve its datastores: a VMFS
// datastore through its LUNs (images holding the volume's VMFS headers and
// the disks' flat extents where the block maps put them; a clone mounted on
// a host carries its new signature), an NFS datastore through an export of its
// folder. A snapshot freezes the record's volumes at one instant under the
// world's lock: each datastore's folder and LUN images are copied (reflinked
// where the file system can, else sparse) into the array's folder.
//
// Snapshots are kept with the records the manager answers from: by job
// (the snapshot job), by archive file id and by volume id. Mounted on an ESX
// host a snapshot becomes a resignatured datastore with a new UUID and LUN,
// named from the source name, the job, the Zenfold id and the archive file
// id; mounted for the proxy (mount mode bit 4) a LUN becomes a block device
// and an NFS snapshot an export of a folder.
//
// Mounted for engine 66 on a host, the machine a volume's source GUID names
// is registered from the mounted datastore under the path text's "vmname";
// the volume's mount device ends in "cloneGUID:" and the clone's GUID. A
// request with the multi-mount flags that finds its snapshots mounted on a
// host by another mount host (the coordinator) fails with 60014 and names
// the mounted datastores. A DR mount (extended flags) of snapshots another
// mount host holds fails with 60206, and a DR mount is unmounted only by a
// request with the same DR flags. A live mount keeps its reservation: a
// plain unmount before it runs out fails with 60214, the live unmount ends
// it. Each unmount undoes what the mount made.
//
// A per-VM request names one machine (by name and GUID) in its one volume;
// its engine takes a VM snapshot of the machine and answers the snapshot's
// reference in a metadata record of the volume: engine 77 as the second "|"
// field of a type-6 record, the VVol engines (58, 59) as "name=reference" in
// a type-1 record. Engine 66 takes no VM snapshot: it freezes the datastore
// of the machine's configuration, which its mount then registers from.
//
// Tests script failures per request and count with the record's codes,
// delay requests on the process's sleep helper and run a hook inside a
// create before the copy.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/array/ArrayDevices.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "platform/vsphere/VSphereWorld.h"

namespace ArraySim {

// Mount-mode bit of a mount for the proxy, without an ESX host.
const long long kProxylessMountMode = 4;
// Action-flag bit the array sets on a record it mounted for the proxy.
const unsigned int kProxylessActionFlag = 0x4;
// Action flags of a request that may share a mount of another mount host.
const unsigned int kMultiMountActionFlags = 0x10001000;
// Extended action flags of a DR mount and of a DR test failover.
const unsigned long long kDRMountFlag = 0x800000000ULL;
const unsigned long long kDRTestFailoverFlag = 0x4000000000ULL;
// The engine whose mount registers a clone of the machine.
const int kVMCloneEngine = 66;

class SnapArray : public IZXSnapManager {
public:
    // world: required. folder: where snapshots and mounted clones live
    // (empty: a folder ".array" in the world's root; a folder given stays
    // the caller's to remove). devices: null gives loop devices.
    SnapArray(std::shared_ptr<VSphereSim::World> world, const std::string& folder = std::string(),
              std::unique_ptr<IArrayDevices> devices = nullptr);
    ~SnapArray() override;
    SnapArray(const SnapArray&) = delete;
    SnapArray& operator=(const SnapArray&) = delete;

    // Makes a new array manager the one of the process.
    static std::shared_ptr<SnapArray> Install(std::shared_ptr<VSphereSim::World> world,
                                              const std::string& folder = std::string(),
                                              std::unique_ptr<IArrayDevices> devices = nullptr);

    // ---- requests (IZXSnapManager) ----
    bool prepareVolumeSnaps(SMVolSnapInfo& info) override;
    bool preCreateVolumeSnaps(SMVolSnapInfo& info) override;
    bool createVolumeSnaps(SMVolSnapInfo& info) override;
    bool postCreateVolumeSnaps(SMVolSnapInfo& info) override;
    bool getVolumeSnaps(SMVolSnapInfo& info) override;
    bool updateVolumeSnaps(SMVolSnapInfo& info) override;
    bool mountVolumes(SMVolSnapInfo& info) override;
    bool unmountVolumes(SMVolSnapInfo& info) override;
    bool doKELQLiveMount(SMVolSnapInfo& info) override;
    bool doKELQLiveUnmount(SMVolSnapInfo& info) override;
    bool revertFiles(SMVolSnapInfo& info, const std::vector<FileInfo_t>& files) override;
    bool extendSnapVolumeMount(SMVolSnapInfo& info, long volumeId, long extendTime) override;
    int runPrePostSnapTask(unsigned long appId, ZXPrePostSnapCmdPhase phase, int status, ZXBkpLevel level,
                           int jobId) override;

    // ---- test control ----
    // After `after` more requests of that name pass, the next `times` (-1:
    // every one) fail with the code.
    void FailCall(const std::string& request, int code, int times = -1, int after = 0);
    // Each request of that name first sleeps this long.
    void DelayCall(const std::string& request, unsigned long ms);
    // Runs inside createVolumeSnaps with the world locked, before the copy.
    void SetCreateHook(std::function<void()> hook);
    int CallCount(const std::string& request) const;
    // Lines the array logged; a record's mount path shows masked.
    std::vector<std::string> Log() const;

    // ---- what the array holds ----
    struct SSnapshot {
        unsigned int nSnapId = 0;
        std::string strArray;
        std::string strVendor;
        int nEngineId = 0;
        std::string strDatastore;      // source datastore
        std::string strDatastoreUuid;
        std::string strType;           // "VMFS" or "NFS"
        std::string strFolder;         // copy of the datastore's folder
        // Source LUN (canonical name, UUID) to the image copy.
        std::vector<std::pair<std::string, std::string>> luns;
        std::vector<std::string> lunImages;
        std::vector<std::string> lunUuids;
        long long llCreateTime = 0;
        bool bCommitted = false;
        int nPersistence = ZXSM_SNAP_PERSISTENT;
        // Mount state.
        bool bMounted = false;
        bool bProxyless = false;
        std::string strMountName;    // datastore on the host, or the device / export folder
        std::string strMountFolder;  // the writable clone
        std::string strMountHost;
        std::string strMountLun;     // canonical name of the clone LUN on the host
        std::string strMountUuid;
        std::vector<std::string> devices;
        long long llMountExpiry = 0;
        bool bLive = false;                     // mounted by a live mount: reserved to the expiry
        unsigned int nMountHostId = 0;          // the mount host that mounted it
        unsigned long long ullMountFlagsEx = 0; // DR flags of the mount
        std::string strCloneMoref;              // engine 66: the machine registered from it
        std::string strCloneGuid;
        // A per-VM snapshot: the machine and the VM snapshot the engine took
        // of it (none for an engine that snaps without one).
        std::string strVMMoref;
        std::string strVMSnapshot;
    };
    std::vector<SSnapshot> Snapshots() const;
    // The folder under which the array keeps its files.
    const std::string& Folder() const { return m_strFolder; }

private:
    struct SVolume {
        SMVolumeInfo volume;
        std::vector<unsigned int> snaps;
        std::vector<SMMetaDataInfo> metadata;
    };

    bool Begin(const std::string& request, SMVolSnapInfo& info);
    bool Fail(SMVolSnapInfo& info, int code, const std::string& text);
    void Note(const std::string& line);
    const VSphereSim::SimStorageArray* ArrayOf(const std::string& datastore) const;
    bool CheckVolumes(SMVolSnapInfo& info);
    // A request of one machine's own snapshot (its volume names the machine,
    // not a datastore); the four requests then take a VM snapshot of it.
    static bool IsPerVMRequest(const SMVolSnapInfo& info);
    bool CheckPerVMVolume(SMVolSnapInfo& info);
    bool CreatePerVMSnapshot(SMVolSnapInfo& info);
    VSphereSim::SimVM* MachineOf(const SMVolumeInfo& volume, std::string& error);
    SMSnapInfo SnapRecord(const SSnapshot& snap) const;
    bool Freeze(const VSphereSim::SimDatastore& ds, const VSphereSim::SimStorageArray& array, SSnapshot& snap,
                std::string& error);
    void Drop(SSnapshot& snap);
    void Answer(SMVolSnapInfo& info, const std::vector<const SVolume*>& volumes) const;
    std::vector<SVolume*> Matching(const SMVolSnapInfo& info);
    bool Mount(SMVolSnapInfo& info, bool live);
    bool Unmount(SMVolSnapInfo& info, bool live);
    bool CheckMountPath(const std::string& path, bool needHost, std::string& host, std::string& error) const;
    bool MountOnHost(SSnapshot& snap, const SMVolumeInfo& volume, const std::string& host, bool live,
                     std::string& error);
    bool MountForProxy(SSnapshot& snap, std::string& error);
    bool AlreadyMounted(SMVolSnapInfo& info, const std::map<unsigned int, std::vector<unsigned int>>& snapsOf);
    bool RegisterClone(SMVolSnapInfo& info, const std::vector<SSnapshot*>& done, std::string& error);
    bool RemoveClone(SSnapshot& snap, std::string& error);
    bool UnmountSnapshot(SSnapshot& snap, std::string& error);
    std::string SnapDeviceText(const SSnapshot& snap) const;
    std::string CloneDeviceText(const SSnapshot& snap) const;
    void Reflect(SMVolSnapInfo& info);

    std::shared_ptr<VSphereSim::World> m_world;
    std::string m_strFolder;
    std::unique_ptr<IArrayDevices> m_devices;
    mutable std::recursive_mutex m_lock;
    struct SFailure {
        int code;
        int times;
        int after;
    };
    std::map<std::string, SFailure> m_failures;
    std::map<std::string, unsigned long> m_delays;
    std::map<std::string, int> m_calls;
    std::function<void()> m_createHook;
    std::vector<std::string> m_log;
    std::map<unsigned int, SSnapshot> m_snaps;
    std::vector<SVolume> m_volumes;
    unsigned int m_nNextSnap = 1;
    unsigned int m_nNextVolume = 1;
    unsigned int m_nNextMount = 1;
};

}  // namespace ArraySim
