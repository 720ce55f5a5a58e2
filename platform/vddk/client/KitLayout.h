// Lays the stand-in kit out as an agent host holds the real one:
// <base home>/VMware/vddk/VDDK<version>/lib64/libvixDiskLib.so and
// libvixMntapi.so, in a test's or the demo's own folder.
#pragma once

#include <string>
#include <vector>

namespace ZxVddkSim {

enum class KitVariant {
    Full,     // every name the library looks up
    Partial   // lacks the names OmittedNames(Partial) lists
};

class KitLayout {
public:
    // Folder of the built libraries of a variant.
    static std::string BuiltFolder(KitVariant variant);
    // Exported names the variant leaves out (disk and mount library).
    static std::vector<std::string> OmittedNames(KitVariant variant);

    static std::string KitRoot(const std::string& baseHome);  // <H>/VMware/vddk
    static std::string InstallFolder(const std::string& baseHome, unsigned version);  // <root>/VDDK<v>
    static std::string LibraryFolder(const std::string& baseHome, unsigned version);  // <install>/lib64
    static std::string DiskLibraryPath(const std::string& baseHome, unsigned version);
    static std::string MountLibraryPath(const std::string& baseHome, unsigned version);

    // Copies the variant's disk library, and the mount library unless
    // withMountLibrary is false, into LibraryFolder (created). Each copy is a
    // new file, so a layout's libraries load as their own instance.
    static bool Install(const std::string& baseHome, unsigned version, KitVariant variant = KitVariant::Full,
                        bool withMountLibrary = true, std::string* error = nullptr);
};

}  // namespace ZxVddkSim
