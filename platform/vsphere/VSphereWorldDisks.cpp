// Content of the simulated machines' disks: every disk is a set of virtual
// disk files on its datastore's folder (descriptor, flat or delta extent,
// allocation map, change tracking), kept by the virtual disk files module.
// Snapshots freeze layers, removals and consolidation merge the layers no
// snapshot needs, and changed-block tracking answers from the files.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "platform/vdisk/VDisk.h"
#include "platform/vsphere/VSphereWorld.h"
#include "platform/vsphere/VmfsVolume.h"

namespace VSphereSim {

namespace {
// "6000C29a-..." -> "60 00 c2 9a ... xx-xx ...", as a descriptor keeps a disk's UUID.
std::string DdbUuid(const std::string& uuid) {
    std::string hex, out;
    for (char c : uuid)
        if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The index counts hex digits, so 16 is the start of the ninth byte, where the separator is a
    // dash instead of a space. A lone last digit is dropped, and input without hex digits gives an
    // empty string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (i) out += i == 16 ? "-" : " ";
        out += hex.substr(i, 2);
    }
    return out;
}

// Only child-to-parent links are kept, so children are found by searching all of them. The base
// disk has no entry of its own in deltaParents and can appear there only as a parent.
std::vector<std::string> ChildrenOf(const SimDisk& disk, const std::string& layer) {
    std::vector<std::string> out;
    for (const auto& kv : disk.deltaParents)
        if (kv.second == layer) out.push_back(kv.first);
    return out;
}

// A snapshot's vecDiskFiles runs parallel to the machine's disks. The bounds check covers
// snapshots that hold no entry at this index, which then freeze nothing of the disk.
bool FrozenBySnapshot(const SimVM& vm, size_t disk, const std::string& layer) {
    for (const auto& s : vm.snapshots)
        if (disk < s.vecDiskFiles.size() && s.vecDiskFiles[disk] == layer) return true;
    return false;
}

// True means failure, so calls can be chained with || and leave at the first one that goes wrong.
// On success the error text stays as it was.
bool Fails(const ZxVDisk::Status& st, std::string& error) {
    if (st.ok()) return false;
    error = st.message;
    return true;
}

// The disk a layer's descriptor presents, opened through its chain.
bool OpenLayer(const World& w, const std::string& datastorePath, bool readOnly, std::unique_ptr<ZxVDisk::VDisk>& out,
               std::string& error) {
    std::string local;
    if (!w.LocalPath(datastorePath, local, error)) return false;
    // The resolver goes along because opening a delta also opens the layers below it, which may
    // lie in other folders or on other datastores.
    ZxVDisk::OpenOptions o;
    o.bReadOnly = readOnly;
    o.resolveParent = w.VolumeResolver();
    return !Fails(ZxVDisk::VDisk::Open(local, o, &out), error);
}
}  // namespace

bool World::CreateDiskFiles(SimDisk& disk, bool changeTracking, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::string local;
    if (!LocalPath(disk.strFile, local, error)) return false;
    if (disk.llCapacity <= 0) {
        error = "Disk [" + disk.strFile + "] needs a capacity.";
        return false;
    }
    // The error code is not looked at here: if the folder is missing after this, creating the disk
    // in it fails and reports the reason.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(local).parent_path(), ec);
    // A world laid out again over an old folder starts with fresh disks
    // (only the names this disk owns: an old descriptor is not trusted).
    for (const std::string& f : {local, ZxVDisk::FlatExtentPath(local), ZxVDisk::ChangeTrackPath(local)})
        unlink(f.c_str());
    // Rounds the capacity up to whole sectors. With 512-byte sectors, 1000 bytes become (1000 +
    // 511) / 512 = 2 sectors, which is 1024 bytes.
    const unsigned long long capacity =
        (static_cast<unsigned long long>(disk.llCapacity) + ZxVDisk::kSectorSize - 1) / ZxVDisk::kSectorSize *
        ZxVDisk::kSectorSize;
    // A raw device mapping is finished here, so changeTracking has no effect on it. The LUN's
    // mapping is written only when the disk names a LUN.
    if (disk.IsRdm())
        return !Fails(ZxVDisk::CreateRdm(local, capacity, disk.nDiskType == 11), error) &&
               (disk.strLun.empty() || WriteRdmMapping(disk, error));
    ZxVDisk::CreateOptions o;
    o.ullCapacityBytes = capacity;
    o.provisioning = disk.bThin ? ZxVDisk::Provisioning::Thin : ZxVDisk::Provisioning::Thick;
    o.strAdapterType = disk.strControllerType;
    if (Fails(ZxVDisk::CreateDisk(local, o), error)) return false;
    ZxVDisk::Descriptor d;
    if (!disk.strUuid.empty() && ZxVDisk::ReadDescriptorFile(local, &d).ok()) {
        d.SetDdb("ddb.uuid", DdbUuid(disk.strUuid));
        if (Fails(ZxVDisk::WriteDescriptorFile(local, d), error)) return false;
    }
    return !changeTracking || !Fails(ZxVDisk::EnableChangeTracking(local), error);
}

// Copies what the machine sees now, the running layer with everything below it, into one
// stand-alone disk at target, and then makes the record describe that copy. The source files stay
// where they are, so a caller that is moving the disk must keep the old record if it wants to
// delete them.
bool World::CloneDiskFiles(SimDisk& disk, const std::string& target, bool changeTracking, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::string from, to;
    if (!LocalPath(disk.CurrentFile(), from, error) || !LocalPath(target, to, error)) return false;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
    ZxVDisk::Descriptor d;
    if (Fails(ZxVDisk::ReadDescriptorFile(from, &d), error)) return false;
    // For a raw device mapping only a new mapping file of the same capacity is made. No content is
    // copied, and change tracking is not enabled.
    if (disk.IsRdm()) {
        if (Fails(ZxVDisk::CreateRdm(to, d.CapacityBytes(), disk.nDiskType == 11), error)) return false;
    } else {
        const auto provisioning = disk.bThin ? ZxVDisk::Provisioning::Thin : ZxVDisk::Provisioning::Thick;
        if (Fails(ZxVDisk::CloneChain(from, to, provisioning, VolumeResolver()), error)) return false;
        if (changeTracking && Fails(ZxVDisk::EnableChangeTracking(to), error)) return false;
    }
    // The record changes only after the file work has succeeded, so a failed clone leaves it
    // pointing at the source. The copy has no layers, hence the cleared deltas.
    disk.strFile = target;
    disk.vecDeltas.clear();
    disk.deltaParents.clear();
    return true;
}

void World::DeleteDiskFiles(SimDisk& disk) { DeleteDiskFiles(disk, std::set<std::string>()); }

// Deletes the disk's layers except those named in keep, a set such as DetachDiskFromSnapshots
// returns. Files that cannot be resolved or deleted are passed over without a report, and the
// record loses its layer links in any case.
void World::DeleteDiskFiles(SimDisk& disk, const std::set<std::string>& keep) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::string local, error;
    // Goes through deltaParents rather than vecDeltas, because vecDeltas holds only the running
    // chain while deltaParents also knows the branches left behind by reverts.
    for (const auto& kv : disk.deltaParents)
        if (!keep.count(kv.first) && LocalPath(kv.first, local, error)) ZxVDisk::DeleteDisk(local);
    if (!keep.count(disk.strFile) && LocalPath(disk.strFile, local, error)) ZxVDisk::DeleteDisk(local);
    disk.deltaParents.clear();
    disk.vecDeltas.clear();
}

// Takes the disk at index out of the snapshots' parallel lists and returns the layers they still
// need. The disk is passed separately, so its layer links can be read whether or not it is still
// in vm.disks. The caller has to drop it from vm.disks as well, or later indexes no longer match.
std::set<std::string> World::DetachDiskFromSnapshots(SimVM& vm, size_t index, const SimDisk& disk) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::set<std::string> needed;
    for (auto& s : vm.snapshots) {
        if (index >= s.vecDiskFiles.size()) continue;
        const std::string frozen = s.vecDiskFiles[index];
        s.vecDiskFiles.erase(s.vecDiskFiles.begin() + static_cast<long>(index));
        s.vecDetachedDiskFiles.push_back(frozen);
        // Walks from the frozen layer down to the base and stops at a layer already collected,
        // since its ancestors are in the set too. With layers A, B on A and C on B, and snapshots
        // freezing A and B, the set becomes A, B; the running layer C is not needed.
        for (std::string at = frozen; !at.empty() && needed.insert(at).second;) {
            const auto parent = disk.deltaParents.find(at);
            at = parent == disk.deltaParents.end() ? std::string() : parent->second;
        }
    }
    // The index no longer names the disk among the machine's.
    if (!vm.snapshots.empty()) WriteSnapshotIndex(vm);
    return needed;
}

bool World::WriteGuestDisk(SimVM& vm, size_t disk, unsigned long long offset, const void* data, size_t length,
                           std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // The guest is held while a snapshot freezes its disks.
    if (!RefuseWhileFileWork(vm, error)) return false;
    if (disk >= vm.disks.size()) {
        error = "Virtual machine [" + vm.strName + "] has no disk " + std::to_string(disk) + ".";
        return false;
    }
    // The write goes to the running layer, so layers frozen by snapshots keep their content.
    std::unique_ptr<ZxVDisk::VDisk> handle;
    return OpenLayer(*this, vm.disks[disk].CurrentFile(), false, handle, error) &&
           !Fails(handle->Write(offset, data, length), error);
}

bool World::ReadDiskContent(const std::string& datastorePath, unsigned long long offset, void* buffer, size_t length,
                            std::string& error) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);  // no merge under the reader
    // A mapping file holds no guest data of its own, so its content is read from the LUN.
    // MappedLun can set rdm and still fail; then its message is reported instead of reading the
    // mapping file as an ordinary disk.
    bool rdm = false, physical = false;
    std::string lun;
    std::string ignored;
    if (MappedLun(datastorePath, rdm, physical, lun, ignored) && rdm) return ReadLunContent(lun, offset, buffer, length, error);
    if (rdm) {
        error = ignored;
        return false;
    }
    std::unique_ptr<ZxVDisk::VDisk> handle;
    return OpenLayer(*this, datastorePath, true, handle, error) && !Fails(handle->Read(offset, buffer, length), error);
}

bool World::FindDiskLayer(SimVM& vm, const std::string& diskFile, const std::string& snapshot, size_t& disk,
                          std::string& layer, std::string& error) {
    // The given file only identifies the disk and may be any of its layers; the answer is the
    // layer to read. If a machine runs on vm-000001.vmdk and is asked for vm.vmdk without a
    // snapshot, the result is vm-000001.vmdk. With a snapshot it is the layer that snapshot froze.
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto same = [&](const std::string& f) { return strcasecmp(f.c_str(), diskFile.c_str()) == 0; };
    // The number of disks stands for "not found". It also ends the loop at the first match, so the
    // lowest disk index wins.
    size_t found = vm.disks.size();
    for (size_t i = 0; i < vm.disks.size() && found == vm.disks.size(); ++i) {
        const SimDisk& d = vm.disks[i];
        bool match = same(d.strFile);
        for (const auto& kv : d.deltaParents) match = match || same(kv.first);
        for (const auto& s : vm.snapshots) match = match || (i < s.vecDiskFiles.size() && same(s.vecDiskFiles[i]));
        if (match) found = i;
    }
    if (found == vm.disks.size()) {
        error = "Disk [" + diskFile + "] of virtual machine [" + vm.strName + "] was not found.";
        return false;
    }
    disk = found;
    if (snapshot.empty()) {
        layer = vm.disks[found].CurrentFile();
        return true;
    }
    const SimSnapshot* snap = FindSnapshot(vm, snapshot);
    if (!snap || found >= snap->vecDiskFiles.size()) {
        error = "The snapshot [" + snapshot + "] of virtual machine [" + vm.strName + "] was not found.";
        return false;
    }
    layer = snap->vecDiskFiles[found];
    return true;
}

bool World::SetChangeTracking(SimVM& vm, bool enabled, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    for (auto& disk : vm.disks) {
        if (disk.IsRdm()) continue;
        std::string local;
        // Tracking is switched on the running layer only. The machine's own flag follows after
        // every disk has succeeded, so on a failure it keeps its old value although earlier disks
        // have already been switched.
        if (!LocalPath(disk.CurrentFile(), local, error)) return false;
        if (Fails(enabled ? ZxVDisk::EnableChangeTracking(local) : ZxVDisk::DisableChangeTracking(local), error))
            return false;
    }
    vm.bChangeTracking = enabled;
    Log(std::string("Change tracking of virtual machine [") + vm.strName + "] " + (enabled ? "enabled" : "disabled"),
        vm.strHost);
    return true;
}

bool World::ResetChangeTracking(SimVM& vm, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    for (auto& disk : vm.disks) {
        std::string local;
        // An empty change id marks a disk that is not tracked, so there is nothing to reset on it.
        if (disk.IsRdm() || LayerChangeId(disk.CurrentFile()).empty()) continue;
        if (!LocalPath(disk.CurrentFile(), local, error)) return false;
        if (Fails(ZxVDisk::ResetChangeTracking(local), error)) return false;
    }
    return true;
}

// Empty both for a layer without change tracking and for a path that does not resolve; callers
// cannot tell the two apart.
std::string World::LayerChangeId(const std::string& layer) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::string local, error, id;
    if (!LocalPath(layer, local, error) || !ZxVDisk::GetChangeId(local, &id).ok()) return std::string();
    return id;
}

bool World::ChangedAreas(const std::string& layer, const std::string& changeId,
                         std::vector<std::pair<unsigned long long, unsigned long long>>& areas,
                         unsigned long long& capacity, std::string& error) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::unique_ptr<ZxVDisk::VDisk> handle;
    if (!OpenLayer(*this, layer, true, handle, error)) return false;
    // A host answers only for tracked disks, the allocated areas too.
    if (!handle->IsTracking()) {
        error = "Change tracking is not active on disk [" + layer + "].";
        return false;
    }
    // An empty change id or "*" asks for everything allocated; any other id asks for what changed
    // since it was issued.
    std::vector<ZxVDisk::Range> ranges;
    ZxVDisk::Status st = changeId.empty() || changeId == "*" ? handle->AllocatedRanges(&ranges)
                                                            : handle->ChangedSince(changeId, &ranges);
    if (st.code == ZxVDisk::Err::BadChangeId) {
        error = "A specified parameter was not correct: changeId";
        return false;
    }
    if (Fails(st, error)) return false;
    // The output is replaced only now, so a failed query leaves the caller's areas and capacity
    // untouched.
    areas.clear();
    for (const auto& r : ranges) areas.emplace_back(r.offset, r.length);
    capacity = handle->Capacity();
    return true;
}

std::string World::NewDeltaPath(const SimDisk& disk, int number) const {
    // Names derive from the base file, not from the running delta, so suffixes do not pile up. For
    // "[ds] vm/vm.vmdk" and number 3 the first candidate is "[ds] vm/vm-000003.vmdk", and if that
    // is taken, 000004 is tried.
    std::string stem = disk.strFile;
    if (stem.size() > 5 && strcasecmp(stem.c_str() + stem.size() - 5, ".vmdk") == 0) stem.resize(stem.size() - 5);
    for (int n = number;; ++n) {
        // Sixteen bytes hold the dash, up to nine digits, the extension and the terminating zero.
        char suffix[16];
        snprintf(suffix, sizeof(suffix), "-%06d.vmdk", n);
        std::string path = stem + suffix;
        // Both the disk's records and the datastore are asked, so a name is not reused while
        // either still knows it.
        if (!disk.deltaParents.count(path) && !DatastoreFileExists(path)) return path;
    }
}

// Despite its name, true means the operation may go on. False, with the error set, means the
// machine is listed in m_machinesInFileWork.
bool World::RefuseWhileFileWork(const SimVM& vm, std::string& error) const {
    if (!m_machinesInFileWork.count(vm.strMoref)) return true;
    error = "Another task is already in progress.";
    return false;
}

// First half of a snapshot: makes the delta files but leaves the machine's record alone, so a
// failure can be undone by deleting files. AdoptSnapshotDeltas then enters the result. The made
// list has one entry per disk, empty for a disk that takes no snapshots.
bool World::MakeSnapshotDeltas(const SimVM& vm, int snapshotId, std::vector<std::string>& made, std::string& error) {
    made.assign(vm.disks.size(), std::string());
    auto undo = [&]() {
        // Deletes the deltas made so far and returns false so that callers can write "return
        // undo()". Path errors go to a separate string, which keeps the original reason for the
        // caller.
        std::string local, ignored;
        for (const auto& m : made)
            if (!m.empty() && LocalPath(m, local, ignored)) ZxVDisk::DeleteDisk(local);
        return false;
    };
    for (size_t i = 0; i < vm.disks.size(); ++i) {
        const SimDisk& disk = vm.disks[i];
        if (!disk.TakesSnapshots()) continue;
        std::string parent, child;
        std::string delta = NewDeltaPath(disk, snapshotId);
        // A working directory set for the machine takes the new deltas.
        const std::string workingDir = GetExtraConfig(vm, "workingDir");
        if (!workingDir.empty()) {
            // The file name follows the last slash, or the first space when there is no folder:
            // "[ds] vm-000001.vmdk" gives "vm-000001.vmdk".
            const std::string base = delta.substr(delta.rfind('/') == std::string::npos ? delta.find(' ') + 1
                                                                                        : delta.rfind('/') + 1);
            delta = workingDir + "/" + base;
            // Disks from different folders can have equal file names and would meet in the working
            // directory. A number in front separates them, as in "1-vm-000002.vmdk". A delta made
            // earlier in this loop is already a file and is therefore noticed.
            for (int n = 1; DatastoreFileExists(delta) || disk.deltaParents.count(delta); ++n)
                delta = workingDir + "/" + std::to_string(n) + "-" + base;
        }
        if (!LocalPath(disk.CurrentFile(), parent, error) || !LocalPath(delta, child, error)) return undo();
        if (Fails(ZxVDisk::CreateDelta(parent, child), error)) return undo();
        // Entered before the parent is renamed in the delta, so that a failure of that step has
        // undo() delete this delta too.
        made[i] = delta;
        if (!NameParentByVolume(delta, disk.CurrentFile(), error)) return undo();
    }
    return true;
}

void World::AdoptSnapshotDeltas(SimVM& vm, SimSnapshot& snap, const std::vector<std::string>& made) {
    for (size_t i = 0; i < vm.disks.size(); ++i) {
        SimDisk& disk = vm.disks[i];
        // Every disk adds an entry, even one without a new delta; otherwise the indexes of
        // vecDiskFiles and vm.disks would drift apart.
        snap.vecDiskFiles.push_back(disk.CurrentFile());
        if (i >= made.size() || made[i].empty()) continue;
        // The link must be made before the push below, which turns the new delta into the running
        // layer. With the disk running on A and a new delta B, the snapshot froze A and B's parent
        // becomes A.
        disk.deltaParents[made[i]] = disk.CurrentFile();
        disk.vecDeltas.push_back(made[i]);
        snap.vecFiles.push_back(made[i]);
    }
}

bool World::RevertDiskLayers(SimVM& vm, const SimSnapshot& snap, std::string& error) {
    // The disk goes back to the layer the snapshot froze by getting a fresh delta on top of it;
    // the frozen layer itself is not written. Disks beyond the snapshot's list are left as they
    // are.
    for (size_t i = 0; i < vm.disks.size() && i < snap.vecDiskFiles.size(); ++i) {
        SimDisk& disk = vm.disks[i];
        if (!disk.TakesSnapshots()) continue;
        std::string local;
        // The running layer goes unless a snapshot froze it.
        const std::string running = disk.CurrentFile();
        // The base disk is not in deltaParents and so is never deleted here. A running layer that
        // is frozen or has children stays, as other layers or snapshots still read it.
        if (disk.deltaParents.count(running) && !FrozenBySnapshot(vm, i, running) && ChildrenOf(disk, running).empty()) {
            if (LocalPath(running, local, error)) ZxVDisk::DeleteDisk(local);
            disk.deltaParents.erase(running);
        }
        const std::string& base = snap.vecDiskFiles[i];
        const std::string delta = NewDeltaPath(disk, vm.nNextSnapshotId);
        std::string parentLocal;
        if (!LocalPath(base, parentLocal, error) || !LocalPath(delta, local, error)) return false;
        if (Fails(ZxVDisk::CreateDelta(parentLocal, local), error) || !NameParentByVolume(delta, base, error))
            return false;
        // Writes after a revert are not comparable with change ids of the
        // abandoned branch: the tracking starts a new epoch.
        std::string id;
        // Only a delta that has a change id is tracked and needs the reset.
        if (ZxVDisk::GetChangeId(local, &id).ok() && Fails(ZxVDisk::ResetChangeTracking(local), error)) return false;
        disk.deltaParents[delta] = base;
        // Rebuilds the running chain from the parent links, inserting at the front so that the
        // oldest delta comes first. With C on B on A it becomes B, C and the walk ends at A, which
        // has no parent. Layers of the left branch remain in deltaParents until
        // MergeUnneededLayers removes them.
        disk.vecDeltas.clear();
        for (std::string at = delta; disk.deltaParents.count(at); at = disk.deltaParents[at])
            disk.vecDeltas.insert(disk.vecDeltas.begin(), at);
    }
    return true;
}

bool World::MergeUnneededLayers(SimVM& vm, size_t index, std::string& error, bool& stopped) {
    SimDisk& disk = vm.disks[index];
    // Each round makes one change and then starts over, because a change alters the links that the
    // loops below walk. The work ends with a round that finds nothing to delete or merge. On
    // failure the rounds already done stand.
    for (bool changed = true; changed;) {
        changed = false;
        std::set<std::string> onChain(disk.vecDeltas.begin(), disk.vecDeltas.end());
        onChain.insert(disk.strFile);
        // Layers of abandoned branches that nothing needs.
        for (const auto& kv : disk.deltaParents) {
            // A copy, because the erase below destroys the entry this name comes from. The break
            // is needed for the same reason: the loop's iterator is gone with the entry.
            const std::string layer = kv.first;
            if (onChain.count(layer) || FrozenBySnapshot(vm, index, layer) || !ChildrenOf(disk, layer).empty()) continue;
            std::string local;
            if (LocalPath(layer, local, error)) ZxVDisk::DeleteDisk(local);
            disk.deltaParents.erase(layer);
            changed = true;
            break;
        }
        // Dead branches go first because they can block a merge: if A has children B and C and
        // nothing needs B, C becomes A's only child once B is deleted.
        if (changed) continue;
        // A layer no snapshot needs takes in its only child.
        std::vector<std::string> layers{disk.strFile};
        for (const auto& kv : disk.deltaParents) layers.push_back(kv.first);
        for (const std::string& layer : layers) {
            // A merge writes the child's content into the layer, which would change what a
            // snapshot froze.
            if (FrozenBySnapshot(vm, index, layer)) continue;
            const std::vector<std::string> children = ChildrenOf(disk, layer);
            // Without a child there is nothing to take in; with two, merging one would change the
            // content the other one sees through its parent. Example: C on B on A, with A no
            // longer frozen and B frozen by a snapshot. B merges into A, the snapshot then names
            // A, C's parent becomes A, and the next round stops because A is frozen.
            if (children.size() != 1) continue;
            const std::string child = children.front();
            const std::vector<std::string> grandchildren = ChildrenOf(disk, child);
            std::string childLocal, local;
            std::vector<std::string> grandLocals;
            if (!LocalPath(child, childLocal, error)) return false;
            // The paths of all grandchildren are resolved before the merge starts, so a bad path
            // stops the work while the files are still unchanged.
            for (const auto& g : grandchildren) {
                if (!LocalPath(g, local, error)) return false;
                grandLocals.push_back(local);
            }
            // Once the layer holds the child's content, the snapshots that
            // froze the child name the layer in the index, before the child goes.
            auto onStep = [&](const char* step) {
                if (strcmp(step, "merged") == 0) {
                    bool named = false;
                    for (auto& s : vm.snapshots)
                        if (index < s.vecDiskFiles.size() && s.vecDiskFiles[index] == child) {
                            s.vecDiskFiles[index] = layer;
                            named = true;
                        }
                    if (named) WriteSnapshotIndex(vm);
                }
                std::string text;
                // SnapshotStep can halt the merge at any step reported here. The stopped flag lets
                // the caller tell such a halt from a failure of the merge itself.
                if (SnapshotStep(step, text)) return ZxVDisk::Status::Ok();
                stopped = true;
                return ZxVDisk::Status::Fail(ZxVDisk::Err::Io, text);
            };
            if (Fails(ZxVDisk::MergeDelta(childLocal, grandLocals, nullptr, VolumeResolver(), onStep), error))
                return false;
            // The child's children now stand on the layer, both in the machine's links and in
            // their own descriptors.
            for (const auto& g : grandchildren) {
                disk.deltaParents[g] = layer;
                if (!NameParentByVolume(g, layer, error)) return false;
            }
            disk.deltaParents.erase(child);
            // If the child was the running layer, the machine now runs on the layer that took it
            // in: with only C on A and no snapshot, vecDeltas ends up empty and the base disk is
            // current again.
            disk.vecDeltas.erase(std::remove(disk.vecDeltas.begin(), disk.vecDeltas.end(), child), disk.vecDeltas.end());
            for (auto& s : vm.snapshots)
                s.vecFiles.erase(std::remove(s.vecFiles.begin(), s.vecFiles.end(), child), s.vecFiles.end());
            changed = true;
            break;
        }
    }
    return true;
}

bool World::ConsolidateDisks(SimVM& vm, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!RefuseWhileFileWork(vm, error)) return false;
    // MergeUnneededLayers requires this flag, but here a halt and a failure are treated alike. The
    // first disk that fails ends the work, and disks before it stay merged.
    bool stopped = false;
    for (size_t i = 0; i < vm.disks.size(); ++i)
        if (vm.disks[i].TakesSnapshots() && !MergeUnneededLayers(vm, i, error, stopped)) return false;
    return true;
}

long long World::StoredBytes(const std::string& localPath) {
    struct stat st;
    if (stat(localPath.c_str(), &st) != 0) return 0;
    // The smaller of length and allocated space, with st_blocks counted in units of 512 bytes. A
    // sparse 1 GiB file with 8 blocks counts 4096 bytes, while a 100-byte file in 8 blocks counts
    // 100.
    return std::min<long long>(st.st_size, static_cast<long long>(st.st_blocks) * 512);
}

long long World::FilesBytes(const std::vector<std::string>& datastorePaths) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    long long total = 0;
    for (const auto& path : datastorePaths) {
        std::string local, error;
        if (!LocalPath(path, local, error)) continue;
        std::vector<std::string> files;
        // A disk layer counts with all files belonging to it. A path that the disk module does not
        // recognize as a layer counts as that single file.
        if (!ZxVDisk::LayerFiles(local, &files).ok()) files = {local};
        for (const auto& f : files) total += StoredBytes(f);
    }
    return total;
}

std::string World::LunImagePath(const std::string& canonicalName) const {
    return m_strRoot + "/.luns/" + canonicalName;
}

namespace {
// The VMFS volume of a datastore as its LUN at index holds it.
bool LunVolume(const SimLun& lun, const SimDatastore& ds, SVmfsImage& image, std::string& error) {
    const auto at = std::find(ds.luns.begin(), ds.luns.end(), lun.strCanonicalName);
    if (at == ds.luns.end()) {
        error = "LUN [" + lun.strCanonicalName + "] does not serve datastore [" + ds.strName + "].";
        return false;
    }
    if (!ParseVmfsUuid(ds.strUuid, image.fsUuid)) {
        error = "Datastore [" + ds.strName + "] has no VMFS UUID: [" + ds.strUuid + "].";
        return false;
    }
    const size_t index = static_cast<size_t>(at - ds.luns.begin());
    // The volume manager's UUID is the datastore's own, the device's one per
    // extent.
    for (size_t i = 0; i < image.lvmUuid.size(); ++i) image.lvmUuid[i] = static_cast<unsigned char>(~image.fsUuid[i]);
    // All extents share the volume's UUID, and the last byte tells the devices apart. If the file
    // system UUID ends in 0x10, the volume's ends in 0xEF, the first device's in 0xF0 and the
    // second's in 0xF1. Being derived, the values stay the same each time the headers are written.
    image.deviceUuid = image.lvmUuid;
    image.deviceUuid.back() = static_cast<unsigned char>(image.deviceUuid.back() + index + 1);
    image.nExtents = static_cast<uint32_t>(ds.luns.size());
    image.bFsHeader = index == 0;
    image.strLabel = ds.strName;
    return true;
}

// Disks lie from here on, beyond the volume's headers.
unsigned long long FirstDiskRegion() {
    constexpr unsigned long long kAlign = 1ULL << 20;
    // Rounds the end of the headers up to a whole MiB; an end at 1.5 MiB would give 2 MiB. The
    // default image makes the result the same for every datastore.
    return (VmfsHeadersEnd(SVmfsImage()) + kAlign - 1) / kAlign * kAlign;
}
}  // namespace

bool World::WriteLunImage(const SimLun& lun, const SimDatastore& ds, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    SVmfsImage volume;
    if (!LunVolume(lun, ds, volume, error)) return false;
    if (static_cast<unsigned long long>(lun.llSize) < FirstDiskRegion()) {
        error = "LUN [" + lun.strCanonicalName + "] is too small for a VMFS volume.";
        return false;
    }
    const std::string image = LunImagePath(lun.strCanonicalName);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(image).parent_path(), ec);
    // Opened without truncation on purpose: DiskBlockMap comes through here on each call, and the
    // disks already copied to this LUN must survive. Setting the length leaves a new image sparse.
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const bool sized = fd >= 0 && ftruncate(fd, lun.llSize) == 0;
    if (fd >= 0) close(fd);
    if (!sized) {
        error = "Cannot make LUN image [" + image + "].";
        return false;
    }
    return WriteVmfsImage(image, volume, error);
}

bool World::DiskBlockMap(const std::string& layer, unsigned long long& size, std::vector<BlockMap>& maps,
                         std::vector<std::pair<std::string, std::string>>& keys, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    SimDatastorePath parts;
    SimDatastore* ds = SplitDatastorePath(layer, parts) ? FindDatastore(parts.strDatastore) : nullptr;
    if (!ds) {
        error = "Invalid datastore path '" + layer + "'.";
        return false;
    }
    if (ds->strType == "NFS" || ds->luns.empty()) {
        error = "Datastore [" + ds->strName + "] is not backed by LUNs.";
        return false;
    }
    std::unique_ptr<ZxVDisk::VDisk> handle;
    if (!OpenLayer(*this, layer, true, handle, error)) return false;
    const unsigned long long capacity = handle->Capacity();
    constexpr unsigned long long kAlign = 1ULL << 20;
    // A layer gets its place on a LUN on the first request and keeps it in m_lunRegions, so later
    // maps for the same path point to the same offsets.
    auto region = m_lunRegions.find(layer);
    if (region == m_lunRegions.end()) {
        for (const auto& name : ds->luns) {
            const SimLun* lun = FindLun(name);
            // A reference, so the advance below is remembered for the next disk. Zero means that
            // no disk has been placed on this LUN yet.
            unsigned long long& next = m_lunNextFree[name];
            if (next == 0) next = FirstDiskRegion();
            // A disk is not split over LUNs: the first one with enough room left takes all of it.
            if (!lun || next + capacity > static_cast<unsigned long long>(lun->llSize)) continue;
            region = m_lunRegions.emplace(layer, std::make_pair(name, next)).first;
            // The next region starts on a whole MiB, so a disk of 10.5 MiB uses up 11.
            next += (capacity + kAlign - 1) / kAlign * kAlign;
            break;
        }
        if (region == m_lunRegions.end()) {
            error = "No LUN of datastore [" + ds->strName + "] has room for disk [" + layer + "].";
            return false;
        }
    }
    const std::string& lunName = region->second.first;
    const unsigned long long start = region->second.second;
    const std::string image = LunImagePath(lunName);
    const SimLun* lun = FindLun(lunName);
    if (!lun || !WriteLunImage(*lun, *ds, error)) {
        if (!lun) error = "LUN [" + lunName + "] does not exist.";
        return false;
    }
    int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = "Cannot open LUN image [" + image + "].";
        return false;
    }
    bool ok = true;
    // The region holds exactly what the disk holds now.
    if (ok && fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                        static_cast<off_t>(capacity)) != 0) {
        // Where the file system cannot punch holes, zeros are written instead. Without either,
        // blocks the disk no longer has would still show old data in the image.
        std::vector<char> zeros(1 << 20, 0);
        for (unsigned long long off = 0; ok && off < capacity; off += zeros.size()) {
            size_t n = static_cast<size_t>(std::min<unsigned long long>(zeros.size(), capacity - off));
            ok = pwrite(fd, zeros.data(), n, static_cast<off_t>(start + off)) == static_cast<ssize_t>(n);
        }
    }
    std::vector<ZxVDisk::Range> ranges;
    ok = ok && handle->AllocatedRanges(&ranges).ok();
    std::vector<char> buf(1 << 20);
    // Copies the allocated ranges in pieces of at most 1 MiB, each to its disk offset plus the
    // region's start. The rest of the region stays zero.
    for (size_t i = 0; ok && i < ranges.size(); ++i)
        for (unsigned long long off = ranges[i].offset, end = off + ranges[i].length; ok && off < end;) {
            size_t n = static_cast<size_t>(std::min<unsigned long long>(buf.size(), end - off));
            ok = handle->Read(off, buf.data(), n).ok() &&
                 pwrite(fd, buf.data(), n, static_cast<off_t>(start + off)) == static_cast<ssize_t>(n);
            off += n;
        }
    close(fd);
    if (!ok) {
        error = "Cannot write the content of disk [" + layer + "] to LUN [" + lunName + "].";
        return false;
    }
    maps.clear();
    // Data extents hold length, disk offset and LUN offset; gaps go to the zero map. For a 10 MiB
    // disk with only 2 to 4 MiB allocated and a region at 32 MiB, data gets 2 MiB at 2 from 34,
    // and zero gets 2 MiB at 0 and 6 MiB at 4.
    BlockMap data{lunName + "/1", {}}, zero{"ZERO/0", {}};
    unsigned long long at = 0;
    for (const auto& r : ranges) {
        // Gaps are found by comparing each range with the end of the one before, which relies on
        // ranges in ascending order.
        if (r.offset > at) zero.extents.push_back(BlockExtent{r.offset - at, at, 0});
        data.extents.push_back(BlockExtent{r.length, r.offset, start + r.offset});
        at = r.offset + r.length;
    }
    if (at < capacity) zero.extents.push_back(BlockExtent{capacity - at, at, 0});
    // The data map is returned even when the disk has nothing allocated; the zero map only when
    // there are gaps.
    maps.push_back(data);
    if (!zero.extents.empty()) maps.push_back(zero);
    keys = handle->TopDescriptor().ddb;
    size = capacity;
    return true;
}

}  // namespace VSphereSim
