/*
 * Simulates storage arrays over the datastores of a world: it freezes them as file copies, keeps
 * volume records about the snapshots, and mounts writable copies on a host or for the proxy. A
 * snapshot goes through create and postCreate, which commits it; only then can it be found,
 * mounted or used to revert files. Public requests take m_lock, pass Begin for logging and
 * scripted failures, and take the world's lock second, an order that new code must keep. Results
 * and errors travel back in the request record itself.
 */
#include "platform/array/SnapArray.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/array/ArrayFiles.h"
#include "platform/base/ZxEnv.h"
#include "platform/snapmgr/SMMountPath.h"

namespace ArraySim {

namespace {
// Retrieve-valid bits that choose what a getVolumeSnaps request looks up.
const unsigned int kBySnapJob = 0x1;
const unsigned int kByArchiveFile = 0x2;
const unsigned int kByArchiveFileList = 0x4000;
// The four lookup bits are not combined: Matching tests the volume ids first, then the file list,
// the single file and the job, and uses the first bit that is set.
const unsigned int kByVolumeIds = 0x40000;

// Volume flags of a request of one machine's own snapshot: a per-VM engine's
// and a VVol engine's.
const unsigned int kPerVMVolume = 0x20000000;
const unsigned int kVVolVolume = 0x2000000;
// The engine's answer: a record about the snapshot (reference type 2), of
// metadata type 6 for engine 77 and 1 for the VVol engines.
const int kSnapshotRecord = 2;
const int kPerVMReferenceMetadata = 6;
const int kVVolReferenceMetadata = 1;
// A metadata record of this reference type belongs to the volume whose id is its reference id.
const int kVolumeRecord = 1;
// Transient metadata of this type with the value "1" asks for a quiesced VM snapshot; any other
// value, or no such record, means no quiescing.
const int kQuiesceMetadata = 148;

// Limit of a mounted datastore's name in bytes.
const size_t kMountNameLimit = 42;

// Compares without regard to case; a type not listed here, an empty one included, counts as VMFS.
int KindOf(const std::string& type) {
    if (strcasecmp(type.c_str(), "NFS") == 0) return ZXSM_DS_NFS;
    if (strcasecmp(type.c_str(), "NFS41") == 0) return ZXSM_DS_NFS41;
    if (strcasecmp(type.c_str(), "VVOL") == 0) return ZXSM_DS_VVOL;
    if (strcasecmp(type.c_str(), "VSAN") == 0) return ZXSM_DS_VSAN;
    return ZXSM_DS_VMFS;
}

// Tests the first three letters only, so "NFS41" takes the NFS paths too.
bool IsNfs(const std::string& type) { return strncasecmp(type.c_str(), "NFS", 3) == 0; }

// The hex digits of a GUID text in the grouping of a VMFS volume's UUID.
std::string VmfsUuidText(std::string guid) {
    // Drops the dashes and regroups the digits as 8-8-4-rest:
    // "00112233-4455-6677-8899-aabbccddeeff" becomes "00112233-44556677-8899-aabbccddeeff". The
    // text needs at least 20 characters without dashes, otherwise substr throws.
    guid.erase(std::remove(guid.begin(), guid.end(), '-'), guid.end());
    return guid.substr(0, 8) + "-" + guid.substr(8, 8) + "-" + guid.substr(16, 4) + "-" + guid.substr(20);
}

std::string DeviceText(const std::string& device, const std::string& lunUuid, const std::string& nasHost,
                       const std::string& array) {
    std::string text = "{device:" + device + ",lunuuid:" + lunUuid;
    if (!nasHost.empty()) text += ",targethostname:" + nasHost;
    return text + ",array:" + array + "}";
}

// Source name, "_QY_BACKUP_", job, "_", cell, "_", file and an optional
// "_" extra; the source is cut (by bytes) so the whole keeps the limit,
// unless the generated parts alone pass it.
std::string MountedName(const std::string& source, const std::string& job, const std::string& cell,
                        const std::string& file, const std::string& extra) {
    // The 13 counts the fixed characters: 11 in "_QY_BACKUP_" and the two underscores between job,
    // cell and file. With job "12", cell "2" and file "345" the generated part takes 19 bytes,
    // which leaves 23 of the 42 for the source name; an extra of "7" takes two more and leaves 21.
    size_t reserved = job.size() + cell.size() + file.size() + 13;
    if (!extra.empty()) reserved += extra.size() + 1;
    std::string name = source;
    if (reserved <= kMountNameLimit && reserved + name.size() > kMountNameLimit)
        name = name.substr(0, kMountNameLimit - reserved);
    name += "_QY_BACKUP_" + job + "_" + cell + "_" + file;
    if (!extra.empty()) name += "_" + extra;
    return name;
}

std::string CanonicalNameFor(const std::string& uuid) {
    std::string hex;
    for (char c : uuid)
        if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // An NAA identifier of type 6 has 32 hex digits. The leading 6 is one of them, so 31 digits of
    // the UUID follow and the last of its 32 is dropped.
    return "naa.6" + hex.substr(0, 31);
}

// A machine counts as using a datastore when its configuration file or the current file of one of
// its disks lies there. A path that cannot be split counts as not being on it.
bool UsesDatastore(const VSphereSim::SimVM& vm, const std::string& datastore) {
    auto on = [&datastore](const std::string& path) {
        VSphereSim::SimDatastorePath parts;
        return VSphereSim::SplitDatastorePath(path, parts) && parts.strDatastore == datastore;
    };
    bool uses = on(vm.strConfigFile);
    for (const auto& d : vm.disks) uses = uses || on(d.CurrentFile());
    return uses;
}
}  // namespace

SnapArray::SnapArray(std::shared_ptr<VSphereSim::World> world, const std::string& folder,
                     std::unique_ptr<IArrayDevices> devices)
    : m_world(std::move(world)), m_strFolder(folder), m_devices(std::move(devices)) {
    // An empty folder name puts the array's files under the world's own root. The member is read
    // here because the parameter has been moved from.
    if (m_strFolder.empty()) m_strFolder = m_world->Root() + "/.array";
    std::error_code ec;
    std::filesystem::create_directories(m_strFolder, ec);
    // Null means real loop devices, which need the right to set them up.
    if (!m_devices) m_devices = NewLoopDevices();
}

SnapArray::~SnapArray() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::string ignored;
    // Devices the array attached must not outlive it.
    for (auto& kv : m_snaps)
        for (const auto& device : kv.second.devices) m_devices->Detach(device, ignored);
}

std::shared_ptr<SnapArray> SnapArray::Install(std::shared_ptr<VSphereSim::World> world, const std::string& folder,
                                              std::unique_ptr<IArrayDevices> devices) {
    auto array = std::make_shared<SnapArray>(std::move(world), folder, std::move(devices));
    // The manager client gets a share of the same object that is returned, so a test can script
    // failures and read the log of the array that serves the requests.
    ZXSnapClientAPI::SetManager(array);
    return array;
}

// ---- test control ----

void SnapArray::FailCall(const std::string& request, int code, int times, int after) {
    // Replaces an earlier script for the same request. With times 1 and after 2, the first two
    // calls pass, the third fails, and the entry is then erased, so the fourth passes again.
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_failures[request] = SFailure{code, times, after};
}

void SnapArray::DelayCall(const std::string& request, unsigned long ms) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_delays[request] = ms;
}

void SnapArray::SetCreateHook(std::function<void()> hook) {
    // The hook runs inside a create request, under both locks and just before the sources are
    // looked up and copied, so what it changes in the world is what the snapshot sees.
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_createHook = std::move(hook);
}

int SnapArray::CallCount(const std::string& request) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto it = m_calls.find(request);
    return it == m_calls.end() ? 0 : it->second;
}

std::vector<std::string> SnapArray::Log() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_log;
}

std::vector<SnapArray::SSnapshot> SnapArray::Snapshots() const {
    // Gives copies, which stay valid after the array changes. Snapshots that are not committed yet
    // are among them.
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::vector<SSnapshot> out;
    for (const auto& kv : m_snaps) out.push_back(kv.second);
    return out;
}

void SnapArray::Note(const std::string& line) { m_log.push_back(line); }

// First step of each request. It counts and logs the request before looking for a scripted
// failure, so failed calls show up in CallCount and Log as well.
bool SnapArray::Begin(const std::string& request, SMVolSnapInfo& info) {
    unsigned long delay = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        ++m_calls[request];
        Note(request + "\n" + info.dump("  "));
        auto d = m_delays.find(request);
        if (d != m_delays.end()) delay = d->second;
    }
    if (delay) WQSLEEP(delay);
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto f = m_failures.find(request);
    if (f == m_failures.end()) return true;
    // Calls that are still to pass use up "after" first; "times" is counted only once that has
    // reached 0.
    if (f->second.after > 0) {
        --f->second.after;
        return true;
    }
    // The code is copied out because the next line may erase the entry it comes from.
    const int code = f->second.code;
    // Only a positive count runs down; with -1 the entry stays and the request keeps failing.
    if (f->second.times > 0 && --f->second.times == 0) m_failures.erase(f);
    return Fail(info, code, request + " failed with error " + std::to_string(code));
}

// Puts the error into the record, logs it and returns false, so that a caller can end with "return
// Fail(...)".
bool SnapArray::Fail(SMVolSnapInfo& info, int code, const std::string& text) {
    info.setError(code, text);
    Note("error " + std::to_string(code) + ": " + text);
    return false;
}

// The first array that lists the datastore serves it. The pointer leads into the world's own list,
// so use it under the world's lock and not after the list has changed.
const VSphereSim::SimStorageArray* SnapArray::ArrayOf(const std::string& datastore) const {
    for (const auto& a : m_world->storageArrays)
        if (std::find(a.datastores.begin(), a.datastores.end(), datastore) != a.datastores.end()) return &a;
    return nullptr;
}

// Every volume names a datastore of the world that an array serves; fills
// in what the request left out (GUID, kind) and the arrays' engines.
bool SnapArray::CheckVolumes(SMVolSnapInfo& info) {
    if (info.getVolumes().empty()) return Fail(info, ZXSM_ERR_BAD_REQUEST, "The request names no volume.");
    // In a request about one machine the source device names a virtual machine, so the datastore
    // lookup below would not fit it.
    if (IsPerVMRequest(info)) return CheckPerVMVolume(info);
    // Held for the whole loop, because ds and array point into the world's data.
    std::lock_guard<std::recursive_mutex> world(m_world->Mutex());
    std::vector<SMSnapShotEngineInfo> engines;
    std::set<std::string> arrays;
    for (auto& v : info.getVolumes()) {
        const VSphereSim::SimDatastore* ds = m_world->FindDatastore(v.getSourceDevice());
        if (!ds) return Fail(info, ZXSM_ERR_NOT_FOUND, "Datastore [" + v.getSourceDevice() + "] was not found.");
        const VSphereSim::SimStorageArray* array = ArrayOf(ds->strName);
        if (!array)
            return Fail(info, ZXSM_ERR_NO_ARRAY, "No storage array serves datastore [" + ds->strName + "].");
        // Only what the request left open is filled in; a GUID or kind it carries is kept.
        if (v.getSourceGUID().empty()) v.setSourceGUID(ds->strUuid);
        if (v.getDatastoreType() == ZXSM_DS_NONE) v.setDatastoreType(KindOf(ds->strType));
        // Each array adds its engines once: two volumes on the same array do not list them twice.
        if (arrays.insert(array->strName).second)
            for (int id : array->engines) engines.emplace_back(id, array->strVendor);
    }
    // Engines that the request names itself are left as they are; the collected ones are a
    // default.
    if (info.getSnapShotEngineList().empty())
        for (const auto& e : engines) info.addSnapShotEngine(e);
    return true;
}

bool SnapArray::IsPerVMRequest(const SMVolSnapInfo& info) {
    // One volume with either flag makes the whole request a per-VM one; CheckPerVMVolume then
    // insists on exactly one volume.
    for (const auto& v : info.getVolumeList())
        if (v.getVolumeFlags() & (kPerVMVolume | kVVolVolume)) return true;
    return false;
}

VSphereSim::SimVM* SnapArray::MachineOf(const SMVolumeInfo& volume, std::string& error) {
    // Looks the machine up twice with the same name and GUID, changing only the third argument,
    // and takes the first hit. The result points into the world, so the caller must hold the
    // world's lock as long as it uses it.
    VSphereSim::SimVM* vm = m_world->FindVM(volume.getSourceDevice(), volume.getSourceGUID(), false, error);
    if (!vm) vm = m_world->FindVM(volume.getSourceDevice(), volume.getSourceGUID(), true, error);
    return vm;
}

// The machine exists and arrays serve its datastores; their engines answer.
bool SnapArray::CheckPerVMVolume(SMVolSnapInfo& info) {
    // Checked before front() is read here, and CreatePerVMSnapshot relies on it as well.
    if (info.getVolumes().size() != 1)
        return Fail(info, ZXSM_ERR_BAD_REQUEST, "A VM snapshot request names exactly one machine.");
    std::lock_guard<std::recursive_mutex> world(m_world->Mutex());
    std::string error;
    const VSphereSim::SimVM* vm = MachineOf(info.getVolumes().front(), error);
    if (!vm) return Fail(info, ZXSM_ERR_NOT_FOUND, error);
    std::vector<SMSnapShotEngineInfo> engines;
    std::set<std::string> arrays;
    for (const auto& ds : m_world->datastores) {
        // Only datastores the machine uses matter; one of them without an array is enough to
        // refuse the request.
        if (!UsesDatastore(*vm, ds.strName)) continue;
        const VSphereSim::SimStorageArray* array = ArrayOf(ds.strName);
        if (!array)
            return Fail(info, ZXSM_ERR_NO_ARRAY, "No storage array serves datastore [" + ds.strName + "].");
        if (arrays.insert(array->strName).second)
            for (int id : array->engines) engines.emplace_back(id, array->strVendor);
    }
    // Reached when no datastore of the world matched the machine's files, so that the loop found
    // nothing to check.
    if (arrays.empty())
        return Fail(info, ZXSM_ERR_NO_ARRAY, "No storage array serves machine [" + vm->strName + "].");
    if (info.getSnapShotEngineList().empty())
        for (const auto& e : engines) info.addSnapShotEngine(e);
    return true;
}

// Makes the one snapshot of a per-VM request. The clone engine freezes the datastore of the
// machine's configuration file, engines 58, 59 and 77 take a VM snapshot in the world, and other
// engines only get a record. The volume and the snapshot are stored at the end, so an earlier
// failure leaves no entry in m_snaps or m_volumes.
bool SnapArray::CreatePerVMSnapshot(SMVolSnapInfo& info) {
    SMVolumeInfo& v = info.getVolumes().front();
    const int engine = info.getSnapShotEngineId();
    SSnapshot snap;
    std::string error;
    {
        std::lock_guard<std::recursive_mutex> world(m_world->Mutex());
        if (m_createHook) m_createHook();
        // Looked up again although CheckVolumes found the machine: the world's lock was released
        // in between, and the hook may have changed the world.
        const VSphereSim::SimVM* vm = MachineOf(v, error);
        if (!vm) return Fail(info, ZXSM_ERR_NOT_FOUND, error);
        VSphereSim::SimDatastorePath parts;
        VSphereSim::SplitDatastorePath(vm->strConfigFile, parts);
        const VSphereSim::SimDatastore* ds = m_world->FindDatastore(parts.strDatastore);
        const VSphereSim::SimStorageArray* array = ds ? ArrayOf(ds->strName) : nullptr;
        if (!array)
            return Fail(info, ZXSM_ERR_NO_ARRAY, "No storage array serves datastore [" + parts.strDatastore + "].");
        // Ids only count up, so a failure from here on leaves a gap and the number is not handed
        // out again.
        snap.nSnapId = m_nNextSnap++;
        snap.strArray = array->strName;
        snap.strVendor = array->strVendor;
        snap.nPersistence = array->nSnapPersistence;
        snap.strDatastore = ds->strName;
        snap.strDatastoreUuid = ds->strUuid;
        snap.strType = ds->strType;
        snap.strVMMoref = vm->strMoref;
        snap.llCreateTime = ZxEnv::Now();
        // The clone engine snaps the machine's storage: its mount registers
        // the clone from the frozen datastore.
        if (engine == kVMCloneEngine && !Freeze(*ds, *array, snap, error)) {
            // Freeze may have written part of its files. The snapshot is not in m_snaps yet, so
            // removing the files is all the cleanup needed.
            Drop(snap);
            return Fail(info, ZXSM_ERR_STORAGE, "The array snapshot failed: " + error);
        }
    }
    snap.nEngineId = engine;
    const bool vvol = engine == 58 || engine == 59;
    if (vvol || engine == 77) {
        bool quiesce = false;
        // The last record of this type decides when there are several.
        for (const auto& t : info.getTransientMetadata())
            if (t.nType == kQuiesceMetadata) quiesce = t.strValue == "1";
        const std::string name = "ArraySnapshot_" + std::to_string(info.getJobId());
        // Taken without the world's lock: the snapshot's file work runs
        // beside other machines' work.
        if (!m_world->CreateSnapshot(snap.strVMMoref, name, "VM snapshot of array job " + std::to_string(info.getJobId()),
                                     false, quiesce, false, snap.strVMSnapshot, error))
            return Fail(info, ZXSM_ERR_STORAGE, "The VM snapshot failed: " + error);
    }
    // Only zero fields are filled in, so an id already given by preCreateVolumeSnaps stays the
    // same.
    if (v.getSMVolumeId() == 0) v.setSMVolumeId(m_nNextVolume++);
    if (v.getJobId() == 0) v.setJobId(info.getJobId());
    if (v.getZenfoldId() == 0) v.setZenfoldId(info.getZenfoldId());
    SVolume stored{v, {snap.nSnapId}, {}};
    // The request's volume records were made before the volume had its id.
    for (const auto& meta : info.getMetaDataList())
        if (meta.getRefType() == kVolumeRecord && (meta.getRefId() == 0 || meta.getRefId() == v.getSMVolumeId())) {
            stored.metadata.push_back(meta);
            stored.metadata.back().setRefId(v.getSMVolumeId());
        }
    // The VM snapshot's reference goes back as metadata. For snapshot 5 of engine 77 the text is
    // "5|", the VM snapshot's reference, "|" and the source GUID; the VVol engines give
    // "vvolSnapshot=" and the reference. It is stored with the volume too, so later lookups return
    // it.
    if (!snap.strVMSnapshot.empty()) {
        SMMetaDataInfo answer;
        answer.setRefId(v.getSMVolumeId());
        answer.setRefType(kSnapshotRecord);
        answer.setMetaDataType(vvol ? kVVolReferenceMetadata : kPerVMReferenceMetadata);
        answer.setMetaData(vvol ? "vvolSnapshot=" + snap.strVMSnapshot
                                : std::to_string(snap.nSnapId) + "|" + snap.strVMSnapshot + "|" + v.getSourceGUID());
        stored.metadata.push_back(answer);
        info.addMetaData(answer, false);
    }
    m_snaps[snap.nSnapId] = snap;
    m_volumes.push_back(stored);
    // Removes snapshots the request brought along, so that the record ends up listing the new one
    // alone.
    info.getSnapList().clear();
    info.addVolSnapMap(SMVolSnapMapInfo(v.getSMVolumeId(), snap.nSnapId));
    info.addSnap(SnapRecord(snap));
    Note("created VM snapshot " + snap.strVMSnapshot + " of [" + v.getSourceDevice() + "] for job " +
         std::to_string(info.getJobId()));
    return true;
}

// Leaves the snap device open, as that depends on the mount state; Answer and Reflect set it from
// CloneDeviceText.
SMSnapInfo SnapArray::SnapRecord(const SSnapshot& s) const {
    SMSnapInfo snap;
    snap.setSnapId(s.nSnapId);
    snap.setSnapSourceDevice(SnapDeviceText(s));
    snap.setSnapSourceIdentifier(snap.getSnapSourceDevice());
    snap.setSnapVendorName(s.strVendor);
    snap.setPersistence(s.nPersistence);
    snap.setCreateTime(s.llCreateTime);
    return snap;
}

bool SnapArray::prepareVolumeSnaps(SMVolSnapInfo& info) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Only checks and completes the request; no snapshot or volume is stored. The && keeps a
    // scripted failure from reaching the checks.
    return Begin("prepareVolumeSnaps", info) && CheckVolumes(info);
}

bool SnapArray::preCreateVolumeSnaps(SMVolSnapInfo& info) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!Begin("preCreateVolumeSnaps", info) || !CheckVolumes(info)) return false;
    // Gives out volume ids ahead of creation, so metadata made in between can refer to them.
    // createVolumeSnaps numbers only volumes that still have 0.
    for (auto& v : info.getVolumes())
        if (v.getSMVolumeId() == 0) v.setSMVolumeId(m_nNextVolume++);
    return true;
}

// Copies the datastore's files and, unless it is NFS, an image of each of its LUNs into the
// snapshot's own folder. The caller must have set nSnapId, which names that folder, and must hold
// the world's lock so that nothing changes meanwhile. On failure the partial folder stays, and the
// caller has to call Drop.
bool SnapArray::Freeze(const VSphereSim::SimDatastore& ds, const VSphereSim::SimStorageArray& array,
                       SSnapshot& snap, std::string& error) {
    const std::string base = m_strFolder + "/snaps/" + std::to_string(snap.nSnapId);
    snap.strArray = array.strName;
    snap.strVendor = array.strVendor;
    snap.nPersistence = array.nSnapPersistence;
    snap.strDatastore = ds.strName;
    snap.strDatastoreUuid = ds.strUuid;
    snap.strType = ds.strType;
    snap.strFolder = base + "/files";
    snap.llCreateTime = ZxEnv::Now();
    if (!CloneTree(ds.strFolder, snap.strFolder, error)) return false;
    if (IsNfs(ds.strType)) return true;
    // The LUN images first take what the datastore's disks hold now. A raw
    // device mapping's file only points at its LUN: it has no content here.
    for (const auto& vm : m_world->vms)
        for (const auto& disk : vm.disks)
            for (const auto& layer : disk.IsRdm() ? std::vector<std::string>() : disk.Layers()) {
                VSphereSim::SimDatastorePath parts;
                // Layers on other datastores are left out, as their content does not belong to the
                // LUNs frozen here.
                if (!VSphereSim::SplitDatastorePath(layer, parts) || parts.strDatastore != ds.strName) continue;
                unsigned long long size = 0;
                std::vector<VSphereSim::World::BlockMap> maps;
                std::vector<std::pair<std::string, std::string>> keys;
                // The size, maps and keys it returns are not used here; the call matters for what
                // it does to the LUN images and for its failure.
                if (!m_world->DiskBlockMap(layer, size, maps, keys, error)) return false;
            }
    for (size_t i = 0; i < ds.luns.size(); ++i) {
        const VSphereSim::SimLun* lun = m_world->FindLun(ds.luns[i]);
        if (!lun) {
            error = "LUN [" + ds.luns[i] + "] of datastore [" + ds.strName + "] does not exist.";
            return false;
        }
        const std::string image = base + "/lun" + std::to_string(i) + ".img";
        // A LUN no disk was laid out on yet holds the volume's headers only.
        if (!m_world->WriteLunImage(*lun, ds, error) ||
            !CloneFile(m_world->LunImagePath(lun->strCanonicalName), image, error))
            return false;
        // luns and lunImages grow together, so entry i of both describes the same LUN. Mounting
        // and the device texts use the first entry of each.
        snap.luns.emplace_back(lun->strCanonicalName, lun->strUuid);
        snap.lunImages.push_back(image);
    }
    return true;
}

// Removes what a snapshot left on disk and in the world, ignoring errors because it runs on
// failure paths. It does not touch m_snaps or m_volumes; entries there are the caller's to erase.
void SnapArray::Drop(SSnapshot& snap) {
    RemoveTree(m_strFolder + "/snaps/" + std::to_string(snap.nSnapId));
    std::string ignored;
    if (!snap.strVMSnapshot.empty()) m_world->RemoveSnapshot(snap.strVMMoref, snap.strVMSnapshot, ignored);
}

bool SnapArray::createVolumeSnaps(SMVolSnapInfo& info) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!Begin("createVolumeSnaps", info) || !CheckVolumes(info)) return false;
    // Such a request stores its own records, so the datastore path below is skipped entirely.
    if (IsPerVMRequest(info)) return CreatePerVMSnapshot(info);
    std::vector<SSnapshot> made;
    std::string error;
    {
        // One instant for every volume: nothing changes in the world while
        // the copies are made.
        std::lock_guard<std::recursive_mutex> world(m_world->Mutex());
        if (m_createHook) m_createHook();
        for (const auto& v : info.getVolumes()) {
            const VSphereSim::SimDatastore* ds = m_world->FindDatastore(v.getSourceDevice());
            const VSphereSim::SimStorageArray* array = ds ? ArrayOf(ds->strName) : nullptr;
            SSnapshot snap;
            snap.nSnapId = m_nNextSnap++;
            snap.nEngineId = info.getSnapShotEngineId();
            // Stored before it is filled, so that a snapshot whose Freeze fails halfway is in the
            // list too and its partial files are dropped.
            made.push_back(snap);
            if (!ds || !array) {
                error = "Datastore [" + v.getSourceDevice() + "] went away.";
                break;
            }
            // Works on the stored element, not on the local snap, which keeps only the ids.
            if (!Freeze(*ds, *array, made.back(), error)) break;
        }
    }
    // All or nothing: when one volume fails, the copies of the volumes before it are dropped as
    // well, and neither m_snaps nor m_volumes has been touched.
    if (!error.empty()) {
        for (auto& s : made) Drop(s);
        return Fail(info, ZXSM_ERR_STORAGE, "The array snapshot failed: " + error);
    }
    info.getSnapList().clear();
    // made[i] belongs to volume i, because the loop above adds one entry per volume and an early
    // break has already ended in the failure branch.
    for (size_t i = 0; i < made.size(); ++i) {
        SMVolumeInfo& v = info.getVolumes()[i];
        if (v.getSMVolumeId() == 0) v.setSMVolumeId(m_nNextVolume++);
        if (v.getJobId() == 0) v.setJobId(info.getJobId());
        if (v.getZenfoldId() == 0) v.setZenfoldId(info.getZenfoldId());
        // Stored without bCommitted, so lookups and mounts ignore the snapshot until
        // postCreateVolumeSnaps has run.
        m_snaps[made[i].nSnapId] = made[i];
        SVolume stored{v, {made[i].nSnapId}, {}};
        for (const auto& meta : info.getMetaDataList())
            if (meta.getRefType() == 1 && meta.getRefId() == v.getSMVolumeId()) stored.metadata.push_back(meta);
        m_volumes.push_back(stored);
        info.addVolSnapMap(SMVolSnapMapInfo(v.getSMVolumeId(), made[i].nSnapId));
    }
    for (const auto& s : made) info.addSnap(SnapRecord(m_snaps[s.nSnapId]));
    Note("created " + std::to_string(made.size()) + " snapshot(s) for job " + std::to_string(info.getJobId()));
    return true;
}

bool SnapArray::postCreateVolumeSnaps(SMVolSnapInfo& info) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // The new snapshots are collected before Begin, because a failure scripted for this request
    // must still find what it has to throw away. Snapshots that were committed earlier are not in
    // the set and survive such a failure.
    std::set<unsigned int> pending;
    for (const auto& s : info.getSnapList()) {
        auto it = m_snaps.find(s.getSnapId());
        if (it != m_snaps.end() && !it->second.bCommitted) pending.insert(s.getSnapId());
    }
    const bool ok = Begin("postCreateVolumeSnaps", info);
    // A second call on the same record ends here, since the first one has already committed its
    // snapshots.
    if (ok && pending.empty()) return Fail(info, ZXSM_ERR_NOT_FOUND, "The record holds no new snapshot.");
    for (unsigned int id : pending) {
        if (ok) {
            m_snaps[id].bCommitted = true;
            continue;
        }
        // A snapshot whose creation did not finish leaves nothing behind.
        Drop(m_snaps[id]);
        m_snaps.erase(id);
        // A volume goes as soon as it refers to the dropped snapshot, so that no stored volume
        // points to an id that is gone.
        m_volumes.erase(std::remove_if(m_volumes.begin(), m_volumes.end(),
                                       [id](const SVolume& v) {
                                           return std::find(v.snaps.begin(), v.snaps.end(), id) != v.snaps.end();
                                       }),
                        m_volumes.end());
    }
    return ok;
}

// Device texts: "{device:<LUN or export path>,lunuuid:<LUN UUID>,
// targethostname:<NAS host>,array:<array>}", the NAS host for NFS only. The
// array's name closes the text, so the LUN UUID and the NAS host are always
// followed by a comma, as readers that end a value there expect.
std::string SnapArray::SnapDeviceText(const SSnapshot& snap) const {
    // The datastore may have been removed since the snapshot was taken. For NFS the array's name
    // and "/" with the datastore's name then stand in for the host and path.
    const VSphereSim::SimDatastore* ds = m_world->FindDatastore(snap.strDatastore);
    if (IsNfs(snap.strType)) {
        const std::string host = ds && !ds->strRemoteHost.empty() ? ds->strRemoteHost : snap.strArray;
        const std::string path = ds && !ds->strRemotePath.empty() ? ds->strRemotePath : "/" + snap.strDatastore;
        return DeviceText(path, snap.strDatastoreUuid, host, snap.strArray);
    }
    // Snapshots without frozen LUNs, such as plain VM snapshots, are described by the datastore's
    // name and UUID.
    if (snap.luns.empty())
        return DeviceText(snap.strDatastore, snap.strDatastoreUuid, std::string(), snap.strArray);
    // Of a datastore with several LUNs, only the first is named.
    return DeviceText(snap.luns.front().first, snap.luns.front().second, std::string(), snap.strArray);
}

std::string SnapArray::CloneDeviceText(const SSnapshot& snap) const {
    // An empty text tells the reader of the record that there is no mounted copy.
    if (!snap.bMounted) return std::string();
    // The proxy reads a block clone through its device path alone.
    if (snap.bProxyless && !IsNfs(snap.strType)) return snap.strMountName;
    // A block copy mounted on a host is named by its new LUN. NFS mounts have no such LUN and use
    // the mount name, with the array as their host.
    return DeviceText(snap.strMountLun.empty() ? snap.strMountName : snap.strMountLun, snap.strMountUuid,
                      IsNfs(snap.strType) ? snap.strArray : std::string(), snap.strArray);
}

// Finds stored volumes for a lookup. The pointers lead into m_volumes and hold only until that
// list changes.
std::vector<SnapArray::SVolume*> SnapArray::Matching(const SMVolSnapInfo& info) {
    const unsigned int flags = info.getRetrieveValidFlags();
    std::set<unsigned long long> files;
    std::set<unsigned int> ids;
    for (size_t i = 0; i < info.getVolumes().size(); ++i) {
        files.insert(info.getVolumes()[i].getArchFileId());
        ids.insert(info.getVolumes()[i].getSMVolumeId());
    }
    std::vector<SVolume*> out;
    for (auto& v : m_volumes) {
        bool committed = !v.snaps.empty();
        // One missing or uncommitted snapshot hides the whole volume, and so does having none at
        // all.
        for (unsigned int id : v.snaps) committed = committed && m_snaps.count(id) && m_snaps[id].bCommitted;
        if (!committed) continue;
        // An id of 0 in the request matches volumes of any id.
        if (info.getZenfoldId() != 0 && v.volume.getZenfoldId() != info.getZenfoldId()) continue;
        bool match = false;
        // One criterion decides and the others are ignored: with flags 0x40001 only the volume ids
        // count, and the job bit has no effect.
        if (flags & kByVolumeIds)
            match = ids.count(v.volume.getSMVolumeId()) != 0;
        else if (flags & kByArchiveFileList)
            match = files.count(v.volume.getArchFileId()) != 0;
        else if (flags & kByArchiveFile)
            match = v.volume.getArchFileId() == info.getArchFileId();
        else if (flags & kBySnapJob)
            match = v.volume.getJobId() == static_cast<int>(info.getSnapJobId());
        if (match) out.push_back(&v);
    }
    return out;
}

// Rebuilds the record from stored volumes. A snapshot shared by several volumes gets a map entry
// for each but is listed once, and an array's engines are added once. SnapDeviceText reads the
// world's datastores, so the callers hold the world's lock.
void SnapArray::Answer(SMVolSnapInfo& info, const std::vector<const SVolume*>& volumes) const {
    info.clearAnswer();
    std::set<unsigned int> snapsAdded;
    std::set<std::string> arrays;
    for (const SVolume* v : volumes) {
        info.addVolume(v->volume, false);
        for (const auto& meta : v->metadata) info.addMetaData(meta, false);
        for (unsigned int id : v->snaps) {
            info.addVolSnapMap(SMVolSnapMapInfo(v->volume.getSMVolumeId(), id));
            auto it = m_snaps.find(id);
            if (it == m_snaps.end() || !snapsAdded.insert(id).second) continue;
            const SSnapshot& s = it->second;
            SMSnapInfo snap = SnapRecord(s);
            snap.setSnapDevice(CloneDeviceText(s));
            info.addSnap(snap);
            // A record without an engine takes that of the first snapshot listed; one that is
            // already set is kept.
            if (info.getSnapShotEngineId() == 0) info.setSnapShotEngineId(s.nEngineId);
            if (arrays.insert(s.strArray).second)
                for (const auto& a : m_world->storageArrays)
                    if (a.strName == s.strArray)
                        for (int e : a.engines) info.addSnapShotEngine(SMSnapShotEngineInfo(e, a.strVendor));
        }
    }
}

bool SnapArray::getVolumeSnaps(SMVolSnapInfo& info) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!Begin("getVolumeSnaps", info)) return false;
    if (!(info.getRetrieveValidFlags() & (kBySnapJob | kByArchiveFile | kByArchiveFileList | kByVolumeIds)))
        return Fail(info, ZXSM_ERR_BAD_REQUEST, "The request asks for neither job, archive file nor volume.");
    std::lock_guard<std::recursive_mutex> world(m_world->Mutex());
    // Matching has to run first: it reads the request from the same record that Answer begins by
    // clearing.
    std::vector<SVolume*> found = Matching(info);
    Answer(info, std::vector<const SVolume*>(found.begin(), found.end()));
    return true;
}

// Stores changed volumes and answers with the stored state. A volume whose id, job and archive
// file all match a stored one is updated in place; any other becomes a new volume on the same
// snapshots. All volumes are checked before the first is stored, so a refused request changes
// nothing.
bool SnapArray::updateVolumeSnaps(SMVolSnapInfo& info) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!Begin("updateVolumeSnaps", info)) return false;
    if (info.getVolumes().empty()) return Fail(info, ZXSM_ERR_BAD_REQUEST, "The record holds no volume.");
    // Every volume must stand on snapshots the array keeps.
    std::map<unsigned int, std::vector<unsigned int>> snapsOf;
    for (const auto& m : info.getVolSnapMapList()) snapsOf[m.getSMVolumeId()].push_back(m.getSnapId());
    for (const auto& v : info.getVolumes()) {
        const auto& snaps = snapsOf[v.getSMVolumeId()];
        if (snaps.empty()) return Fail(info, ZXSM_ERR_BAD_REQUEST, "A volume of the record has no snapshot.");
        for (unsigned int id : snaps)
            if (!m_snaps.count(id)) return Fail(info, ZXSM_ERR_NOT_FOUND, "Snapshot " + std::to_string(id) + " is gone.");
    }
    // A copy, because new ids are given to it while the record's own map and metadata still use
    // the old ones.
    std::vector<SMVolumeInfo> volumes = info.getVolumes();
    std::vector<SMVolSnapMapInfo> map;
    for (auto& v : volumes) {
        const unsigned int oldId = v.getSMVolumeId();
        SVolume* same = nullptr;
        // All three values must agree. If stored volume 7 belongs to job 10 and arrives with job
        // 11, nothing matches: a new volume with the next free id is added and volume 7 stays as
        // it was.
        for (auto& stored : m_volumes)
            if (stored.volume.getSMVolumeId() == oldId && stored.volume.getJobId() == v.getJobId() &&
                stored.volume.getArchFileId() == v.getArchFileId())
                same = &stored;
        if (!same) {
            // Another job's (or another machine's) view of the snapshots: a
            // volume of its own.
            m_volumes.push_back(SVolume{v, snapsOf[oldId], {}});
            same = &m_volumes.back();
            // From here v carries the new id; oldId still finds its snapshots and metadata in the
            // request.
            v.setSMVolumeId(m_nNextVolume++);
        }
        same->volume = v;
        for (const auto& meta : info.getMetaDataList())
            if (meta.getRefType() == 1 && meta.getRefId() == oldId && meta.getDbOperationMode() == -1) {
                SMMetaDataInfo stored(meta);
                stored.setRefId(v.getSMVolumeId());
                stored.setDbOperationMode(0);
                same->metadata.push_back(stored);
            }
        for (unsigned int id : snapsOf[oldId]) map.emplace_back(v.getSMVolumeId(), id);
    }
    // Collected after the last volume was added, as adding to m_volumes could invalidate pointers
    // taken earlier.
    std::vector<const SVolume*> stored;
    for (const auto& v : volumes)
        for (const auto& s : m_volumes)
            if (s.volume.getSMVolumeId() == v.getSMVolumeId()) stored.push_back(&s);
    std::lock_guard<std::recursive_mutex> world(m_world->Mutex());
    Answer(info, stored);
    return true;
}

// ---- mounts ----

bool SnapArray::CheckMountPath(const std::string& path, bool needHost, std::string& host, std::string& error) const {
    // Checks vCenter, account and host in that order, against the world and without changing it.
    // The host is handed back as an output, and MountOnHost relies on it having been found here.
    std::string vc, user, password;
    if (!ReadMountPathValue(path, "vcname", vc) || vc != m_world->server.strName) {
        error = "The mount path names no vCenter or another one than [" + m_world->server.strName + "].";
        return false;
    }
    if (!ReadMountPathValue(path, "username", user) || !ReadMountPathValue(path, "password", password)) {
        error = "The mount path names no account.";
        return false;
    }
    bool account = false;
    // Name and password must both match within one account.
    for (const auto& a : m_world->accounts) account = account || (a.strUser == user && a.strPassword == password);
    if (!account) {
        error = "Cannot log in to [" + vc + "] as [" + user + "].";
        return false;
    }
    host.clear();
    ReadMountPathValue(path, "esxname", host);
    // A mount for the proxy needs no ESX host, so a path without one passes; host may then be
    // empty.
    if (!needHost) return true;
    const VSphereSim::SimHost* h = host.empty() ? nullptr : m_world->FindHost(host);
    if (!h) {
        error = "The mount path names no ESX host of [" + vc + "].";
        return false;
    }
    if (h->nConnectionState != VSphereSim::HOST_CONNECTED || h->bMaintenanceMode) {
        error = "Host [" + host + "] cannot mount: it is not connected or in maintenance mode.";
        return false;
    }
    return true;
}

// Mounts a writable copy of the snapshot as a new datastore on one host. The files, and for block
// storage the first LUN's image, are copied so that writes do not reach the frozen snapshot. The
// datastore and LUN join the world only after the copies have succeeded.
bool SnapArray::MountOnHost(SSnapshot& snap, const SMVolumeInfo& volume, const std::string& host, bool live,
                            std::string& error) {
    const unsigned int number = m_nNextMount++;
    // A normal mount's name depends only on source, job, cell and file, so mounting the same
    // volume again gives the same name. A live mount adds its number, which keeps it apart from
    // the others.
    const std::string name =
        MountedName(snap.strDatastore, std::to_string(volume.getJobId()), std::to_string(volume.getZenfoldId()),
                    std::to_string(volume.getArchFileId()), live ? std::to_string(number) : std::string());
    if (m_world->FindDatastore(name)) {
        error = "A datastore named [" + name + "] already exists.";
        return false;
    }
    const std::string folder = m_strFolder + "/mounts/" + std::to_string(number);
    if (!CloneTree(snap.strFolder, folder + "/files", error)) {
        RemoveTree(folder);
        return false;
    }
    VSphereSim::SimHost* h = m_world->FindHost(host);
    const VSphereSim::SimDatastore* source = m_world->FindDatastore(snap.strDatastore);
    VSphereSim::SimDatastore ds;
    ds.strName = name;
    // Moref, UUID and URL are new, so the mounted copy is told apart from its source even when
    // both are in the world.
    ds.strMoref = m_world->NewMoref("datastore");
    ds.strDatacenter = h->strDatacenter;
    ds.strType = snap.strType;
    ds.strUuid = IsNfs(snap.strType) ? m_world->NewUuid() : VmfsUuidText(m_world->NewUuid());
    ds.strUrl = "ds:///vmfs/volumes/" + ds.strUuid + "/";
    // If the source datastore is gone, 1LL << 40 bytes, which is 1 TiB, stands in for its
    // capacity.
    ds.llCapacity = source ? source->llCapacity : 1LL << 40;
    ds.strFolder = folder + "/files";
    ds.hosts.push_back(host);
    std::string mountUuid = ds.strUuid;
    if (IsNfs(snap.strType)) {
        ds.strRemoteHost = snap.strArray;
        // UnmountSnapshot builds the same "/" plus name to remove the export, so both places must
        // change together.
        ds.strRemotePath = "/" + name;
        VSphereSim::World::SimNfsExport share;
        share.servers.push_back(snap.strArray);
        share.strPath = ds.strRemotePath;
        share.strFolder = ds.strFolder;
        m_world->AddNfsExport(share);
    } else if (!snap.lunImages.empty()) {
        // The resignatured copy of the first LUN, under a name of its own.
        VSphereSim::SimLun lun;
        lun.strUuid = m_world->NewUuid();
        lun.strCanonicalName = CanonicalNameFor(lun.strUuid);
        const VSphereSim::SimLun* sourceLun = m_world->FindLun(snap.luns.front().first);
        lun.llSize = sourceLun ? sourceLun->llSize : 0;
        lun.strVendor = snap.strVendor;
        const std::string image = m_world->LunImagePath(lun.strCanonicalName);
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(image).parent_path(), ec);
        // Added before the image is written, because WriteLunImage is given the datastore along
        // with the LUN.
        ds.luns.push_back(lun.strCanonicalName);
        // The copy carries the datastore's new signature.
        if (!CloneFile(snap.lunImages.front(), image, error) || !m_world->WriteLunImage(lun, ds, error)) {
            unlink(image.c_str());
            RemoveTree(folder);
            return false;
        }
        // Only now does the world learn of the LUN; the failure branch above therefore has just
        // files to remove.
        m_world->luns.push_back(lun);
        h->luns.push_back(lun.strCanonicalName);
        snap.strMountLun = lun.strCanonicalName;
        // For block storage the mount is identified by the LUN's UUID, not by the datastore's.
        mountUuid = lun.strUuid;
    }
    m_world->datastores.push_back(ds);
    m_world->DatastoresChanged();
    m_world->Log("Snapshot of datastore [" + snap.strDatastore + "] mounted as [" + name + "]", host);
    // The mount state is set last. UnmountSnapshot depends on these fields to undo exactly this
    // kind of mount, and bProxyless selects its branch.
    snap.bMounted = true;
    snap.bProxyless = false;
    snap.strMountName = name;
    snap.strMountFolder = folder;
    snap.strMountHost = host;
    snap.strMountUuid = mountUuid;
    return true;
}

// Mounts a copy for the proxy and leaves the world's datastores alone. An NFS snapshot becomes a
// folder with an export; a block snapshot gets one attached device for each frozen LUN image.
bool SnapArray::MountForProxy(SSnapshot& snap, std::string& error) {
    const unsigned int number = m_nNextMount++;
    const std::string folder = m_strFolder + "/mounts/" + std::to_string(number);
    snap.strMountUuid = m_world->NewUuid();
    if (IsNfs(snap.strType)) {
        // A folder stands for the export the proxy reads.
        if (!CloneTree(snap.strFolder, folder + "/files", error)) {
            RemoveTree(folder);
            return false;
        }
        VSphereSim::World::SimNfsExport share;
        share.servers.push_back(snap.strArray);
        share.strPath = "/snap-" + std::to_string(number);
        share.strFolder = folder + "/files";
        m_world->AddNfsExport(share);
        // The folder, not the export's path, is kept as the mount name. UnmountSnapshot finds the
        // export again by comparing that folder.
        snap.strMountName = share.strFolder;
    } else {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        // Each image is cloned first, so the proxy works on a copy and the frozen image stays
        // unchanged.
        for (size_t i = 0; i < snap.lunImages.size(); ++i) {
            const std::string image = folder + "/lun" + std::to_string(i) + ".img";
            std::string device;
            if (!CloneFile(snap.lunImages[i], image, error) || !m_devices->Attach(image, device, error)) {
                for (const auto& d : snap.devices) m_devices->Detach(d, error);
                snap.devices.clear();
                RemoveTree(folder);
                return false;
            }
            snap.devices.push_back(device);
        }
        // Reached with no device when the snapshot has no LUN images, for example a VM snapshot
        // for which nothing was frozen.
        if (snap.devices.empty()) {
            error = "Datastore [" + snap.strDatastore + "] has no LUN to present.";
            RemoveTree(folder);
            return false;
        }
        // The first device names the mount; the others are remembered in snap.devices so that they
        // can be detached later.
        snap.strMountName = snap.devices.front();
    }
    snap.bMounted = true;
    snap.bProxyless = true;
    snap.strMountFolder = folder;
    snap.strMountHost.clear();
    return true;
}

// Undoes a mount in one of three ways: a datastore on a host, an export for the proxy, or devices
// for the proxy. It expects a mounted snapshot and leaves a clone registered from it to
// RemoveClone, which has to run before.
bool SnapArray::UnmountSnapshot(SSnapshot& snap, std::string& error) {
    if (!snap.bProxyless) {
        const std::string name = snap.strMountName;
        m_world->datastores.erase(std::remove_if(m_world->datastores.begin(), m_world->datastores.end(),
                                                 [&](const VSphereSim::SimDatastore& d) { return d.strName == name; }),
                                  m_world->datastores.end());
        m_world->DatastoresChanged();
        if (IsNfs(snap.strType)) m_world->RemoveNfsExport("/" + name);
        // Only a block mount on a host has a LUN of its own. It is taken from every host, then
        // from the world, and its image file is deleted last.
        if (!snap.strMountLun.empty()) {
            const std::string lun = snap.strMountLun;
            for (auto& h : m_world->hosts) h.luns.erase(std::remove(h.luns.begin(), h.luns.end(), lun), h.luns.end());
            m_world->luns.erase(std::remove_if(m_world->luns.begin(), m_world->luns.end(),
                                               [&](const VSphereSim::SimLun& l) { return l.strCanonicalName == lun; }),
                                m_world->luns.end());
            unlink(m_world->LunImagePath(lun).c_str());
        }
        m_world->Log("Datastore [" + name + "] unmounted", snap.strMountHost);
    } else if (IsNfs(snap.strType)) {
        for (const auto& share : m_world->nfsExports)
            if (share.strFolder == snap.strMountName) {
                m_world->RemoveNfsExport(share.strPath);
                break;
            }
    } else {
        for (const auto& device : snap.devices)
            if (!m_devices->Detach(device, error)) return false;
        snap.devices.clear();
    }
    // The mounted copy is deleted with all that was written to it; the frozen files under "snaps"
    // stay, so the snapshot can be mounted again.
    RemoveTree(snap.strMountFolder);
    snap.bMounted = false;
    snap.bProxyless = false;
    snap.strMountName.clear();
    snap.strMountFolder.clear();
    snap.strMountHost.clear();
    // CloneDeviceText prefers this name when it is set, so a leftover would give a later NFS or
    // proxy mount the wrong text.
    snap.strMountLun.clear();
    snap.strMountUuid.clear();
    snap.llMountExpiry = 0;
    snap.bLive = false;
    snap.nMountHostId = 0;
    snap.ullMountFlagsEx = 0;
    return true;
}

// A request meets snapshots that are mounted already: a controller node
// (multi-mount flags, another mount host) is told the coordinator holds them
// and where; a DR mount that another mount host holds is refused as such.
bool SnapArray::AlreadyMounted(SMVolSnapInfo& info,
                               const std::map<unsigned int, std::vector<unsigned int>>& snapsOf) {
    // Chooses the error for a mount that met a mounted snapshot; each path ends in Fail, so the
    // result is false. The flag stays true only if each snapshot is mounted on a host, not for the
    // proxy, by another mount host than the volume's.
    bool allOnHostsOfOthers = true;
    for (const auto& v : info.getVolumes()) {
        auto ids = snapsOf.find(v.getSMVolumeId());
        if (ids == snapsOf.end()) continue;
        for (unsigned int id : ids->second) {
            const SSnapshot& snap = m_snaps[id];
            const bool other = snap.bMounted && snap.nMountHostId != v.getMountHostId();
            // The DR refusal comes first and ends the search at the first snapshot held elsewhere.
            if (other && (info.getSnapActionFlagsEx() & kDRMountFlag))
                return Fail(info, ZXSM_ERR_MOUNTED_TO_OTHER_PROXY,
                            "Snapshot " + std::to_string(id) + " is mounted to mount host " +
                                std::to_string(snap.nMountHostId) + ".");
            // One unmounted snapshot is enough to make this false, and the request then gets the
            // plain "already mounted" error.
            allOnHostsOfOthers = allOnHostsOfOthers && other && !snap.bProxyless;
        }
    }
    // All bits of the mask are required, not just one of them.
    if (allOnHostsOfOthers && (info.getSnapActionFlags() & kMultiMountActionFlags) == kMultiMountActionFlags) {
        // The record receives the mount devices even though the request fails; that is how the
        // controller node learns where the snapshots are.
        Reflect(info);
        return Fail(info, ZXSM_ERR_MOUNTED_BY_COORDINATOR, "The snapshots are mounted by the coordinator node.");
    }
    return Fail(info, ZXSM_ERR_ALREADY_MOUNTED, "A snapshot of the record is mounted.");
}

// Engine 66: each machine a volume's source GUID names is registered once
// from the datastores this mount made, under the path text's "vmname", and
// powered off; its files are those the snapshot froze.
bool SnapArray::RegisterClone(SMVolSnapInfo& info, const std::vector<SSnapshot*>& done, std::string& error) {
    // Maps each source datastore to the name this mount gave it, which rewrite uses to move a
    // path. If "ds1" is mounted as "copy1", "[ds1] vm/vm.vmx" becomes "[copy1] vm/vm.vmx"; a path
    // on a datastore that is not in the map stays unchanged.
    std::map<std::string, std::string> mountedName;
    for (const SSnapshot* s : done) mountedName[s->strDatastore] = s->strMountName;
    const auto rewrite = [&mountedName](std::string& path) {
        VSphereSim::SimDatastorePath parts;
        if (!VSphereSim::SplitDatastorePath(path, parts)) return;
        auto it = mountedName.find(parts.strDatastore);
        if (it != mountedName.end()) path = "[" + it->second + "] " + parts.strPath;
    };
    std::map<unsigned int, std::vector<unsigned int>> snapsOf;
    for (const auto& m : info.getVolSnapMapList()) snapsOf[m.getSMVolumeId()].push_back(m.getSnapId());
    std::map<std::string, std::pair<std::string, std::string>> clones;  // source GUID to moref and GUID
    for (const auto& v : info.getVolumes()) {
        const std::string source = v.getSourceGUID();
        // Several volumes may name the same machine. The first registers the clone and the others
        // only link their snapshots to it.
        if (!clones.count(source)) {
            const VSphereSim::SimVM* vm = nullptr;
            for (const auto& candidate : m_world->vms)
                if (strcasecmp(candidate.strGuid.c_str(), source.c_str()) == 0 ||
                    strcasecmp(candidate.strInstanceUuid.c_str(), source.c_str()) == 0)
                    vm = &candidate;
            if (!vm) {
                error = "No virtual machine has the volume's source GUID [" + source + "].";
                return false;
            }
            std::string name, refusal;
            if (!ReadMountPathValue(v.getMountPath(), "vmname", name) || name.empty()) {
                error = "The mount path names no virtual machine to register.";
                return false;
            }
            if (m_world->FindVM(name, "", false, refusal)) {
                error = "A virtual machine named [" + name + "] exists already.";
                return false;
            }
            // Starts from the machine as it is now and replaces its identity, so the clone can
            // stand beside its source.
            VSphereSim::SimVM copy = *vm;
            copy.strName = name;
            copy.strMoref = m_world->NewMoref("vm");
            copy.strGuid = m_world->NewUuid();
            copy.strInstanceUuid = m_world->NewUuid();
            copy.nPowerState = VSphereSim::POWER_OFF;
            copy.bToolsRunning = false;
            // The copied snapshot list would refer to snapshots of the source machine.
            copy.snapshots.clear();
            copy.strCurrentSnapshot.clear();
            rewrite(copy.strConfigFile);
            for (auto& d : copy.disks) {
                rewrite(d.strFile);
                for (auto& delta : d.vecDeltas) rewrite(delta);
                // The map is rebuilt, since its keys are paths too and a map's keys cannot be
                // changed in place.
                std::map<std::string, std::string> parents;
                for (const auto& kv : d.deltaParents) {
                    std::string layer = kv.first, parent = kv.second;
                    rewrite(layer);
                    rewrite(parent);
                    parents[layer] = parent;
                }
                d.deltaParents = parents;
            }
            m_world->Log("Virtual machine [" + name + "] registered from the snapshot of [" + vm->strName + "]",
                         copy.strHost);
            // Recorded before the clone is added below. vm points into the same list that is about
            // to grow, so it must not be used after that.
            clones[source] = std::make_pair(copy.strMoref, copy.strGuid);
            m_world->vms.push_back(copy);
        }
        // Each snapshot of the volume remembers the clone, so RemoveClone can start from whichever
        // of them is unmounted first.
        for (unsigned int id : snapsOf[v.getSMVolumeId()]) {
            m_snaps[id].strCloneMoref = clones[source].first;
            m_snaps[id].strCloneGuid = clones[source].second;
        }
    }
    return true;
}

// The clone registered from a snapshot goes with its mount; a running one
// keeps the mount.
bool SnapArray::RemoveClone(SSnapshot& snap, std::string& error) {
    // Without a clone there is nothing to do, and that counts as success.
    if (snap.strCloneMoref.empty()) return true;
    // Has to be a copy: snap is normally one of the entries cleared below, and a reference to its
    // field would turn empty in the middle of the loop.
    const std::string moref = snap.strCloneMoref;
    for (const auto& vm : m_world->vms)
        if (vm.strMoref == moref && vm.nPowerState != VSphereSim::POWER_OFF) {
            error = "Virtual machine [" + vm.strName + "] registered from the snapshot is running.";
            return false;
        }
    m_world->vms.erase(std::remove_if(m_world->vms.begin(), m_world->vms.end(),
                                      [&](const VSphereSim::SimVM& v) { return v.strMoref == moref; }),
                       m_world->vms.end());
    // Other snapshots of the same clone no longer name it.
    for (auto& kv : m_snaps)
        if (kv.second.strCloneMoref == moref) {
            kv.second.strCloneMoref.clear();
            kv.second.strCloneGuid.clear();
        }
    return true;
}

// Copies the mount state of the array into the record and into the volumes
// the array keeps.
void SnapArray::Reflect(SMVolSnapInfo& info) {
    // Runs after a mount or unmount and brings record and stored volumes in line with m_snaps.
    // Volumes without a mounted snapshot get an empty device and status 0.
    std::map<unsigned int, std::vector<unsigned int>> snapsOf;
    for (const auto& m : info.getVolSnapMapList()) snapsOf[m.getSMVolumeId()].push_back(m.getSnapId());
    for (auto& v : info.getVolumes()) {
        const SSnapshot* mounted = nullptr;
        for (unsigned int id : snapsOf[v.getSMVolumeId()]) {
            auto it = m_snaps.find(id);
            // When several snapshots of a volume are mounted, the last one in the map gives the
            // device.
            if (it != m_snaps.end() && it->second.bMounted) mounted = &it->second;
        }
        std::string device = mounted ? mounted->strMountName : std::string();
        // With a registered clone, the plain mount name is wrapped into a text that also carries
        // the clone's GUID.
        if (mounted && !mounted->strCloneGuid.empty())
            device = "{device:" + device + ",cloneGUID:" + mounted->strCloneGuid + "}";
        v.setMountDevice(device);
        v.setMountStatus(mounted ? 1 : 0);
        for (auto& s : m_volumes)
            if (s.volume.getSMVolumeId() == v.getSMVolumeId()) {
                // The volumes the array keeps are updated too, so a later getVolumeSnaps reports
                // the same mount state.
                s.volume.setMountDevice(v.getMountDevice());
                s.volume.setMountStatus(v.getMountStatus());
                s.volume.setMountVolumeId(v.getMountVolumeId());
            }
    }
    std::vector<SMSnapInfo>& snaps = info.getSnapList();
    for (auto& snap : snaps) {
        auto it = m_snaps.find(snap.getSnapId());
        if (it == m_snaps.end()) continue;
        snap.setSnapDevice(CloneDeviceText(it->second));
    }
}

// Common part of normal and live mounts. It checks all volumes, mounts their snapshots one by one,
// registers a clone for the clone engine, and undoes everything if one step fails.
bool SnapArray::Mount(SMVolSnapInfo& info, bool live) {
    if (info.getVolumes().empty() || info.getSnapList().empty())
        return Fail(info, ZXSM_ERR_BAD_REQUEST, "The record holds no snapshot to mount.");
    // The mode applies to the whole request: it decides whether a host is needed, which mount
    // method runs and which error code a failure gets.
    const bool proxyless = (info.getKELQMountMode() & kProxylessMountMode) != 0;
    std::lock_guard<std::recursive_mutex> world(m_world->Mutex());
    std::map<unsigned int, std::vector<unsigned int>> snapsOf;
    for (const auto& m : info.getVolSnapMapList()) snapsOf[m.getSMVolumeId()].push_back(m.getSnapId());
    // Everything is checked before anything is mounted.
    std::vector<std::string> hosts;
    for (const auto& v : info.getVolumes()) {
        std::string host, error;
        if (!CheckMountPath(v.getMountPath(), !proxyless, host, error))
            return Fail(info, proxyless ? ZXSM_ERR_PROXYLESS_VALIDATION : ZXSM_ERR_MOUNT_PATH, error);
        for (unsigned int id : snapsOf[v.getSMVolumeId()]) {
            auto it = m_snaps.find(id);
            if (it == m_snaps.end() || !it->second.bCommitted)
                return Fail(info, ZXSM_ERR_NOT_FOUND, "Snapshot " + std::to_string(id) + " does not exist.");
            // One mounted snapshot refuses the whole request. As nothing has been mounted yet,
            // there is nothing to undo.
            if (it->second.bMounted) return AlreadyMounted(info, snapsOf);
        }
        // Keeps hosts in step with the volumes, so that hosts[i] belongs to volume i in the loop
        // below.
        hosts.push_back(host);
    }
    std::vector<SSnapshot*> done;
    std::string error;
    // The inner break leaves only the loop over one volume's snapshots; the test on error stops
    // the outer one.
    for (size_t i = 0; i < info.getVolumes().size() && error.empty(); ++i) {
        SMVolumeInfo& v = info.getVolumes()[i];
        for (unsigned int id : snapsOf[v.getSMVolumeId()]) {
            SSnapshot& snap = m_snaps[id];
            const bool ok = proxyless ? MountForProxy(snap, error) : MountOnHost(snap, v, hosts[i], live, error);
            if (!ok) break;
            if (live) {
                // Both mount methods take their number with m_nNextMount++, so the one just used
                // is one less: after mount 4 the counter is 5 and the volume gets 4.
                v.setMountVolumeId(m_nNextMount - 1);
                snap.llMountExpiry = ZxEnv::Now() + static_cast<long long>(info.getTestReservationTime());
            }
            snap.bLive = live;
            snap.nMountHostId = v.getMountHostId();
            // Only the two DR bits are kept; Unmount must come with the same combination.
            snap.ullMountFlagsEx = info.getSnapActionFlagsEx() & (kDRMountFlag | kDRTestFailoverFlag);
            // Only finished mounts are listed. A mount method that fails removes its own folder,
            // so the rollback does not have to know about it.
            done.push_back(&snap);
        }
    }
    // A clone needs datastores on a host, so a proxy mount skips this. A failure sets error and
    // joins the rollback below.
    if (error.empty() && !proxyless && info.getSnapShotEngineId() == kVMCloneEngine) RegisterClone(info, done, error);
    if (!error.empty()) {
        std::string ignored;
        for (SSnapshot* s : done) {
            // The clone goes before the datastore its files are on. Errors are ignored so that the
            // first failure is the one reported.
            RemoveClone(*s, ignored);
            UnmountSnapshot(*s, ignored);
        }
        return Fail(info, proxyless ? ZXSM_ERR_PROXYLESS_VALIDATION : ZXSM_ERR_MOUNT_FAILED, error);
    }
    if (proxyless) info.setSnapActionFlags(info.getSnapActionFlags() | kProxylessActionFlag);
    Reflect(info);
    return true;
}

// Common part of normal and live unmounts. The first loop checks each mounted snapshot and
// collects it, so a refusal there leaves all mounts as they were; the second loop takes them down.
bool SnapArray::Unmount(SMVolSnapInfo& info, bool live) {
    std::lock_guard<std::recursive_mutex> world(m_world->Mutex());
    // A set, because two volumes of the record may share a snapshot, which must be unmounted once.
    std::set<unsigned int> ids;
    for (const auto& m : info.getVolSnapMapList()) ids.insert(m.getSnapId());
    std::vector<SSnapshot*> mounted;
    const unsigned long long dr = info.getSnapActionFlagsEx() & (kDRMountFlag | kDRTestFailoverFlag);
    for (unsigned int id : ids) {
        auto it = m_snaps.find(id);
        if (it == m_snaps.end() || !it->second.bMounted) continue;
        const SSnapshot& snap = it->second;
        // A live mount is protected from a normal unmount until its end: with the end at 5000, a
        // request at 4999 is refused and one at 5000 goes through. A live unmount does not wait.
        if (snap.bLive && !live && snap.llMountExpiry > ZxEnv::Now())
            return Fail(info, ZXSM_ERR_VOLUME_RESERVED,
                        "Snapshot " + std::to_string(id) + " is reserved by a live mount until " +
                            std::to_string(snap.llMountExpiry) + ".");
        // The bits must be equal in both directions: a DR unmount of a normal mount is refused as
        // well.
        if (snap.ullMountFlagsEx != dr)
            return Fail(info, ZXSM_ERR_BAD_REQUEST,
                        "Snapshot " + std::to_string(id) + " was mounted with other DR flags than the unmount's.");
        if (!it->second.bProxyless)
            for (const auto& vm : m_world->vms)
                if ((vm.strMoref != snap.strCloneMoref || vm.nPowerState != VSphereSim::POWER_OFF) &&
                    UsesDatastore(vm, it->second.strMountName))
                    return Fail(info, ZXSM_ERR_IN_USE,
                                "Virtual machine [" + vm.strName + "] is registered on [" + it->second.strMountName +
                                    "].");
        // Snapshots that are missing or not mounted were skipped, so a record that is partly
        // mounted can still be unmounted.
        mounted.push_back(&it->second);
    }
    if (mounted.empty()) return Fail(info, ZXSM_ERR_NOT_MOUNTED, "No snapshot of the record is mounted.");
    for (SSnapshot* s : mounted) {
        std::string error;
        // RemoveClone goes first because it can refuse; a running clone then still has its
        // datastore.
        if (!RemoveClone(*s, error) || !UnmountSnapshot(*s, error)) return Fail(info, ZXSM_ERR_STORAGE, error);
    }
    Reflect(info);
    return true;
}

bool SnapArray::mountVolumes(SMVolSnapInfo& info) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Passing false makes this a normal mount, without a reservation or a number in the
    // datastore's name.
    return Begin("mountVolumes", info) && Mount(info, false);
}

bool SnapArray::unmountVolumes(SMVolSnapInfo& info) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return Begin("unmountVolumes", info) && Unmount(info, false);
}

bool SnapArray::doKELQLiveMount(SMVolSnapInfo& info) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!Begin("doKELQLiveMount", info)) return false;
    // Without a time the mount would end at once, and its reservation would protect nothing.
    if (info.getTestReservationTime() == 0)
        return Fail(info, ZXSM_ERR_LIVE_MOUNT_FAILED, "A live mount needs a reservation time.");
    return Mount(info, true);
}

bool SnapArray::doKELQLiveUnmount(SMVolSnapInfo& info) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return Begin("doKELQLiveUnmount", info) && Unmount(info, true);
}

// Copies files from the snapshots back into their live datastores. Sources and targets are worked
// out for all files first, so a bad name or a missing file is reported before anything is
// overwritten.
bool SnapArray::revertFiles(SMVolSnapInfo& info, const std::vector<FileInfo_t>& files) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!Begin("revertFiles", info)) return false;
    if (files.empty()) return Fail(info, ZXSM_ERR_BAD_REQUEST, "No file to revert.");
    for (const auto& f : files)
        if (!IsContainedPath(f.strFileName))
            return Fail(info, ZXSM_ERR_BAD_REQUEST, "File [" + f.strFileName + "] is outside its datastore.");
    std::lock_guard<std::recursive_mutex> world(m_world->Mutex());
    // Each file comes from the first snapshot of the record that holds it.
    std::vector<std::pair<std::string, std::string>> copies;
    for (const auto& f : files) {
        std::string from, to;
        for (const auto& m : info.getVolSnapMapList()) {
            auto it = m_snaps.find(m.getSnapId());
            if (it == m_snaps.end() || !it->second.bCommitted) continue;
            const std::string candidate = it->second.strFolder + "/" + f.strFileName;
            struct stat st;
            const VSphereSim::SimDatastore* ds = m_world->FindDatastore(it->second.strDatastore);
            // lstat does not follow links, so only a regular file in the snapshot counts.
            // Otherwise the next snapshot of the record is tried.
            if (!ds || lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            from = candidate;
            to = ds->strFolder + "/" + f.strFileName;
            // A link inside the datastore must not carry the write outside.
            std::error_code ec;
            // The closing slash makes the comparison stop at a folder's end: without it, a target
            // in "/a/ds10" would pass as lying inside "/a/ds1".
            const std::string root = std::filesystem::weakly_canonical(ds->strFolder, ec).string() + "/";
            // weakly_canonical also takes paths whose last parts do not exist, which is normal
            // when the file to bring back has been deleted.
            const std::string real = std::filesystem::weakly_canonical(to, ec).string();
            if (ec || real.compare(0, root.size(), root) != 0)
                return Fail(info, ZXSM_ERR_BAD_REQUEST, "File [" + f.strFileName + "] is outside its datastore.");
            break;
        }
        if (from.empty())
            return Fail(info, ZXSM_ERR_NOT_FOUND, "No snapshot of the record holds [" + f.strFileName + "].");
        copies.emplace_back(from, to);
    }
    for (const auto& c : copies) {
        std::string error;
        std::error_code ec;
        // The file's folder may be gone from the datastore along with the file, and CloneFile does
        // not create folders.
        std::filesystem::create_directories(std::filesystem::path(c.second).parent_path(), ec);
        if (!CloneFile(c.first, c.second, error)) return Fail(info, ZXSM_ERR_STORAGE, error);
    }
    Note("reverted " + std::to_string(copies.size()) + " file(s)");
    return true;
}

bool SnapArray::extendSnapVolumeMount(SMVolSnapInfo& info, long volumeId, long extendTime) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!Begin("extendSnapVolumeMount", info)) return false;
    if (extendTime <= 0) return Fail(info, ZXSM_ERR_BAD_REQUEST, "The extension must be positive.");
    int extended = 0;
    for (const auto& m : info.getVolSnapMapList()) {
        // A volume id of 0 extends the mounts of all volumes in the record.
        if (volumeId != 0 && m.getSMVolumeId() != static_cast<unsigned long>(volumeId)) continue;
        auto it = m_snaps.find(m.getSnapId());
        if (it == m_snaps.end() || !it->second.bMounted) continue;
        // The extension counts in hours from the later of now and the
        // current end.
        it->second.llMountExpiry = std::max<long long>(it->second.llMountExpiry, ZxEnv::Now()) + extendTime * 3600LL;
        ++extended;
    }
    if (extended == 0) return Fail(info, ZXSM_ERR_NOT_MOUNTED, "No mounted snapshot to extend.");
    return true;
}

int SnapArray::runPrePostSnapTask(unsigned long appId, ZXPrePostSnapCmdPhase phase, int status, ZXBkpLevel level,
                                  int jobId) {
    // An empty record that only serves Begin, which logs it and puts a scripted error into it; the
    // caller gets that code as the result.
    SMVolSnapInfo task;
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!Begin("runPrePostSnapTask", task)) return task.getErrorCode();
    // Only the two snapshot phases are accepted. The task itself is just logged, and 0 means
    // success.
    if (phase != ZX_PRE_SNAP_PHASE && phase != ZX_POST_SNAP_PHASE) return ZXSM_ERR_BAD_REQUEST;
    Note("task of application " + std::to_string(appId) + " phase " + std::to_string(phase) + " status " +
         std::to_string(status) + " level " + std::to_string(level) + " job " + std::to_string(jobId));
    return 0;
}

}  // namespace ArraySim
