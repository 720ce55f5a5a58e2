// The files of a simulated machine as the server lays them out, and moving
// them the way relocation does: every layer of a disk goes with the files
// its descriptor names, and the references between the files (descriptor
// extents, parent hints, disk names of the configuration file) follow them.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/vdisk/VDisk.h"
#include "platform/vsphere/VSphereWorld.h"

namespace fs = std::filesystem;

namespace VSphereSim {

namespace {
// A datastore path cut into datastore, folder and file name.
struct PathParts {
    // For a file at the root of a datastore, dir is empty; it never ends in a slash.
    std::string ds, dir, name;
};

// Cuts at the last slash, so a path part of a/b/disk.vmdk gives dir a/b and name disk.vmdk. False
// means the text is not a datastore path, and out is then left untouched.
bool Parts(const std::string& datastorePath, PathParts& out) {
    SimDatastorePath p;
    if (!SplitDatastorePath(datastorePath, p)) return false;
    out.ds = p.strDatastore;
    size_t slash = p.strPath.rfind('/');
    out.dir = slash == std::string::npos ? std::string() : p.strPath.substr(0, slash);
    out.name = slash == std::string::npos ? p.strPath : p.strPath.substr(slash + 1);
    return true;
}

// The reverse of Parts. Results serve as map keys and are compared as plain strings, so an empty
// folder must not leave a leading slash.
std::string Join(const std::string& ds, const std::string& dir, const std::string& name) {
    return "[" + ds + "] " + (dir.empty() ? name : dir + "/" + name);
}

// Takes what follows the last dot in lower case, so VM.VMX gives vmx; a name without a dot gives
// an empty string. The cast to unsigned char matters because tolower is undefined for negative
// values.
std::string Extension(const std::string& name) {
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Files that belong to the machine rather than to one of its disks.
int MachineFileType(const std::string& name) {
    // Judges by extension alone. -1 marks a known machine file without a type of its own, while 0
    // leaves the question open; FileLayout looks for a disk file first and turns a remaining 0
    // into -1.
    static const std::set<std::string> config = {"vmx", "vmxf", "vmsd", "nvram", "vmtx"};
    std::string ext = Extension(name);
    if (config.count(ext)) return 1;
    if (ext == "log") return 2;
    if (ext == "vmsn") return 4;
    if (ext == "vmss") return 7;
    static const std::set<std::string> other = {"vmem", "vswp", "hlog", "scoreboard", "lck"};
    return other.count(ext) ? -1 : 0;  // 0: may belong to a disk
}

bool ReadText(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    text = buf.str();
    return true;
}

// The size limit keeps large disk data from being read into memory just to look at its first 21
// bytes. On success text holds the whole descriptor, which TransferFiles then rewrites.
bool IsDescriptor(const std::string& local, std::string& text) {
    struct stat st;
    if (stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64 * 1024) return false;
    return ReadText(local, text) && text.compare(0, 21, "# Disk DescriptorFile") == 0;
}

// Writes a new file beside the target and renames it over the target, so a
// target that is a hard link of the source leaves the source as it was.
bool ReplaceText(const std::string& local, const std::string& text, std::string& error) {
    // The temporary file lies in the target's own folder, so the rename stays on one file system
    // and swaps the content in one step.
    std::string temp = local + ".zxrewrite";
    {
        // The inner block closes the stream, and so flushes it, before the file takes over the
        // target's name.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) {
            error = "Cannot write file '" + local + "'.";
            unlink(temp.c_str());
            return false;
        }
    }
    if (rename(temp.c_str(), local.c_str()) != 0) {
        error = "Cannot write file '" + local + "': " + strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> World::DiskFiles(const SimDisk& disk) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Each layer's descriptor names its own files; they lie beside it.
    std::vector<std::string> out;
    for (const auto& layer : disk.Layers()) {
        PathParts parts;
        std::string local, error;
        std::vector<std::string> files;
        // A layer whose path cannot be resolved or whose descriptor cannot be read is skipped, so
        // the list may be shorter than the disk's chain.
        if (!Parts(layer, parts) || !LocalPath(layer, local, error) || !ZxVDisk::LayerFiles(local, &files).ok())
            continue;
        // Only the base name of each local file is kept and put back into the layer's datastore
        // folder, which gives paths in the same form as the layer names.
        for (const auto& f : files) out.push_back(Join(parts.ds, parts.dir, ZxVDisk::BaseOf(f)));
    }
    return out;
}

// Works in two passes: first what the machine's folder holds, then the disk files that pass did
// not meet, such as those in other folders. The lock is recursive, so DiskFiles can take it again.
std::vector<World::LayoutFile> World::FileLayout(const SimVM& vm) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::map<std::string, int> diskTypes;  // disk files: descriptors 6, the rest 5
    std::vector<std::string> diskOrder;
    for (const auto& d : vm.disks) {
        const std::vector<std::string> list = d.Layers();
        const std::set<std::string> layers(list.begin(), list.end());
        for (const auto& f : DiskFiles(d)) {
            // A file whose path is itself a layer name is that layer's descriptor; the others
            // named by the descriptor hold its data.
            diskTypes[f] = layers.count(f) ? 6 : 5;
            diskOrder.push_back(f);
        }
    }
    std::vector<LayoutFile> out;
    std::set<std::string> seen;
    auto add = [&](const std::string& path, int type) {
        // The first entry for a path wins, so a disk file already found in the folder, or shared
        // by two disks, is listed once.
        if (!seen.insert(path).second) return;
        LayoutFile f;
        f.strPath = path;
        f.nType = type;
        std::string local, error;
        struct stat st;
        // A file that cannot be examined is still listed, with size and time left at their
        // defaults.
        if (LocalPath(path, local, error) && stat(local.c_str(), &st) == 0) {
            f.llSize = static_cast<long long>(st.st_size);
            f.llModifyTime = static_cast<long long>(st.st_mtime);
        }
        out.push_back(f);
    };
    std::string folder = VMFolderPath(vm);
    std::vector<std::string> names;
    std::string error;
    if (ListDatastoreFolder(folder, names, error)) {
        for (const auto& name : names) {
            if (name.empty() || name.back() == '/') continue;
            std::string path = folder + "/" + name;
            // The disk lookup goes before the extension, which says nothing about a disk file. It
            // needs the path built here to be spelled exactly as Join spells it.
            auto disk = diskTypes.find(path);
            int type = disk != diskTypes.end() ? disk->second : MachineFileType(name);
            add(path, type == 0 ? -1 : type);
        }
    }
    // Also covers the disks when the folder itself could not be listed.
    for (const auto& f : diskOrder) add(f, diskTypes[f]);
    return out;
}

// The files are moved first and the machine's records changed only after that succeeds, so a
// failed transfer leaves vm naming the old paths.
bool World::MoveFiles(SimVM& vm, const std::map<std::string, std::string>& renames, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Files that stay may still name files that move.
    std::map<std::string, std::string> all = renames;
    // emplace never replaces an entry, so a file that moves keeps its new path, and one that stays
    // is mapped to itself. TransferFiles then rewrites its references without moving it.
    all.emplace(vm.strConfigFile, vm.strConfigFile);
    for (const auto& d : vm.disks)
        for (const auto& layer : d.Layers()) all.emplace(layer, layer);
    if (!TransferFiles(all, error)) return false;
    auto mapped = [&](std::string& path) {
        auto it = renames.find(path);
        if (it != renames.end()) path = it->second;
    };
    mapped(vm.strConfigFile);
    for (auto& d : vm.disks) {
        mapped(d.strFile);
        for (auto& delta : d.vecDeltas) mapped(delta);
        // Both the child, which is the key, and its parent may move. Map keys cannot be changed in
        // place, so the map is built anew and swapped in.
        std::map<std::string, std::string> parents;
        for (const auto& kv : d.deltaParents) {
            std::string child = kv.first, parent = kv.second;
            mapped(child);
            mapped(parent);
            parents[child] = parent;
        }
        d.deltaParents.swap(parents);
    }
    for (auto& s : vm.snapshots) {
        for (auto& f : s.vecFiles) mapped(f);
        for (auto& f : s.vecDiskFiles) mapped(f);
    }
    // The snapshot description file names the frozen disks by where they are.
    if (!vm.snapshots.empty()) WriteSnapshotIndex(vm);
    return true;
}

// Runs in stages: check every entry, create the new names, rewrite the references, and only then
// remove the old names. Until that last stage each moved file still exists under its old path.
bool World::TransferFiles(const std::map<std::string, std::string>& renames, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    struct Step {
        std::string from, to, fromLocal, toLocal;
    };
    std::vector<Step> steps;
    std::set<std::string> targets;
    for (const auto& kv : renames) {
        Step s{kv.first, kv.second, "", ""};
        if (!LocalPath(s.from, s.fromLocal, error) || !LocalPath(s.to, s.toLocal, error)) return false;
        struct stat st;
        // A missing source ends the call before anything has been created.
        if (stat(s.fromLocal.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            error = "File " + s.from + " was not found";
            return false;
        }
        // Refuses two sources with one target as well as a target already on disk. Moving a to b
        // together with b to c is therefore refused, as b still exists here.
        if (s.from != s.to && (!targets.insert(s.toLocal).second || access(s.toLocal.c_str(), F_OK) == 0)) {
            error = "The file '" + s.to + "' already exists.";
            return false;
        }
        steps.push_back(s);
    }
    std::vector<std::string> made;
    auto undo = [&]() {
        // made holds only names this call created, so undoing cannot delete a file that was there
        // before.
        for (const auto& m : made) unlink(m.c_str());
    };
    for (const auto& s : steps) {
        if (s.from == s.to) continue;
        std::error_code ec;
        fs::create_directories(fs::path(s.toLocal).parent_path(), ec);
        // A move on one file system is a new name for the same data.
        if (link(s.fromLocal.c_str(), s.toLocal.c_str()) != 0) {
            // Linking fails between file systems, for example, and the data is then copied
            // instead.
            const ZxVDisk::Status copied = ZxVDisk::CopySparseFile(s.fromLocal, s.toLocal);
            if (!copied.ok()) {
                error = "Cannot copy file '" + s.from + "' to '" + s.to + "': " + copied.message;
                // The failed target is not in made yet, so a partial copy has to be removed
                // separately.
                unlink(s.toLocal.c_str());
                undo();
                return false;
            }
        }
        made.push_back(s.toLocal);
    }
    // References are read against where a file was and written against
    // where it is now.
    auto target = [&](const std::string& path) {
        auto it = renames.find(path);
        return it == renames.end() ? path : it->second;
    };
    // A file in the same folder is written as its bare name, any other as its full datastore path.
    auto express = [](const PathParts& at, const std::string& path) {
        PathParts p;
        if (!Parts(path, p)) return path;
        return p.ds == at.ds && p.dir == at.dir ? p.name : path;
    };
    // Turns a reference of any form into a datastore path. An empty result makes the caller leave
    // the line as it is.
    auto resolve = [this](const PathParts& at, const std::string& ref) {
        if (!ref.empty() && ref[0] == '[') return ref;
        std::string onVolume;
        if (DatastorePathOfVolumePath(ref, onVolume)) return onVolume;
        // The slash is part of the comparison, so a folder /x/ds1 does not claim /x/ds10/a.vmdk.
        if (!ref.empty() && ref[0] == '/') {
            // A layer in another folder names its parent by local path.
            for (const auto& d : datastores)
                if (!d.strFolder.empty() && ref.compare(0, d.strFolder.size() + 1, d.strFolder + "/") == 0)
                    return "[" + d.strName + "] " + ref.substr(d.strFolder.size() + 1);
            return std::string();  // not a datastore file
        }
        if (ref.empty()) return std::string();
        return Join(at.ds, at.dir, ref);
    };
    for (const auto& s : steps) {
        PathParts was, now;
        if (!Parts(s.from, was) || !Parts(s.to, now)) continue;
        std::string text;
        bool descriptor = IsDescriptor(s.toLocal, text);
        bool config = !descriptor && Extension(was.name) == "vmx" && ReadText(s.toLocal, text);
        if (!descriptor && !config) continue;
        std::istringstream in(text);
        std::string line, rewritten;
        bool changed = false;
        while (std::getline(in, line)) {
            // The quoted file name a line refers to, if any.
            size_t open = std::string::npos, close = std::string::npos;
            if (descriptor) {
                // Extent lines start with their access mode and carry the file name in quotes, as
                // in RW 2048 FLAT "vm-flat.vmdk" 0.
                bool extent = line.compare(0, 3, "RW ") == 0 || line.compare(0, 7, "RDONLY ") == 0 ||
                              line.compare(0, 9, "NOACCESS ") == 0;
                if (extent || line.compare(0, 19, "parentFileNameHint=") == 0) open = line.find('"');
            } else {
                size_t eq = line.find('=');
                std::string key = line.substr(0, eq == std::string::npos ? 0 : eq);
                while (!key.empty() && key.back() == ' ') key.pop_back();
                // The suffix has 9 characters, so a key needs something before it, as in
                // scsi0:0.fileName. Searching from the equals sign finds the value's opening
                // quote.
                if (key.size() > 9 && strcasecmp(key.c_str() + key.size() - 9, ".fileName") == 0) open = line.find('"', eq);
            }
            if (open != std::string::npos) close = line.find('"', open + 1);
            if (close != std::string::npos) {
                std::string ref = line.substr(open + 1, close - open - 1);
                std::string path = resolve(was, ref);
                if (!path.empty()) {
                    // Say a configuration file moves from [ds1] a to [ds2] b and names vm.vmdk,
                    // which resolves to [ds1] a/vm.vmdk. If the disk moves along, the result is
                    // vm.vmdk again and the line stays; if it stays behind, the full old path is
                    // needed.
                    std::string updated = express(now, target(path));
                    std::string local, ignored;
                    // A file in another folder is named by volume path, as
                    // a host names it.
                    const std::string volume = updated.empty() || updated[0] != '[' ? std::string() : VolumePath(updated);
                    // A reference already in datastore form keeps that form. ref cannot be empty
                    // here, because resolve would have returned an empty path.
                    if (ref[0] != '[' && !volume.empty())
                        updated = volume;
                    else if (ref[0] == '/' && !updated.empty() && updated[0] == '[' && LocalPath(updated, local, ignored))
                        updated = local;
                    if (updated != ref) {
                        line = line.substr(0, open + 1) + updated + line.substr(close);
                        changed = true;
                    }
                }
            }
            // getline drops the line end, so each line gets it back, the last one included.
            rewritten += line + "\n";
        }
        if (changed && !ReplaceText(s.toLocal, rewritten, error)) {
            undo();
            return false;
        }
    }
    // Entries mapped to themselves must be skipped, or files that stay would be deleted.
    for (const auto& s : steps)
        if (s.from != s.to) unlink(s.fromLocal.c_str());
    return true;
}

}  // namespace VSphereSim
