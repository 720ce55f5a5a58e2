/*
 * Keeps a registry of backup and restore resources as nested folders on disk, so that entries left
 * by processes no longer running can be found again. An entity is a folder at registry
 * root/cleaner id/BACKUP or RESTORE/pid-process name/TYPE/encoded id, with children nested below
 * it in the same TYPE/id pattern and optional properties in a JSON file. Init must succeed before
 * entities can be registered, looked up or removed. The orphan search compares recorded pids with
 * running processes, and the paths it returns suit the path form of UnRegisterEntity. A named
 * mutex guards a complete clean-up.
 */
#include "proxy/VMCleaner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/FileUtils.h"
#include "common/HostUtils.h"
#include "platform/base/FXString.h"
#include "platform/base/Portability.h"
#include "platform/base/ZxException.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/CWqDirectory.h"
#include "platform/file/CWqPath.h"
#include "platform/json/ZxJson.h"
#include "platform/thread/ZxNamedMutex.h"
#include "proxy/FolderEntries.h"

namespace {
// Folder name used when Init gets an empty application name, so that the path keeps its cleaner
// level.
const char* const c_emptyCleanerId = "00000000-0000-0000-0000-000000000000";
const char* const c_propertyFile = "properties.json";
// A registration whose parent another process pruned meanwhile tries again.
const int c_createAttempts = 100;

// Indexed by the numeric value of VM_Cleaner_EntityType, so the order must follow that enum. The
// strings are also folder names on disk: changing one makes entries registered under the old name
// unfindable.
const char* const c_typeNames[] = {"RESERVED", "VM",     "SNAPSHOT",     "DISK",      "TEMPLATE",
                                   "CLOUDVHD", "VOLUME", "iSCSISESSION", "MOUNTPOINT"};

// A process name as it stands in a pid folder name: a "/" would split it.
std::string FolderSafeName(std::string name) {
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

// Returns 0 to 15, or -1 for a character that is no hex digit; 'B' gives 11. Lower case is
// accepted although _EncodeEntityId writes upper case.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// True only for a path strictly below folder. The slash check keeps "/a/bc/x" from counting as
// under "/a/b", and any ".." component after a slash is refused because it could lead back out of
// the folder.
bool IsUnder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/' && path.find("/../") == std::string::npos &&
           path.compare(path.size() - 3, 3, "/..") != 0;
}
}  // namespace

VMCleaner::VMCleaner() : m_evLog("VMCleaner") {}

VMCleaner::~VMCleaner() {
    // DeInit only prunes folders; the cleanup lock is released afterwards, once per hold still
    // counted, before the mutex object goes.
    DeInit();
    while (m_nCleanupHolds > 0) PostAllVMCleanup();
    delete m_pCleanupMutex;
}

bool VMCleaner::Init(const std::string& applicationName, const unsigned long long&) {
    m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Initializing Cleaner");
    m_bInitialized = false;
    ZXPlatformInfo settings;
    unsigned int disabled = settings.getNumber("VirtualServer", "nQY_CLEANER_DISABLE", 0u);
    m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "cleanerDisabled = %u\n", disabled);
    // A disabled cleaner reports success but stays uninitialised, so later registrations and
    // lookups return false and DeInit leaves the disk alone.
    if (disabled != 0) return true;

    std::string home;
    if (!settings.getString("Morvessa", "dHOME", home) || home.empty()) {
        m_evLog.Error(__PRETTY_FUNCTION__, "Could not read basedir from registry!!");
        return false;
    }
    m_strRegistryRoot = home + "/jobResults/ZX_JobResults";
    m_strCleanerId = applicationName.empty() ? c_emptyCleanerId : applicationName;

    while (m_nCleanupHolds > 0) PostAllVMCleanup();
    delete m_pCleanupMutex;
    // Cleared before the new one is made: if the constructor throws, the destructor must not
    // delete the old object a second time.
    m_pCleanupMutex = nullptr;
    try {
        // The name depends only on the application name, so processes started with the same one
        // contend for the same lock.
        m_pCleanupMutex = new ZxNamedMutex((applicationName + "_RO").c_str());
    } catch (const ZxException& e) {
        m_evLog.Error(__PRETTY_FUNCTION__, "Failed to create the cleanup mutex - %s", e.getMessage().c_str());
        return false;
    }

    std::string cleanerFolder = m_strRegistryRoot + "/" + m_strCleanerId;
    if (CWqPath::IsDirectory(cleanerFolder)) {
        m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Directory [%s] already exists", cleanerFolder.c_str());
    } else if (!_CreateDirPath(cleanerFolder, true)) {
        m_evLog.Error(__PRETTY_FUNCTION__, "Failed to create [%s] directory", cleanerFolder.c_str());
        return false;
    } else {
        m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Full directory path for Cleaner : [%s] created",
                         cleanerFolder.c_str());
    }
    std::string name;
    GetProcessName("self", name);
    // Stored in its folder-safe form, because _MyPidStr puts it into a path and the orphan search
    // compares against that form.
    m_strProcessName = FolderSafeName(name);
    m_bInitialized = true;
    m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Cleaner initialized");
    return true;
}

// Prunes empty pid folders in both modes, including those of other processes. Folders that still
// hold entries stay, since they are the record a later clean-up works from.
bool VMCleaner::DeInit() {
    if (!m_bInitialized) return true;
    for (VM_Cleaner_Mode mode : {VM_CLEANER_MODE_BACKUP, VM_CLEANER_MODE_RESTORE}) {
        std::vector<CleanerEntity> pidFolders;
        // With the RESERVED type the listing covers the mode folder itself, so each item's path is
        // a pid folder.
        FillItemsFromCleanerPath(_ModePath(mode), VM_CLEANER_ENTITY_RESERVED, pidFolders);
        for (const CleanerEntity& pid : pidFolders) {
            // _RemoveDirPath also returns true for a folder it kept because it was not empty,
            // hence the second check. The three levels above a pid folder are the mode folder, the
            // cleaner id folder and the registry root.
            if (_RemoveDirPath(pid.path, false) && !CWqPath::IsDirectory(pid.path)) _TrimEmptyPaths(pid.path, 3);
        }
    }
    return true;
}

// Makes an id usable as a single folder name, reversibly: "a/b:c" becomes "a%2Fb%3Ac", and ".."
// becomes "%2E.". The "%" itself is escaped too, so an id that already contains "%2F" is stored as
// "%252F" and decodes to the same text again.
std::string VMCleaner::_EncodeEntityId(const std::string& id) {
    std::string out;
    out.reserve(id.size());
    for (size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        // A leading "." would hide the entity from listings, or with ".."
        // name a folder outside its type folder.
        if (c == '%' || c == '/' || c == '\\' || c == ':' || (i == 0 && c == '.')) {
            // Exactly fits "%", two hex digits and the terminator.
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// Reverses _EncodeEntityId in one pass; decoded characters are not looked at again, so "%252F"
// yields "%2F" and not "/".
std::string VMCleaner::_DecodeEntityId(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size() && HexValue(name[i + 1]) >= 0 && HexValue(name[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(name[i + 1]) * 16 + HexValue(name[i + 2]));
            i += 2;
        } else {
            out += name[i];  // a "%" without two hex digits stands as it is
        }
    }
    return out;
}

std::string VMCleaner::_GetEntityTypeStr(VM_Cleaner_EntityType type) {
    // The unsigned conversion turns a negative value into a large one, so a single comparison
    // covers both ends of the range.
    unsigned int t = static_cast<unsigned int>(type);
    return t < VM_CLEANER_ENTITY_END ? c_typeNames[t] : "<INVALID>";
}

bool VMCleaner::GetCleanerStrForType(VM_Cleaner_EntityType type, std::string& name) {
    if (static_cast<unsigned int>(type) >= VM_CLEANER_ENTITY_END) return false;
    name = _GetEntityTypeStr(type);
    return true;
}

// Splits at the first dash only, so a process name may contain dashes itself: "4120-my-agent"
// gives "4120" and "my-agent". Without a dash the whole name is the pid and the process name is
// empty.
void VMCleaner::_ParsePidStr(const std::string& name, std::string& pid, std::string& processName) {
    size_t dash = name.find('-');
    pid = name.substr(0, dash);
    processName = dash == std::string::npos ? std::string() : name.substr(dash + 1);
}

// The pid alone would not do, since the system reuses pids; the name lets the orphan search tell a
// new process from the one that registered.
std::string VMCleaner::_MyPidStr() const {
    return std::to_string(GetCurrentProcessId()) + "-" + m_strProcessName;
}

// Folder for entries that belong to no process. The orphan search recognises both the "0" and the
// "none" and skips the process lookup for it.
std::string VMCleaner::_NoPidStr() { return "0-none"; }

std::string VMCleaner::_ModePath(VM_Cleaner_Mode mode) const {
    return m_strRegistryRoot + "/" + m_strCleanerId + "/" + (mode == VM_CLEANER_MODE_BACKUP ? "BACKUP" : "RESTORE");
}

bool VMCleaner::_CreateDirPath(const std::string& path, bool recursive) {
    CWqError err;
    for (int attempt = 0; attempt < c_createAttempts; ++attempt) {
        // Owner-only: the entries decide what a later clean-up removes.
        err = CWqDirectory::Create(path, recursive, 0700);
        // Only a recursive create is tried again on ENOENT, since only that one makes the missing
        // parents anew. Other errors end the loop at once.
        if (!err.IsError() || !recursive || err.GetErrorCode() != CWqError::FromSystemCode(ENOENT)) break;
    }
    if (err.IsError()) {
        m_evLog.Error(__PRETTY_FUNCTION__, "Failed to create directory [%s] Err=%s", path.c_str(),
                      err.AsString().c_str());
        return false;
    }
    m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Directory [%s] created", path.c_str());
    return true;
}

// True means that nothing went wrong, not that the folder is gone: a missing folder and, without
// recursive, a non-empty one both return true. Callers that need to know must check again.
bool VMCleaner::_RemoveDirPath(const std::string& path, bool recursive) {
    if (!CWqPath::IsDirectory(path)) {
        m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Directory [%s] does not exist.", path.c_str());
        return true;
    }
    if (recursive) {
        CWqError err = CWqDirectory::Remove(path, true, false);
        if (err.IsError()) {
            m_evLog.Error(__PRETTY_FUNCTION__, "Failed to remove directory [%s] Err=%s", path.c_str(),
                          err.AsString().c_str());
            return false;
        }
    } else if (::rmdir(path.c_str()) != 0) {
        // Only an empty folder goes, checked by the system itself, so a
        // registration of another process that lands meanwhile is kept.
        int e = errno;
        if (e == ENOTEMPTY || e == EEXIST || e == ENOENT) return true;
        m_evLog.Error(__PRETTY_FUNCTION__, "Failed to remove directory [%s] Err=%s", path.c_str(), strerror(e));
        return false;
    }
    m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Directory [%s] removed", path.c_str());
    return true;
}

// Removes empty ancestors of path, nearest first, up to levels of them; path itself is not
// touched. The first ancestor that still has content ends the walk successfully, as those above it
// cannot be empty either.
bool VMCleaner::_TrimEmptyPaths(const std::string& path, int levels) {
    std::string current = path;
    for (int i = 0; i < levels; ++i) {
        size_t slash = current.rfind('/');
        if (slash == std::string::npos || slash == 0) return true;
        std::string parent = current.substr(0, slash);
        if (::rmdir(parent.c_str()) != 0) {
            int e = errno;
            // POSIX lets rmdir report a non-empty folder with either code.
            if (e == ENOTEMPTY || e == EEXIST) return true;
            // An ancestor that is already gone, perhaps removed by another process, does not stop
            // the walk; the next one up may be empty now.
            if (e != ENOENT) {
                m_evLog.Error(__PRETTY_FUNCTION__, "Failed to remove directory [%s] Err=%s", parent.c_str(),
                              strerror(e));
                return false;
            }
        } else {
            m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Removed empty dir [%s]", parent.c_str());
        }
        current = parent;
    }
    return true;
}

// A handle is a path relative to the pid folder. Parent "VM/vm1" with type DISK and id "d:1" gives
// "VM/vm1/DISK/d%3A1". Nothing on disk is checked or created.
bool VMCleaner::ConstructHandle(const std::string& parentHandle, VM_Cleaner_EntityType type, const std::string& id,
                                std::string& handle) {
    handle = parentHandle + "/" + _GetEntityTypeStr(type) + "/" + _EncodeEntityId(id);
    return true;
}

// Resolves the handle in the current process's own pid folder, so entries of other processes or of
// the "0-none" folder can't be reached through a handle. The path need not exist.
bool VMCleaner::GetCleanerPathForEntityHandle(VM_Cleaner_Mode mode, const std::string& handle, std::string& path) {
    path = _ModePath(mode) + "/" + _MyPidStr() + "/" + handle;
    return true;
}

// Common part of the register methods, which differ in the pid folder they pass. Creating the
// folder is the registration; there is no separate index to keep in step.
bool VMCleaner::_RegisterIn(const std::string& pidFolder, VM_Cleaner_EntityType type, const std::string& id,
                            const std::string& parentHandle, std::string* path) {
    if (!m_bInitialized) return false;
    std::string typeName;
    // RESERVED has a name in the table but means "the folder itself" when listing, so nothing may
    // be stored under it. An empty id would name the type folder instead of an entity.
    if (!GetCleanerStrForType(type, typeName) || type == VM_CLEANER_ENTITY_RESERVED || id.empty()) {
        m_evLog.Error(__PRETTY_FUNCTION__, "Invalid entity type [%d] or empty id [%s]", static_cast<int>(type),
                      id.c_str());
        return false;
    }
    std::string folder = pidFolder + "/";
    if (!parentHandle.empty()) folder += parentHandle + "/";
    folder += typeName + "/" + _EncodeEntityId(id);
    // Set before the existence check, so the caller also gets the path of an entity that was
    // already registered.
    if (path) *path = folder;
    // Registering twice is not an error and leaves the existing children and properties as they
    // are.
    if (CWqPath::IsDirectory(folder)) {
        m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Register [%s]...already registered!", folder.c_str());
        return true;
    }
    m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Register [%s]...", folder.c_str());
    return _CreateDirPath(folder, true);
}

bool VMCleaner::RegisterEntity(VM_Cleaner_Mode mode, VM_Cleaner_EntityType type, const std::string& id,
                               const std::string& parentHandle) {
    return _RegisterIn(_ModePath(mode) + "/" + _MyPidStr(), type, id, parentHandle, nullptr);
}

// Files the entity under the ownerless folder, so the orphan search returns it even while the
// registering process is running.
bool VMCleaner::RegisterOrphanedEntity(VM_Cleaner_Mode mode, VM_Cleaner_EntityType type, const std::string& id,
                                       const std::string& parentHandle) {
    return _RegisterIn(_ModePath(mode) + "/" + _NoPidStr(), type, id, parentHandle, nullptr);
}

bool VMCleaner::RegisterEntityWithProperty(VM_Cleaner_Mode mode, VM_Cleaner_EntityType type, const std::string& id,
                                           const std::string& parentHandle,
                                           std::map<std::string, std::string>& properties) {
    std::string folder;
    if (!_RegisterIn(_ModePath(mode) + "/" + _MyPidStr(), type, id, parentHandle, &folder)) return false;
    std::string text;
    // The properties are an extra: when they can't be converted or written, the error is logged
    // but the registration stands and the result is still true. For an entity already registered,
    // this step runs again with the new properties.
    if (!_Convert(properties, text) || !WriteWholeFile(folder + "/" + c_propertyFile, text))
        m_evLog.Error(__PRETTY_FUNCTION__, "Failed to write the properties of [%s]", folder.c_str());
    return true;
}

// Finds only root entities of the current process. The handle returned is relative to the pid
// folder, such as "VM/vm1", ready to be a parentHandle or to go to UnRegisterEntity; on failure it
// is cleared.
bool VMCleaner::LookupEntity(VM_Cleaner_Mode mode, VM_Cleaner_EntityType type, const std::string& id,
                             std::string& handle) {
    if (!m_bInitialized) return false;
    std::string root = _GetEntityTypeStr(type) + "/" + _EncodeEntityId(id);
    std::string folder = _ModePath(mode) + "/" + _MyPidStr() + "/" + root;
    if (!id.empty() && CWqPath::IsDirectory(folder)) {
        m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Looking up [%s]...found", folder.c_str());
        handle = root;
        return true;
    }
    m_evLog.Error(__PRETTY_FUNCTION__, "Looking up [%s]...not found!", folder.c_str());
    handle.clear();
    return false;
}

void VMCleaner::_DeletePropertyFile(const std::string& folder) {
    std::string file = folder + "/" + c_propertyFile;
    // An entity registered without properties has no such file, so ENOENT is expected.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        m_evLog.Error(__PRETTY_FUNCTION__, "Failed to delete file. Error [%s]", strerror(errno));
}

bool VMCleaner::UnRegisterEntity(VM_Cleaner_Mode mode, const std::string& handle, const bool& recursive) {
    if (handle.empty()) {  // would name the whole pid folder
        m_evLog.Error(__PRETTY_FUNCTION__, "Cannot unregister : [] not found");
        return false;
    }
    std::string path;
    GetCleanerPathForEntityHandle(mode, handle, path);
    return UnRegisterEntity(path, recursive);
}

// Takes a full path, as found in CleanerEntity::path, and so also removes entries of other
// processes. Without recursive, an entity that still has children is kept and the call returns
// false.
bool VMCleaner::UnRegisterEntity(const std::string& path, const bool& recursive) {
    // The path comes from the caller and leads to a recursive delete, so it must lie inside this
    // cleaner's own tree.
    if (!m_bInitialized || !IsUnder(path, m_strRegistryRoot + "/" + m_strCleanerId) || !CWqPath::IsDirectory(path)) {
        m_evLog.Error(__PRETTY_FUNCTION__, "Cannot unregister : [%s] not found", path.c_str());
        return false;
    }
    // Has to come before the emptiness check, which would otherwise count the property file as
    // content and refuse a childless entity.
    _DeletePropertyFile(path);
    if (!CWqDirectory::IsEmpty(path)) {
        m_evLog.Error(__PRETTY_FUNCTION__, "path [%s] not empty!", path.c_str());
        if (!recursive) {
            m_evLog.Error(__PRETTY_FUNCTION__, "Not cleaning up [%s] as recursive delete isn't opted...",
                          path.c_str());
            return false;
        }
    }
    if (CWqDirectory::Remove(path, true, false).IsError()) {
        m_evLog.Error(__PRETTY_FUNCTION__, "Failed to remove [%s]!", path.c_str());
        return false;
    }
    m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "done - Removed [%s]", path.c_str());
    // One level up is the type folder, which goes if this was its last entity.
    _TrimEmptyPaths(path, 1);
    // A process's folder that its last root entity left empty goes too, so
    // that no process leaves an empty folder behind; a registration that
    // comes later makes it again.
    const std::string typeFolder = path.substr(0, path.rfind('/'));
    const std::string pidFolder = typeFolder.substr(0, typeFolder.rfind('/'));
    const std::string modeFolder = pidFolder.substr(0, pidFolder.rfind('/'));
    // Only for a root entity is the folder three levels up a mode folder. For
    // ".../BACKUP/41-app/VM/x" it is BACKUP, and "41-app" goes if empty. For ".../VM/x/DISK/y" it
    // is "VM", so the parent entity "x" stays registered.
    if (modeFolder == _ModePath(VM_CLEANER_MODE_BACKUP) || modeFolder == _ModePath(VM_CLEANER_MODE_RESTORE))
        _RemoveDirPath(pidFolder, false);
    return true;
}

bool VMCleaner::_Convert(const std::map<std::string, std::string>& properties, std::string& text) {
    ZxJson::Value object = ZxJson::Value::object();
    for (const auto& p : properties) object[p.first] = p.second;
    return ZxJson::Serialize(object, text);
}

// Keeps string values only and skips the others. Text that doesn't parse, or whose top level isn't
// an object, returns false and leaves the map unchanged.
bool VMCleaner::_Convert(const std::string& text, std::map<std::string, std::string>& properties) {
    ZxJson::Value object;
    if (!ZxJson::Unserialize(text, object) || !object.is_object()) return false;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.value().is_string()) properties[it.key()] = it.value().get<std::string>();
    return true;
}

void VMCleaner::_UpdateEntityProperty(CleanerEntity& entity) {
    std::string file = entity.path + "/" + c_propertyFile;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    std::string text;
    std::map<std::string, std::string> properties;
    // Swapped in only after both reading and parsing succeed, so an unreadable file leaves the
    // entity listed with the properties it had.
    if (ReadWholeFile(file, text) && _Convert(text, properties)) entity.properties.swap(properties);
}

// Appends to out without clearing it, which lets the orphan search collect from several pid
// folders. A missing folder is a normal empty result and returns true.
bool VMCleaner::FillItemsFromCleanerPath(const std::string& basePath, VM_Cleaner_EntityType type,
                                         std::vector<CleanerEntity>& out) {
    m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Invoked: basePath[%s] rootEntityType[%d]", basePath.c_str(),
                     static_cast<int>(type));
    if (static_cast<unsigned int>(type) >= VM_CLEANER_ENTITY_END) {
        m_evLog.Error(__PRETTY_FUNCTION__, "invalid entity type!");
        return false;
    }
    // RESERVED lists basePath directly, as DeInit does to get pid folders; other types list their
    // type folder below it.
    std::string folder = type == VM_CLEANER_ENTITY_RESERVED ? basePath : basePath + "/" + _GetEntityTypeStr(type);
    if (!CWqPath::IsDirectory(folder)) {
        m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Path does not exist [%s]. no items found! ", folder.c_str());
        return true;
    }
    CWqDirectory dir;
    if (dir.Open(folder, "*", true).IsError()) {
        m_evLog.Error(__PRETTY_FUNCTION__, "Failed to open [%s]", folder.c_str());
        return false;
    }
    int found = 0;
    for (bool first = true;; first = false) {
        SWqDirEntry entry;
        bool end = false;
        if (dir.GetEntry(entry, end).IsError()) {
            // Failing on the very first entry fails the call; a later error ends the listing with
            // what was gathered so far.
            if (first) {
                m_evLog.Error(__PRETTY_FUNCTION__, "Failed to get entry from dir [%s]", folder.c_str());
                return false;
            }
            break;
        }
        if (end) break;
        std::string name = entry.strName.c_str();
        // Skips "." and ".." as well as hidden names. No id is lost by this, because
        // _EncodeEntityId escapes a leading dot.
        if (name.empty() || name[0] == '.') continue;
        CleanerEntity entity;
        entity.type = type;
        entity.id = _DecodeEntityId(name);
        // Built from the name on disk and not from the decoded id, so it points at the folder even
        // where encoding the id again would spell it differently.
        entity.path = folder + "/" + name;
        _UpdateEntityProperty(entity);
        m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Found [%s]", entity.path.c_str());
        out.push_back(std::move(entity));
        ++found;
    }
    m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Found [%d] items for base path [%s] rootEntityType[%d]", found,
                     basePath.c_str(), static_cast<int>(type));
    return true;
}

// Lists the current process's entities of one type, at root level or directly below parentHandle;
// deeper descendants are not included.
bool VMCleaner::GetRegisteredEntities(VM_Cleaner_Mode mode, VM_Cleaner_EntityType type,
                                      const std::string& parentHandle, std::vector<CleanerEntity>& out) {
    if (!m_bInitialized) return false;
    std::string base = _ModePath(mode) + "/" + _MyPidStr();
    if (!parentHandle.empty()) base += "/" + parentHandle;
    return FillItemsFromCleanerPath(base, type, out);
}

bool VMCleaner::GetRegisteredEntities(VM_Cleaner_Mode mode, VM_Cleaner_EntityType type,
                                      const std::string& parentHandle, std::vector<std::string>& ids) {
    std::vector<CleanerEntity> entities;
    if (!GetRegisteredEntities(mode, type, parentHandle, entities)) return false;
    // The ids are decoded, so they match what was passed at registration.
    for (const CleanerEntity& e : entities) ids.push_back(e.id);
    return true;
}

// Collects root entities of one type from pid folders whose process is gone. An empty rootEntityId
// takes all of them, otherwise only the one with that id, which may turn up under several pid
// folders. Results are appended to out.
bool VMCleaner::GetOrphanedRootEntityListByType(VM_Cleaner_Mode mode, VM_Cleaner_EntityType type,
                                                const std::string& rootEntityId, std::vector<CleanerEntity>& out) {
    if (!m_bInitialized) return false;
    const char* modeName = mode == VM_CLEANER_MODE_BACKUP ? "BACKUP" : "RESTORE";
    std::string modePath = _ModePath(mode);
    m_evLog.Debug(__PRETTY_FUNCTION__, "Invoked: ctx [%s] rootEntityType[%d] rootEntityID[%s]", modeName,
                  static_cast<int>(type), rootEntityId.c_str());
    m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "PATH [%s] context [%d]", modePath.c_str(), static_cast<int>(mode));
    std::string typeName;
    if (!GetCleanerStrForType(type, typeName)) {
        m_evLog.Error(__PRETTY_FUNCTION__, "invalid entity type!");
        return false;
    }
    if (!CWqPath::IsDirectory(modePath)) {
        m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Looking up [%s]...not found (no init / manual cleanup?)",
                         modePath.c_str());
        return false;
    }
    std::string inactive;
    bool listed = ForEachFolderEntry(modePath, m_evLog, [&](const std::string& name) {
        m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Found pid dir [%s]...", name.c_str());
        std::string pid, recorded;
        _ParsePidStr(name, pid, recorded);
        // A folder name without a process name is judged by this process's own name, so it counts
        // as active only if its pid runs under that name.
        if (recorded.empty()) recorded = m_strProcessName;
        bool running = false;
        std::string current;
        if (FXString::CompareNoCase(pid, "0") != 0 && FXString::CompareNoCase(recorded, "none") != 0) {
            running = GetProcessName(pid, current);
            // The recorded name went through the same replacement; without it here, a running
            // process with "/" in its name would look gone.
            current = FolderSafeName(current);
            if (running)
                m_evLog.Debug(__PRETTY_FUNCTION__, "Process [%s] [%s] is currently running as [%s]", pid.c_str(),
                              recorded.c_str(), current.c_str());
            else
                m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "Process [%s] [%s] is not running", pid.c_str(),
                                 recorded.c_str());
        }
        std::string pidPath = modePath + "/" + name;
        // Both pid and name must match. For "4120-agent", a pid 4120 that now runs as "bash" is a
        // reused number, so the folder counts as inactive.
        if (running && FXString::CompareNoCase(current, recorded) == 0) {
            m_evLog.DebugLvl(2, __PRETTY_FUNCTION__, "ignore active pid [%s], path[%s]", pid.c_str(),
                             pidPath.c_str());
            return;
        }
        if (!inactive.empty()) inactive += ", ";
        inactive += name;
        std::string typePath = pidPath + "/" + typeName;
        // An inactive process may have registered other types only; that is no error.
        if (!CWqPath::IsDirectory(typePath)) return;
        if (rootEntityId.empty()) {
            FillItemsFromCleanerPath(pidPath, type, out);
            return;
        }
        CleanerEntity entity;
        entity.type = type;
        entity.id = rootEntityId;
        entity.path = typePath + "/" + _EncodeEntityId(rootEntityId);
        if (!CWqPath::IsDirectory(entity.path)) {
            m_evLog.Error(__PRETTY_FUNCTION__, "Could not find [%s] under [%s] - nothing to return",
                          rootEntityId.c_str(), typePath.c_str());
            return;
        }
        _UpdateEntityProperty(entity);
        out.push_back(std::move(entity));
    });
    if (!listed) return false;
    if (!inactive.empty())
        m_evLog.Debug(__PRETTY_FUNCTION__, "Path %s  Process inactive pids [%s]", modePath.c_str(),
                      inactive.c_str());
    return true;
}

// True means that the caller now holds the cleanup lock and must call PostAllVMCleanup once for
// it. False comes back without a mutex, after the wait time runs out or when the lock call throws.
bool VMCleaner::IsAllVMCleanupRequired() {
    if (!m_pCleanupMutex) return false;
    bool got = false;
    try {
        got = m_pCleanupMutex->lock(m_nAllVMCleanupWaitMs);
    } catch (const ZxException& e) {
        m_evLog.Error(__PRETTY_FUNCTION__, "Cleanup lock refused - %s", e.getMessage().c_str());
    }
    if (!got) {
        m_evLog.Error(__PRETTY_FUNCTION__,
                      "Failed to acquire all VM cleanup lock. Other thread / process is doing all VM Cleanup.");
        return false;
    }
    // Counted so that Init and the destructor can release what is still held before they delete
    // the mutex.
    ++m_nCleanupHolds;
    return true;
}

void VMCleaner::PostAllVMCleanup() {
    // A call without a matching hold does nothing, so the mutex is not unlocked more often than it
    // was locked.
    if (!m_pCleanupMutex || m_nCleanupHolds == 0) return;
    --m_nCleanupHolds;
    m_pCleanupMutex->unlock();
}
