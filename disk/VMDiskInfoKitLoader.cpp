// Loading the disk kit: its install folder, the two libraries by path, their
// function tables, and the kit's initialisation once per process.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "disk/VMDiskInfo.h"
#include "disk/VixDiskLibFunctions.h"
#include "platform/base/FXPath.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/CWqDirectory.h"
#include "platform/file/FXFile.h"

// Brings the disk kit from a folder on disk to a usable state, with InitVDDK as the entry point.
// It finds the version folder, loads the libraries, fills these two tables by symbol name, then
// sets up the log, temp folder and configuration file before calling the kit's own initialisers. A
// table entry stays null when its library or name is missing, so code tests an entry before
// calling it. The steps share c_initLock and take it again in nested calls, so it must be a lock
// that its owning thread can re-enter.
SVixDiskLibFunctions g_vixDiskLib;
SVixMntApiFunctions g_vixMntApi;

namespace {
const char kDiskLibName[] = "libvixDiskLib.so";
const char kMntApiName[] = "libvixMntapi.so";
const char kVddkLogId[] = "VixDiskLib";
const int kVddkLogIdentifier = 1210975211;

// The kit resolves its own symbols before the process's; sanitizer runtimes
// refuse that flag, so their builds leave it out.
#ifdef ZX_DLOPEN_NO_DEEPBIND
const int kDlopenFlags = RTLD_LAZY;
#else
const int kDlopenFlags = RTLD_LAZY | RTLD_DEEPBIND;
#endif

// Parent of the version folders and home of the configuration file; a base of /opt/base gives
// /opt/base/VMware/vddk.
std::string KitRoot(const std::string& baseHome) {
    std::string root = baseHome;
    FXPath::Append(root, "VMware/vddk");
    return root;
}
}  // namespace

// Works out the paths once and answers later calls from the statics. These are filled only after a
// version folder was found, so a failed call leaves the cache empty and the next one searches
// again.
bool CVMDiskInfo::GetVDDKInstallPath(std::string& installFolder, std::string& configFile, uint32_t& version,
                                     uint32_t& build) {
    static std::string s_installFolder;
    static std::string s_configFile;
    static uint32_t s_version = 0;
    static uint32_t s_build = 0;
    EvDebug log;
    ZxCriticalSectionLock lock(&c_initLock);
    if (!s_installFolder.empty() && !s_configFile.empty()) {
        log.DebugLvl(2, __PRETTY_FUNCTION__,
                     "Returning cached information for VDDKInstallPath: [%s] VDDKConfigFile: [%s]",
                     s_installFolder.c_str(), s_configFile.c_str());
        installFolder = s_installFolder;
        configFile = s_configFile;
        version = s_version;
        build = s_build;
        return true;
    }
    const std::string baseHome = ZXPI_PlatformBase().getBaseHomeDirectory();
    if (baseHome.empty()) {
        log.Error(__PRETTY_FUNCTION__, "Failed to get base home directory.");
        return false;
    }
    const std::string root = KitRoot(baseHome);
    std::string folder = root;
    // Has to run before GetVDDKFileVersion, which takes its number from the version folder chosen
    // here.
    if (!AppendVDDKVersionPath(folder)) return false;
    std::string library = folder;
    FXPath::Append(library, "lib64");
    FXPath::Append(library, kDiskLibName);
    std::string versionText;
    GetVDDKFileVersion(library, versionText, s_version, s_build);
    log.Debug(__PRETTY_FUNCTION__, "Using vStorage VDDK from [%s] version [%s]", folder.c_str(),
              versionText.c_str());
    s_installFolder = folder;
    // The configuration file sits beside the version folders and not inside one, so its path stays
    // the same when another kit version is chosen.
    s_configFile = root;
    FXPath::Append(s_configFile, "VixDiskLib.cfg");
    installFolder = s_installFolder;
    configFile = s_configFile;
    version = s_version;
    build = s_build;
    return true;
}

// Returns the handle of a kit library, opening it on the first request for that file name. Only
// successes enter c_vddkModuleMap, so a library that failed to open is tried again on the next
// call.
void* CVMDiskInfo::LoadVDDKLibrary(const std::string& fileName) {
    EvDebug log;
    ZxCriticalSectionLock lock(&c_initLock);
    auto known = c_vddkModuleMap.find(fileName);
    if (known != c_vddkModuleMap.end()) return known->second;
    std::string installFolder, configFile;
    uint32_t version = 0, build = 0;
    if (!GetVDDKInstallPath(installFolder, configFile, version, build) || installFolder.empty()) return nullptr;
    std::string path = installFolder;
    FXPath::Append(path, "lib64");
    FXPath::Append(path, fileName);
    void* handle = dlopen(path.c_str(), kDlopenFlags);
    if (!handle) {
        // Reading dlerror also clears it, so the text is kept in a variable for both the test and
        // the log.
        const char* why = dlerror();
        log.Error(__PRETTY_FUNCTION__, "Failed to load [%s] from [%s], %s", fileName.c_str(), path.c_str(),
                  why ? why : "");
        return nullptr;
    }
    char origin[PATH_MAX] = {0};
    // Asks the loader which directory the library came from, for the log only. The call takes no
    // buffer length, hence the PATH_MAX array, and a failure just logs an empty origin.
    if (dlinfo(handle, RTLD_DI_ORIGIN, origin) != 0) origin[0] = '\0';
    log.Debug(__PRETTY_FUNCTION__, "Successfully loaded VDDK Lib (%s) from %s", fileName.c_str(), origin);
    c_vddkModuleMap[fileName] = handle;
    return handle;
}

// Stores the symbol's address straight into the function table through the slot's pointer. A name
// that is not found leaves null there.
bool CVMDiskInfo::_LoadOneFunc(void* library, void** pointer, const char* name) {
    dlerror();
    *pointer = dlsym(library, name);
    if (!*pointer) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load %s Error=%x", name, errno);
        return false;
    }
    return true;
}

bool CVMDiskInfo::_DynLoadLibrary(const char* fileName, bool& imported, const char* shortName,
                                  const std::vector<SKitFunctionSlot>& table) {
    // A library already marked as imported is not resolved again, so its table keeps the addresses
    // from the first pass.
    if (imported) return true;
    void* library = LoadVDDKLibrary(fileName);
    if (!library) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Can't load %s shared library %x", shortName, errno);
        return false;
    }
    // Set as soon as the library is open, before any name is resolved. _DynLoadMntApi relies on
    // this to tell a library that did not load from a failure while filling the table.
    imported = true;
    try {
        // A missing name only logs: the operations that need it fail instead.
        for (const SKitFunctionSlot& slot : table) _LoadOneFunc(library, slot.pointer, slot.name);
    } catch (...) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Error while dynamically loading %s", shortName);
        return false;
    }
    return true;
}

// Builds one table row from a single name, used both as the symbol text and as the field whose
// address is filled, so the two cannot drift apart. ZX_DISKLIB_SLOT(VixDiskLib_GetInfo) pairs the
// text "VixDiskLib_GetInfo" with the address of g_vixDiskLib.VixDiskLib_GetInfo.
#define ZX_KIT_SLOT(table, name) {#name, reinterpret_cast<void**>(&table.name)},
#define ZX_DISKLIB_SLOT(name) ZX_KIT_SLOT(g_vixDiskLib, name)
#define ZX_MNTAPI_SLOT(name) ZX_KIT_SLOT(g_vixMntApi, name)

bool CVMDiskInfo::_DynLoadDiskLib() {
    static const std::vector<SKitFunctionSlot> table = {ZXVDDK_DISKLIB_FUNCTIONS(ZX_DISKLIB_SLOT)};
    return _DynLoadLibrary(kDiskLibName, c_vixDiskLibImported, "vixDiskLib", table);
}

bool CVMDiskInfo::_DynLoadMntApi() {
    static const std::vector<SKitFunctionSlot> table = {ZXVMNT_FUNCTIONS(ZX_MNTAPI_SLOT)};
    if (_DynLoadLibrary(kMntApiName, c_vixMntApiImported, "vixMntApi", table)) return true;
    if (!c_vixMntApiImported) m_evDebug.Error(__PRETTY_FUNCTION__, "fuse-libs may be missing");
    return false;
}

#undef ZX_MNTAPI_SLOT
#undef ZX_DISKLIB_SLOT
#undef ZX_KIT_SLOT

// Kits above 509 get the version constants this code was built with, older ones get 1.0. A kit
// version of 673 takes the first branch and 509 itself the second. The choice reads c_vddkVersion,
// which InitVDDK sets.
void CVMDiskInfo::GetMinimumVDDKVersions(uint32_t& major, uint32_t& minor) {
    if (c_vddkVersion > 509) {
        major = ZXVDDK_VERSION_MAJOR;
        minor = ZXVDDK_VERSION_MINOR;
    } else {
        major = 1;
        minor = 0;
    }
}

// Runs the whole start-up under one lock, so a second thread waits and then finds the work done.
// Only the disk library is required; a missing mount library is tolerated.
bool CVMDiskInfo::InitVDDK() {
    ZxCriticalSectionLock lock(&c_initLock);
    if (c_bVixDiskLibInitialized) return true;

    std::string installFolder, configFile;
    uint32_t version = 0, build = 0;
    if (!GetVDDKInstallPath(installFolder, configFile, version, build)) return false;

    std::string filter = ZXPI_Base().getHomeDirectory();
    FXPath::Append(filter, "libZxVddkFilter.so");
    if (FXFile::DoesFileExist(filter)) {
        // The file is removed before the kit libraries are opened, and a failure to remove it does
        // not stop the initialisation.
        CWqError err = FXFile::RemoveFile(filter);
        if (err.IsError())
            m_evDebug.Error(__PRETTY_FUNCTION__, "Ignoring failure to delete %s. Err: %s", filter.c_str(),
                            err.AsString().c_str());
    }

    if (!_DynLoadDiskLib()) return false;
    if (!_DynLoadMntApi())
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Treating failure to load libvixMntapi.so as a soft failure.");

    c_vddkLogFileInstance.m_nLogId = kVddkLogIdentifier;
    c_vddkLogFileInstance.m_ullFileSize = 10;
    c_vddkLogFileInstance.m_nMaxVersions = 5;
    c_vddkLog.setModuleName(kVddkLogId);
    // The kit's log must be ready before the kit is initialised, because the callbacks handed over
    // below write to it.
    c_vddkLog.Init(&c_vddkLogFileInstance, m_log.getJobId(), "");
    // Loaded, not yet usable: only the last step below makes it initialised,
    // so a failed step is tried again by the next Init.
    c_bVixDiskLibLoaded = true;
    // Must precede InitVDDKConfigFile, which compares this version to decide whether the hot-add
    // session setting is written.
    c_vddkVersion = version;

    const std::string tempBase = ZXPI_Base().getVandorTempDirectory();
    if (tempBase.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get base temp folder");
        c_vddkTempDir.clear();
    } else {
        c_vddkTempDir = tempBase;
        FXPath::Append(c_vddkTempDir, "vmware-SYSTEM");
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Using [%s] for VDDK temp directory", c_vddkTempDir.c_str());
        CWqError err = CWqDirectory::Create(c_vddkTempDir, true);
        if (err.IsError()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create folder %s - %s", c_vddkTempDir.c_str(),
                            err.AsString().c_str());
            // An empty name makes InitVDDKConfigFile skip the tmpDirectory entry, so the kit is
            // not pointed at a folder that could not be created.
            c_vddkTempDir.clear();
        }
    }

    if (!InitVDDKConfigFile(configFile)) return false;
    if (!Dispatch_VixDiskLib_Init(installFolder, configFile)) return false;

    // The entry is null when the mount library did not load, and the step is then skipped. Once
    // the library is there, a failing initialiser does fail the whole call.
    if (g_vixMntApi.VixMntapi_Init) {
        VixError err = g_vixMntApi.VixMntapi_Init(ZXVMNT_VERSION_MAJOR, ZXVMNT_VERSION_MINOR, &_VixDiskLibDebugLogFunc,
                                                  &_VixDiskLibWarnLogFunc, &_VixDiskLibPanicLogFunc,
                                                  installFolder.c_str(), nullptr);
        if (err != 0) {
            VixDiskLibErrWrapper e(err, __LINE__);
            m_evDebug.Error(__PRETTY_FUNCTION__, "VixMntapi_Init failed Err=%x %s", e.ErrorCode(),
                            e.Description().c_str());
            return false;
        }
    }

    if (g_vixDiskLib.VixDiskLib_ListTransportModes) {
        const char* modes = g_vixDiskLib.VixDiskLib_ListTransportModes();
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Available Transport modes: %s", modes ? modes : "");
    }
    c_bVixDiskLibInitialized = true;
    return true;
}
