// Choice of the disk kit's version folder and the stored version setting,
// which only the connected servers and the folders present raise.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>

#include "disk/VMDiskInfo.h"
#include "platform/base/FXPath.h"
#include "platform/config/ZXPlatformInfo.h"

namespace {
const char kSection[] = "VirtualServer";
const char kVersionKey[] = "nVDDKVersionPath";

std::string Reason(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats the explanation that UpdateVDDKVersionPath logs. Text beyond 127 characters is cut off,
// and vsnprintf still terminates it.
std::string Reason(const char* fmt, ...) {
    char buffer[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof(buffer), fmt, ap);
    va_end(ap);
    return buffer;
}

// Follows symbolic links, so a link to a folder counts as one. A plain file, or a path that stat
// cannot reach, counts as absent.
bool FolderExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string VersionFolder(const std::string& base, uint32_t version) {
    std::string path = base;
    FXPath::Append(path, "VDDK" + std::to_string(version));
    return path;
}

uint32_t StoredVersion() {
    // Preset so that the default stands when getNumber leaves the variable untouched.
    unsigned int stored = CVMDiskInfo::kDefaultVDDKVersion;
    ZXPlatformInfo().getNumber(kSection, kVersionKey, &stored);
    return stored;
}
}  // namespace

// Turns the kit root in path into the folder of the version to use. The first success is
// remembered in c_loadedVDDKVersionPath, and while that is set a later raise of the setting does
// not change the folder. On failure path still ends up naming the last folder tried.
bool CVMDiskInfo::AppendVDDKVersionPath(std::string& path) {
    ZxCriticalSectionLock lock(&c_initLock);
    if (c_loadedVDDKVersionPath != 0) {
        path = VersionFolder(path, c_loadedVDDKVersionPath);
        return true;
    }
    const std::string base = path;
    unsigned int v = kDefaultVDDKVersion;
    if (ZXPlatformInfo().getNumber(kSection, kVersionKey, &v)) {
        if (c_vddkVersions.count(v) == 0) {
            // An unknown version between the default and the highest known one moves up to the
            // next known one; anything else falls back to the default. With known versions 673,
            // 700 and 701 and a default of 673, 690 becomes 700 and 800 becomes 673. The upper
            // bound check also guarantees that upper_bound finds an element.
            if (v > kDefaultVDDKVersion && v < *c_vddkVersions.rbegin())
                v = UpdateVDDKVersionPath(*c_vddkVersions.upper_bound(v), Reason("Version %u is not valid", v));
            else
                ResetVDDKVersionPathToDefault(v);
        }
        if (v >= 650 && v <= 672) v = UpdateVDDKVersionPath(673, Reason("Auto upgrade for version %u", v));
    }
    // Upwards through the versions until a folder exists. A raise that
    // answers a version already tried (a locked setting) ends the search.
    std::set<uint32_t> tried;
    bool found = false;
    for (;;) {
        if (FolderExists(VersionFolder(base, v))) {
            found = true;
            break;
        }
        tried.insert(v);
        // A version outside the known set has no successor, which happens when a locked setting
        // kept an unknown number.
        auto next = c_vddkVersions.count(v) ? c_vddkVersions.upper_bound(v) : c_vddkVersions.end();
        if (next == c_vddkVersions.end()) {
            ResetVDDKVersionPathToDefault(v);
            // The default gets one last look, unless the search has already found its folder
            // missing.
            found = tried.count(v) == 0 && FolderExists(VersionFolder(base, v));
            break;
        }
        // The answer may differ from the version asked for: a locked setting gives back the stored
        // one, and the use-latest setting jumps straight to the highest.
        const uint32_t raised = UpdateVDDKVersionPath(*next, Reason("Version %u does not exist", v));
        if (tried.count(raised)) break;
        v = raised;
    }
    path = VersionFolder(base, v);
    if (!found) {
        EvDebug().Error(__PRETTY_FUNCTION__, "No disk kit version folder found under [%s] (last tried [%s])",
                        base.c_str(), path.c_str());
        return false;
    }
    c_loadedVDDKVersionPath = v;
    return true;
}

// Raises the stored setting to the wanted version and answers the version to go on with. That is
// the stored one when the setting is locked, and otherwise the wanted one, even if nothing had to
// be written.
uint32_t CVMDiskInfo::UpdateVDDKVersionPath(uint32_t wanted, const std::string& reason) {
    // Read and raise as one step, so two connects never lower the value.
    ZxCriticalSectionLock lock(&c_initLock);
    ZXPlatformInfo info;
    const uint32_t stored = StoredVersion();
    unsigned int flag = 0;
    // Tested before the use-latest flag, so a lock wins when both are set.
    if (info.getNumber(kSection, "bLockVDDKVersionPath", &flag) && flag != 0) return stored;
    flag = 0;
    if (info.getNumber(kSection, "bUseLatestVDDKVersionPath", &flag) && flag != 0) wanted = *c_vddkVersions.rbegin();
    // Only a higher version is written: with 701 stored, a request for 673 leaves the setting at
    // 701.
    if (stored < wanted) {
        if (!info.setNumber(kSection, kVersionKey, wanted))
            EvDebug().Error(__PRETTY_FUNCTION__, "Failed to store VDDK version path %u", wanted);
        EvDebug().Debug(__PRETTY_FUNCTION__, "Updated VDDK version path from %u to %u [%s]", stored, wanted,
                        reason.c_str());
    }
    return wanted;
}

void CVMDiskInfo::ResetVDDKVersionPathToDefault(uint32_t& version) {
    ZXPlatformInfo().deleteKey(kSection, kVersionKey);
    EvDebug().Debug(__PRETTY_FUNCTION__, "Resetting invalid VDDK version path %u", version);
    version = kDefaultVDDKVersion;
}

// Maps the server version to the kit version it needs: 803 asks for 701, 700 for 700 and 670 for
// 673. Below 650 the request is 0, which raises nothing unless the use-latest flag replaces it.
void CVMDiskInfo::DetectVDDKVersionFromConnection(int serverVersion) {
    uint32_t version = 0;
    if (serverVersion > 700)
        version = 701;
    else if (serverVersion == 700)
        version = 700;
    else if (serverVersion >= 650)
        version = 673;
    UpdateVDDKVersionPath(version, Reason("vCenter Version %d", serverVersion));
}

// Answers from the folder choice, so AppendVDDKVersionPath has to have run for the number to be
// the chosen one. Folder VDDK700 gives version 700 and build 0.
bool CVMDiskInfo::GetVDDKFileVersion(const std::string&, std::string& versionText, uint32_t& version,
                                     uint32_t& build) {
    // The kit's own version is not read: the chosen folder names it.
    version = c_loadedVDDKVersionPath != 0 ? c_loadedVDDKVersionPath : kDefaultVDDKVersion;
    build = 0;
    versionText = "no linux version info";
    return true;
}
