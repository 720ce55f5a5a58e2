/*
 * Works out where a kit version lives under a base folder and copies the built libraries there.
 * The path functions build on one another, from KitRoot through InstallFolder and LibraryFolder to
 * the library files, and only join strings without looking at the disk. Install is the one that
 * writes, taking its source from BuiltFolder.
 */
#include "platform/vddk/client/KitLayout.h"

#include <filesystem>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace ZxVddkSim {

namespace {

// The same name is used in the build and install folders, and the mount library looks for its
// neighbour under it.
const char* const kDiskLibrary = "libvixDiskLib.so";
const char* const kMountLibrary = "libvixMntapi.so";

// A new file beside the target renamed over it: a library already loaded
// from the target keeps its own pages.
bool CopyAsNewFile(const fs::path& from, const fs::path& to, std::string* error) {
    fs::path temporary = to;
    // Appends to the file name, giving "libvixDiskLib.so.copying" in the same folder, so the
    // rename stays within one directory.
    temporary += ".copying";
    std::error_code ec;
    // Overwriting lets a temporary file left by an interrupted copy be replaced.
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(temporary, to, ec);
    if (ec) {
        fs::remove(temporary);
        if (error) *error = "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

std::string KitLayout::BuiltFolder(KitVariant variant) {
    return std::string(ZX_VDDK_BUILD_DIR) + (variant == KitVariant::Full ? "/full" : "/partial");
}

std::vector<std::string> KitLayout::OmittedNames(KitVariant variant) {
    std::vector<std::string> names;
    if (variant == KitVariant::Full) return names;
    // Empty items are dropped: "a,,b" gives "a" and "b".
    std::istringstream list(ZX_VDDK_OMIT_PARTIAL);
    std::string name;
    while (std::getline(list, name, ','))
        if (!name.empty()) names.push_back(name);
    return names;
}

std::string KitLayout::KitRoot(const std::string& baseHome) { return baseHome + "/VMware/vddk"; }

// Base "/opt/x" and version 8 give "/opt/x/VMware/vddk/VDDK8".
std::string KitLayout::InstallFolder(const std::string& baseHome, unsigned version) {
    return KitRoot(baseHome) + "/VDDK" + std::to_string(version);
}

std::string KitLayout::LibraryFolder(const std::string& baseHome, unsigned version) {
    return InstallFolder(baseHome, version) + "/lib64";
}

std::string KitLayout::DiskLibraryPath(const std::string& baseHome, unsigned version) {
    return LibraryFolder(baseHome, version) + "/" + kDiskLibrary;
}

std::string KitLayout::MountLibraryPath(const std::string& baseHome, unsigned version) {
    return LibraryFolder(baseHome, version) + "/" + kMountLibrary;
}

bool KitLayout::Install(const std::string& baseHome, unsigned version, KitVariant variant, bool withMountLibrary,
                        std::string* error) {
    fs::path folder = LibraryFolder(baseHome, version);
    std::error_code ec;
    // A folder that already exists is no error, so installing again replaces the libraries in
    // place.
    fs::create_directories(folder, ec);
    if (ec) {
        if (error) *error = "cannot create " + folder.string() + ": " + ec.message();
        return false;
    }
    fs::path built = BuiltFolder(variant);
    if (!CopyAsNewFile(built / kDiskLibrary, folder / kDiskLibrary, error)) return false;
    // Without withMountLibrary, a mount library already in the folder is left there. When this
    // second copy fails, the new disk library stays installed.
    return !withMountLibrary || CopyAsNewFile(built / kMountLibrary, folder / kMountLibrary, error);
}

}  // namespace ZxVddkSim
