// The snapshot tree of a machine registered from files that already hold
// snapshots (a copy of its folder, such as an array snapshot).
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "platform/vdisk/VDisk.h"
#include "platform/vdisk/VDiskDescriptor.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

namespace {
// key = "value" lines; keys compare in lower case.
std::map<std::string, std::string> Pairs(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        auto trim = [](std::string& t) {
            const size_t a = t.find_first_not_of(" \t\r"), b = t.find_last_not_of(" \t\r");
            t = a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
        };
        trim(key);
        trim(value);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        for (auto& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        out[key] = value;
    }
    return out;
}
}  // namespace

bool World::ReadSnapshotIndex(SimVM& vm, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    const std::string& config = vm.strConfigFile;
    const size_t dot = config.rfind('.');
    const size_t slash = config.rfind('/') == std::string::npos ? config.find(' ') : config.rfind('/');
    if (dot == std::string::npos || slash == std::string::npos || dot < slash) return true;
    std::string text;
    if (!ReadDatastoreFile(config.substr(0, dot) + ".vmsd", text, error)) {
        error.clear();
        return true;
    }
    const std::map<std::string, std::string> pairs = Pairs(text);
    auto value = [&pairs](const std::string& key) {
        auto it = pairs.find(key);
        return it == pairs.end() ? std::string() : it->second;
    };
    const std::string folder = config.substr(0, slash + 1);
    const int count = atoi(value("snapshot.numsnapshots").c_str());
    std::vector<SimSnapshot> snapshots;
    std::map<std::string, std::string> morefOfUid;
    for (int i = 0; i < count; ++i) {
        const std::string p = "snapshot" + std::to_string(i) + ".";
        SimSnapshot snap;
        snap.nId = atoi(value(p + "uid").c_str());
        snap.strName = value(p + "displayname");
        snap.strMoref = vm.strMoref + "-snapshot-" + std::to_string(snap.nId);
        snap.strParent = value(p + "parent");  // a uid until all are known
        for (const auto& disk : vm.disks) snap.vecDiskFiles.push_back(disk.CurrentFile());
        const int disks = atoi(value(p + "numdisks").c_str());
        for (int d = 0; d < disks; ++d) {
            const std::string k = p + "disk" + std::to_string(d) + ".";
            const std::string name = value(k + "filename"), node = value(k + "node");
            const std::string file = !name.empty() && name[0] == '[' ? name : folder + name;
            if (!DatastoreFileExists(file)) {
                error = "File " + file + " was not found";
                return false;
            }
            // The description names each disk by its device node as "scsiB:U".
            for (size_t n = 0; n < vm.disks.size(); ++n)
                if (node == "scsi" + std::to_string(vm.disks[n].nBus) + ":" + std::to_string(vm.disks[n].nUnit))
                    snap.vecDiskFiles[n] = file;
        }
        morefOfUid[std::to_string(snap.nId)] = snap.strMoref;
        snapshots.push_back(snap);
    }
    int last = atoi(value("snapshot.lastuid").c_str());
    for (auto& s : snapshots) {
        s.strParent = s.strParent.empty() ? std::string() : morefOfUid[s.strParent];
        last = std::max(last, s.nId);
    }
    vm.snapshots = snapshots;
    vm.strCurrentSnapshot = morefOfUid[value("snapshot.current")];
    vm.nNextSnapshotId = last + 1;
    RunningLayers(vm, folder);
    return true;
}

// The configuration file names each disk's base; the layers above it lie
// beside it, each naming its parent. The machine runs on the end of the
// layers no snapshot froze above the current snapshot's (the base's without
// one). A layer that a merge stopped half way left behind (its parent holds
// its content) is passed through to its children, never run on.
void World::RunningLayers(SimVM& vm, const std::string& folder) {
    const SimSnapshot* current = FindSnapshot(vm, vm.strCurrentSnapshot);
    std::vector<std::string> names;
    std::string error;
    if (!ListDatastoreFolder(folder.substr(0, folder.size() - 1), names, error)) return;
    std::map<std::string, std::string> parentOf;
    std::set<std::string> merged;
    for (const auto& name : names) {
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".vmdk") != 0) continue;
        std::string local;
        ZxVDisk::Descriptor descriptor;
        if (!LocalPath(folder + name, local, error) || !ZxVDisk::ReadDescriptorFile(local, &descriptor).ok() ||
            descriptor.strParentHint.empty())
            continue;
        const std::string& hint = descriptor.strParentHint;
        parentOf[folder + name] = folder + hint.substr(hint.rfind('/') == std::string::npos ? 0 : hint.rfind('/') + 1);
        if (ZxVDisk::IsMergedAway(descriptor)) merged.insert(folder + name);
    }
    for (size_t i = 0; i < vm.disks.size(); ++i) {
        SimDisk& disk = vm.disks[i];
        std::set<std::string> frozen;
        for (const auto& s : vm.snapshots)
            if (i < s.vecDiskFiles.size()) frozen.insert(s.vecDiskFiles[i]);
        // Every layer whose chain reaches this disk's base belongs to it.
        std::map<std::string, std::string> layers;
        for (const auto& kv : parentOf) {
            std::string at = kv.first;
            for (int depth = 0; depth < 256 && parentOf.count(at) && at != disk.strFile; ++depth) at = parentOf[at];
            if (at == disk.strFile) layers[kv.first] = kv.second;
        }
        // The unfrozen children of a layer, those not merged away first.
        auto children = [&](const std::string& of) {
            std::vector<std::string> out;
            for (const auto& kv : layers)
                if (kv.second == of && !frozen.count(kv.first)) out.push_back(kv.first);
            std::stable_partition(out.begin(), out.end(), [&](const std::string& c) { return !merged.count(c); });
            return out;
        };
        std::function<std::string(const std::string&, int)> end = [&](const std::string& at, int depth) {
            for (const auto& c : depth < 256 ? children(at) : std::vector<std::string>()) {
                const std::string found = end(c, depth + 1);
                if (!found.empty()) return found;
            }
            return merged.count(at) ? std::string() : at;
        };
        const bool hasFrozen = current && i < current->vecDiskFiles.size();
        std::string running;
        for (const auto& c : children(hasFrozen ? current->vecDiskFiles[i] : disk.strFile))
            if (running.empty()) running = end(c, 1);
        if (running.empty()) continue;
        disk.deltaParents = layers;
        disk.vecDeltas.clear();
        for (std::string at = running; layers.count(at); at = layers[at]) disk.vecDeltas.insert(disk.vecDeltas.begin(), at);
    }
}

}  // namespace VSphereSim
