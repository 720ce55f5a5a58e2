// The files a machine holds open while it runs, as a host finds them when it
// powers the machine on: a host refuses the power-on when one is missing.
#include <strings.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/vdisk/VDiskDescriptor.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

namespace {
const char kVolumes[] = "/vmfs/volumes/";

// Collects names once each, in the order they were found.
struct FileLists {
    // Both lists belong to the caller and are filled directly. The set spans the two of them, so a
    // name stands in one list only, and its first verdict holds.
    std::vector<std::string>& present;
    std::vector<std::string>& missing;
    std::set<std::string> seen;
    void Add(const std::string& name, bool exists) {
        if (seen.insert(name).second) (exists ? present : missing).push_back(name);
    }
};

// The result keeps its separator, so a file name can be appended as it is: "[ds1] vm/a.vmdk" gives
// "[ds1] vm/" and "[ds1] a.vmdk" gives "[ds1] ".
std::string FolderOf(const std::string& datastorePath) {
    const size_t slash = datastorePath.rfind('/');
    if (slash != std::string::npos) return datastorePath.substr(0, slash + 1);
    const size_t bracket = datastorePath.find("] ");
    return bracket == std::string::npos ? std::string() : datastorePath.substr(0, bracket + 2);
}

bool IsTrue(const std::string& value) { return strcasecmp(value.c_str(), "true") == 0; }

// The connected image drives a configuration file names: CD-ROM drives
// backed by an image ("<node>.deviceType" "cdrom-image") and floppy drives
// backed by a file, both present and not left disconnected at power-on.
std::vector<std::string> ImageDrivesOfConfig(const std::map<std::string, std::string>& pairs) {
    // A missing key reads as an empty string, which the checks below tell apart from "false".
    auto value = [&pairs](const std::string& key) {
        auto it = pairs.find(key);
        return it == pairs.end() ? std::string() : it->second;
    };
    std::vector<std::string> images;
    for (const auto& kv : pairs) {
        // For "ide1:0.filename" the node is "ide1:0", and the drive's other settings are looked up
        // under that prefix. The keys have to be in lower case already, as they are compared as
        // they stand.
        const size_t dot = kv.first.rfind('.');
        if (dot == std::string::npos || kv.first.substr(dot) != ".filename" || kv.second.empty()) continue;
        const std::string node = kv.first.substr(0, dot);
        const bool cdrom = strcasecmp(value(node + ".devicetype").c_str(), "cdrom-image") == 0;
        const bool floppy =
            node.compare(0, 6, "floppy") == 0 && strcasecmp(value(node + ".filetype").c_str(), "file") == 0;
        if (!cdrom && !floppy) continue;
        if (!IsTrue(value(node + ".present")) || IsTrue(value(node + ".clientdevice"))) continue;
        // A drive without this key counts as connected; only a value other than "true" leaves it
        // out. The present key, in contrast, must say "true".
        const std::string connected = value(node + ".startconnected");
        if (!connected.empty() && !IsTrue(connected)) continue;
        images.push_back(kv.second);
    }
    return images;
}
}  // namespace

std::string World::DatastorePathOfName(const std::string& fromFolder, const std::string& name) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (name.empty()) return name;
    if (name[0] == '[') return name;
    std::string datastorePath;
    // A volume path that can't be translated comes back unchanged, so the caller sees a name
    // without a leading bracket and treats it as not found.
    if (name.compare(0, sizeof(kVolumes) - 1, kVolumes) == 0)
        return DatastorePathOfVolumePath(name, datastorePath) ? datastorePath : name;
    // A relative name is simply appended, so fromFolder has to end in its separator, as FolderOf
    // returns it.
    if (name[0] != '/') return fromFolder + name;
    // A local path: the datastore whose folder holds it, the deepest first.
    const SimDatastore* best = nullptr;
    for (const auto& d : datastores) {
        // The slash is part of the comparison, so the folder "/data/ds1" does not claim
        // "/data/ds10/a.vmdk".
        if (d.strFolder.empty() || name.compare(0, d.strFolder.size() + 1, d.strFolder + "/") != 0) continue;
        if (!best || d.strFolder.size() > best->strFolder.size()) best = &d;
    }
    // With the datastore "ds1" in "/data/ds1", the name "/data/ds1/vm/a.vmdk" becomes "[ds1]
    // vm/a.vmdk". A path under no datastore is returned as it is.
    return best ? "[" + best->strName + "] " + name.substr(best->strFolder.size() + 1) : name;
}

void World::DeviceFiles(const SimVM& vm, std::vector<std::string>& present, std::vector<std::string>& missing) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    FileLists lists{present, missing, {}};
    std::string configText, error;
    const bool hasConfig = ReadDatastoreFile(vm.strConfigFile, configText, error);
    // A configuration file that can't be read goes into neither list, and its drives are not
    // looked at; the disks and drives of the records still are.
    if (hasConfig) lists.Add(vm.strConfigFile, true);
    const std::string ownFolder = FolderOf(vm.strConfigFile);

    for (const auto& disk : vm.disks) {
        // The running chain, top down: each descriptor, its extents beside
        // it, then the parent its hint names.
        std::set<std::string> walked;
        // The set of visited layers ends the walk when a chain leads back to a layer already seen.
        for (std::string layer = disk.CurrentFile(); !layer.empty() && walked.insert(layer).second;) {
            std::string local;
            ZxVDisk::Descriptor descriptor;
            const bool readable = layer[0] == '[' && LocalPath(layer, local, error) &&
                                  ZxVDisk::ReadDescriptorFile(local, &descriptor).ok();
            lists.Add(layer, readable);
            // Without a readable descriptor neither the extents nor the parent are known, so the
            // chain ends at the missing layer.
            if (!readable) break;
            const std::string folder = FolderOf(layer);
            for (const auto& extent : descriptor.extents)
                lists.Add(folder + extent.strFile, DatastoreFileExists(folder + extent.strFile));
            layer = descriptor.strParentHint.empty() ? std::string()
                                                     : DatastorePathOfName(folder, descriptor.strParentHint);
        }
    }

    std::vector<std::string> images;
    for (const auto& drive : vm.cdroms)
        if (!drive.strImage.empty()) images.push_back(drive.strImage);
    if (hasConfig)
        for (const auto& name : ImageDrivesOfConfig(ConfigPairs(configText)))
            images.push_back(DatastorePathOfName(ownFolder, name));
    // An image may come from both the records and the configuration file; Add drops the second
    // mention. No name here is empty, so looking at its first character is allowed.
    for (const auto& image : images) lists.Add(image, image[0] == '[' && DatastoreFileExists(image));
}

bool World::HeldDatastores(const std::string& vmName, std::set<std::string>& names, std::string& error) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    const SimVM* vm = nullptr;
    for (const auto& v : vms)
        if (v.strName == vmName) vm = &v;
    if (!vm) {
        error = "Virtual machine [" + vmName + "] was not found.";
        return false;
    }
    // The names are cleared only after both checks, so a failure leaves the caller's set as it
    // was.
    if (vm->nPowerState != POWER_ON) {
        error = "Virtual machine [" + vmName + "] is not powered on.";
        return false;
    }
    std::vector<std::string> present, missing;
    DeviceFiles(*vm, present, missing);
    names.clear();
    // Only files that exist count, so a datastore named by missing files alone is not reported as
    // held.
    for (const auto& file : present) {
        SimDatastorePath parts;
        if (SplitDatastorePath(file, parts)) names.insert(parts.strDatastore);
    }
    return true;
}

}  // namespace VSphereSim
