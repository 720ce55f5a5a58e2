// Volume paths: a host names a file outside a machine's own folder by the
// UUID of its datastore, "/vmfs/volumes/<uuid>/folder/file", in
// configuration files, snapshot lists and disk descriptors.
#include <strings.h>

#include "platform/vdisk/VDiskDescriptor.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

namespace {
const char kVolumes[] = "/vmfs/volumes/";
// The closing zero is left out, which makes the prefix 14 characters long.
const size_t kVolumesLength = sizeof(kVolumes) - 1;
}  // namespace

// Gives an empty string when the path doesn't split, or when its datastore is unknown or has no
// UUID. Callers take that as "no volume form".
std::string World::VolumePath(const std::string& datastorePath) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    SimDatastorePath parts;
    if (!SplitDatastorePath(datastorePath, parts)) return std::string();
    for (const auto& d : datastores)
        if (d.strName == parts.strDatastore && !d.strUuid.empty()) return kVolumes + d.strUuid + "/" + parts.strPath;
    return std::string();
}

// Turns "/vmfs/volumes/<uuid>/vm/a.vmdk" into "[name] vm/a.vmdk", comparing the UUID without
// regard to case. The output is left untouched when the result is false.
bool World::DatastorePathOfVolumePath(const std::string& volumePath, std::string& datastorePath) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (volumePath.compare(0, kVolumesLength, kVolumes) != 0) return false;
    const size_t slash = volumePath.find('/', kVolumesLength);
    if (slash == std::string::npos) return false;
    const std::string uuid = volumePath.substr(kVolumesLength, slash - kVolumesLength);
    for (const auto& d : datastores)
        if (!d.strUuid.empty() && strcasecmp(d.strUuid.c_str(), uuid.c_str()) == 0) {
            datastorePath = "[" + d.strName + "] " + volumePath.substr(slash + 1);
            return true;
        }
    return false;
}

// The folder has to end in its separator, because the rest is returned as it stands: "[ds] vm/"
// and "[ds] vm/a.vmdk" give "a.vmdk". A file elsewhere gets its volume path, or keeps its
// datastore path when there is none.
std::string World::ConfigFileReference(const std::string& ownFolder, const std::string& datastorePath) const {
    if (datastorePath.compare(0, ownFolder.size(), ownFolder) == 0) return datastorePath.substr(ownFolder.size());
    const std::string volume = VolumePath(datastorePath);
    return volume.empty() ? datastorePath : volume;
}

// Undoes ConfigFileReference: a bracketed name is already a datastore path, a known volume path is
// translated, and what remains is relative to the folder.
std::string World::ResolveConfigFileReference(const std::string& ownFolder, const std::string& name) const {
    if (!name.empty() && name[0] == '[') return name;
    std::string datastorePath;
    if (DatastorePathOfVolumePath(name, datastorePath)) return datastorePath;
    return ownFolder + name;
}

// The returned function holds a bare pointer to this world and must not outlive it. A hint that
// can't be mapped to a local file falls back to ResolveBeside, and the error text is dropped.
std::function<std::string(const std::string&, const std::string&)> World::VolumeResolver() const {
    return [this](const std::string& deltaPath, const std::string& hint) {
        std::string datastorePath, local, error;
        if (DatastorePathOfVolumePath(hint, datastorePath) && LocalPath(datastorePath, local, error)) return local;
        return ZxVDisk::ResolveBeside(deltaPath, hint);
    };
}

// Success also covers the cases with nothing to rewrite: a path that doesn't split, or both files
// in one folder of one datastore.
bool World::NameParentByVolume(const std::string& delta, const std::string& parent, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    SimDatastorePath d, p;
    if (!SplitDatastorePath(delta, d) || !SplitDatastorePath(parent, p)) return true;
    if (d.strDatastore == p.strDatastore && ZxVDisk::DirOf(d.strPath) == ZxVDisk::DirOf(p.strPath)) return true;
    const std::string volume = VolumePath(parent);
    std::string local;
    // Two outcomes share this return: no volume path leaves the descriptor as it is and succeeds,
    // while a failed LocalPath returns false with its error.
    if (volume.empty() || !LocalPath(delta, local, error)) return volume.empty();
    ZxVDisk::Descriptor descriptor;
    ZxVDisk::Status st = ZxVDisk::ReadDescriptorFile(local, &descriptor);
    if (st.ok()) {
        // Only the parent hint changes; the other fields go back as they were read.
        descriptor.strParentHint = volume;
        st = ZxVDisk::WriteDescriptorFile(local, descriptor);
    }
    if (!st.ok()) error = st.message;
    return st.ok();
}

}  // namespace VSphereSim
