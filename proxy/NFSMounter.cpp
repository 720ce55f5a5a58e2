/*
 * Mounts NFS exports by running the system's mount command and shares each mount among the users
 * in the process. Mount turns server, path and version into a key, looks it up in a process-wide
 * table, has _Mount_Unix run the command on a miss, and counts a reference. Unmount only lowers
 * that count; the umount command runs in Cleanup, when the last mounter goes, or while sweeping
 * folders left by dead processes. Two locks are involved and are taken in a fixed order: first the
 * mutex of the table, then the named mutex that serialises mount commands across processes.
 */
#include "proxy/NFSMounter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "VMInfoExports.h"
#include "common/HostUtils.h"
#include "common/ZxLocks.h"
#include "platform/base/FXPath.h"
#include "platform/base/FXString.h"
#include "platform/base/NoDestructor.h"
#include "platform/base/Portability.h"
#include "platform/base/ZxException.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/CWqDirectory.h"
#include "platform/file/CWqPath.h"
#include "platform/process/ZxProcess.h"
#include "proxy/FolderEntries.h"

namespace {
// Process-wide mount table, shared by every mounter; never destroyed, since
// the last mounter may go at process exit.
struct SMounterState {
    std::map<std::string, std::string> c_mountMap;            // mount key -> mount folder
    std::set<std::string> c_mountBlackList;                   // keys whose mount failed
    std::map<std::string, unsigned int> c_referenceCountMap;  // mount folder -> users
    // Set by the first Mount of the process after it has swept the leftovers of dead processes, so
    // later mounts skip that sweep.
    bool c_firstCleanup = false;
    // Guards the fields above. Mount, Cleanup and the second Unmount call methods that lock it
    // again on the same thread, so it has to stay a mutex its owner can re-enter.
    FXMutex c_mapsMutex;
};

SMounterState& State() {
    static NoDestructor<SMounterState> state;
    return *state.get();
}

// Number of mounters alive. It is atomic because constructors and destructors change it without
// taking c_mapsMutex.
std::atomic<unsigned int> c_instanceReferenceCount{0};

// Held around every mount and unmount command of every process. Made at
// first use: its lock folder is a setting. Null when it cannot be made.
FXNamedMutex* MountMutex(const EvDebug& log) {
    try {
        // If the constructor throws, the static counts as not initialised, and the next call tries
        // again. One failure is therefore not final for the process.
        static NoDestructor<FXNamedMutex> c_mountMutex("NFSMounter_MountMutex");
        return c_mountMutex.get();
    } catch (const ZxException& e) {
        log.Error(__PRETTY_FUNCTION__, "Cannot open the mount mutex - %s", e.getMessage().c_str());
        return nullptr;
    }
}

// Builds text for log messages only; commands are run from the argument list itself, so missing
// quotes around spaces do no harm here.
std::string JoinArgs(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
    return text;
}
}  // namespace

CNFSMounter::CNFSMounter() : m_evDebug("NFSMounter") { ++c_instanceReferenceCount; }

CNFSMounter::~CNFSMounter() {
    // Counts down before the test, so exactly one destructor sees 0, and Cleanup finds a count
    // below its limit of 2.
    if (--c_instanceReferenceCount == 0) Cleanup();
}

std::string CNFSMounter::GetMountPointFolder() {
    // Registers the exported function at the end of the code, by library and symbol name, along
    // with the folder. Renaming CleanupNFSMounter means changing this string too.
    return ZXPI_Production::RegisterProductionDataMount("KELQ_NFSMountPoint", "libKavrel.so", "CleanupNFSMounter");
}

// Maps 300 to "3" and 401 to "4.1". An unknown number gives an empty string, with which the mount
// command is built without a vers option.
std::string CNFSMounter::GetNFSVersionString(int nfsVersion, const EvDebug& log) {
    switch (nfsVersion) {
        case 300: return "3";
        case 400: return "4";
        case 401: return "4.1";
        default:
            log.Error(__PRETTY_FUNCTION__, "Unknown version string: [%d]", nfsVersion);
            return std::string();
    }
}

// Reads pairs such as "filer1=filer1-data; filer2 = filer2-data" and trims the blanks around both
// halves. Items that do not split into two non-empty halves are skipped, and the order of the
// setting is kept because BuildNFSUrl takes the first match.
void CNFSMounter::LoadNFSAddressMap(std::vector<std::pair<std::string, std::string>>& map) {
    std::string text;
    ZXPlatformInfo().getString("VirtualServer", "NFSAddressMap", text);
    for (const std::string& item : FXString::Split(text, ";")) {
        std::vector<std::string> pieces = FXString::Split(item, "=");
        if (pieces.size() != 2) continue;
        FXString::TrimWhiteSpace(pieces[0]);
        FXString::TrimWhiteSpace(pieces[1]);
        if (pieces[0].empty() || pieces[1].empty()) continue;
        map.emplace_back(pieces[0], pieces[1]);
    }
}

std::string CNFSMounter::BuildNFSUrl(const std::string& server, const std::string& exportPath, int nfsVersion,
                                     std::string& translatedServer) {
    translatedServer = server;
    std::vector<std::pair<std::string, std::string>> map;
    LoadNFSAddressMap(map);
    for (const auto& item : map) {
        if (item.first != server) continue;
        translatedServer = item.second;  // the first item of a server counts
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Translated NFS address [%s] to [%s]", server.c_str(),
                        translatedServer.c_str());
        break;
    }
    std::string key = "nfs://" + translatedServer;
    if (exportPath.empty() || exportPath[0] != '/') key += "/";
    key += exportPath;
    if (nfsVersion >= 400) key += "?version=4";
    return key;
}

std::vector<std::string> CNFSMounter::TimeoutPrefix() {
    // The limit is 30 seconds unless the setting says otherwise. A value of 0 returns an empty
    // prefix, and commands then run without a time limit.
    unsigned int seconds = ZXPlatformInfo().getNumber("VirtualServer", "NFSMountTimeout", 30u);
    if (seconds == 0) return {};
    return {"timeout", std::to_string(seconds)};
}

// With default settings, version "3" and readOnly set, the result is: timeout 30 mount -t nfs -o
// vers=3,ro,nosuid,nodev -- nas:/vol1 <mountFolder>.
std::vector<std::string> CNFSMounter::GetNFSMountCommandString(const std::string& server,
                                                               const std::string& exportPath,
                                                               const std::string& mountFolder,
                                                               const std::string& version, bool readOnly) {
    std::vector<std::string> argv = TimeoutPrefix();
    argv.insert(argv.end(), {"mount", "-t", "nfs"});
    std::string options;
    // Setting this to 0 drops the vers option and leaves the choice of protocol version to the
    // mount command.
    bool useVersion = ZXPlatformInfo().getNumber("VirtualServer", "UseNFSVersionForMount", 1u) != 0;
    if (!version.empty() && useVersion) options = "vers=" + version;
    if (readOnly) options += options.empty() ? "ro" : ",ro";
    // The export is someone else's file system: its set-user-id programs and
    // device nodes mean nothing on the proxy.
    options += options.empty() ? "nosuid,nodev" : ",nosuid,nodev";
    argv.insert(argv.end(), {"-o", options});
    // mount.nfs reads an IPv6 server only in brackets.
    std::string host = IsValidIPv6Address(server) ? "[" + server + "]" : server;
    // A server name that starts with '-' stays the source, never an option.
    argv.push_back("--");
    argv.push_back(host + ":" + exportPath);
    argv.push_back(mountFolder);
    return argv;
}

bool CNFSMounter::RunCommand(const std::vector<std::string>& argv, std::string& errorText) {
    std::string out;
    errorText.clear();
    int rc = ZxProcess::system(argv, out, errorText, 0, true);
    // Gives callers something to log when a failing command printed no error text.
    if (rc != 0 && errorText.empty()) errorText = "exit code " + std::to_string(rc);
    return rc == 0;
}

bool CNFSMounter::Mount(const std::string& server, const std::string& exportPath, int nfsVersion, bool readOnly,
                        std::string& mountFolder) {
    SMounterState& s = State();
    // Held through the mount command as well. A second thread asking for the same export waits
    // here and then finds it in the table, instead of mounting it twice.
    auto_lock maps(&s.c_mapsMutex, true);
    if (!s.c_firstCleanup) {
        CleanupOrphanedMounts();
        s.c_firstCleanup = true;
    }
    std::string translated;
    std::string key = BuildNFSUrl(server, exportPath, nfsVersion, translated);
    if (s.c_mountMap.find(key) == s.c_mountMap.end()) {
        // Nothing takes a key off this list again, so one failure lasts until the process ends. It
        // spares later callers another wait for the time limit of a dead server.
        if (s.c_mountBlackList.count(key)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Mount of %s:/%s has already failed", server.c_str(),
                            exportPath.c_str());
            return false;
        }
        if (!_Mount_Unix(key, translated, exportPath, nfsVersion, readOnly)) {
            s.c_mountBlackList.insert(key);
            return false;
        }
    }
    // After a successful _Mount_Unix the key is present. Looking it up with [] would add an empty
    // folder for an unknown key, which is why the check below erases the entry again.
    const std::string& folder = s.c_mountMap[key];
    if (folder.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not find [%s] in the mount map", key.c_str());
        s.c_mountMap.erase(key);
        return false;
    }
    // Counted per folder, not per key, because Unmount and Cleanup work from the folder. A new
    // entry starts at 0 and becomes 1 here.
    ++s.c_referenceCountMap[folder];
    mountFolder = folder;
    return true;
}

// The caller must hold c_mapsMutex, since the mount table is read and changed here without locking
// it. The entry is added only when the command succeeds; the reference is counted by Mount.
bool CNFSMounter::_Mount_Unix(const std::string& key, const std::string& server, const std::string& exportPath,
                              int nfsVersion, bool readOnly) {
    SMounterState& s = State();
    // Flattens the export into a single folder name: "nas" and "/vol1/a" become "nas__vol1_a".
    std::string name = server + "_" + exportPath;
    for (char& c : name)
        if (c == '/') c = '_';
    std::string root = GetMountPointFolder();
    if (root.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No mount root for NFS mounts");
        return false;
    }
    FXNamedMutex* mountMutex = MountMutex(m_evDebug);
    if (!mountMutex) return false;
    // Stays locked until the method returns, so choosing the folder, creating it, mounting and
    // tidying up after a failure form one step for other processes.
    auto_lock lock(mountMutex, true);

    // Two exports may give one folder name (/a_b and /a/b): the second gets
    // a folder of its own instead of stacking on the first.
    std::string base = root + "/" + std::to_string(GetCurrentProcessId()) + "/" + name;
    std::string folder = base;
    // If ".../nas__a_b" is taken, ".../nas__a_b_2" is tried, then "_3". Looking through this
    // process's own table is enough, because the pid is part of the path.
    for (int n = 2;; ++n) {
        bool used = false;
        for (const auto& m : s.c_mountMap) used = used || m.second == folder;
        if (!used) break;
        folder = base + "_" + std::to_string(n);
    }
    // Checked before the folder is created, so a refusal leaves nothing to remove.
    if (server.empty() || exportPath.empty() || name.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid input. [%s] [%s] [%s]", server.c_str(), exportPath.c_str(),
                        folder.c_str());
        return false;
    }
    CWqError err = CWqDirectory::Create(folder, true, 0700);
    if (err.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create folder [%s] - %s", folder.c_str(),
                        err.AsString().c_str());
        return false;
    }
    std::vector<std::string> argv =
        GetNFSMountCommandString(server, exportPath, folder, GetNFSVersionString(nfsVersion, m_evDebug), readOnly);
    std::string errorText;
    if (RunCommand(argv, errorText)) {
        s.c_mountMap[key] = folder;
        return true;
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "failed to run mount command [%s] - Error: %s", JoinArgs(argv).c_str(),
                    errorText.c_str());
    // Never recursive: a mount that came up although the command failed
    // keeps its folder, and the orphan clean-up of a later process finds it.
    if (CWqDirectory::IsEmpty(folder) && ::rmdir(folder.c_str()) != 0)
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to remove folder [%s] - %s", folder.c_str(), strerror(errno));
    return false;
}

// Does not unmount. An entry that has dropped to 0 stays in the table, so a later Mount of the
// same export reuses it without running a command. An unknown folder is ignored, and the unsigned
// count is kept from going below 0.
void CNFSMounter::Unmount(const std::string& mountFolder) {
    SMounterState& s = State();
    auto_lock maps(&s.c_mapsMutex, true);
    auto it = s.c_referenceCountMap.find(mountFolder);
    if (it != s.c_referenceCountMap.end() && it->second > 0) --it->second;
}

void CNFSMounter::Unmount(const std::string& server, const std::string& exportPath, int nfsVersion) {
    SMounterState& s = State();
    auto_lock maps(&s.c_mapsMutex, true);
    std::string translated;
    // Builds the key afresh from the current NFSAddressMap. The mount is found only if the server
    // still translates to the name it had when it was mounted.
    auto it = s.c_mountMap.find(BuildNFSUrl(server, exportPath, nfsVersion, translated));
    if (it != s.c_mountMap.end()) Unmount(it->second);
}

std::string CNFSMounter::GetFilePath(const std::string& mountFolder, const std::string& relativePath) {
    std::vector<std::string> parts = FXString::Split(relativePath, "/");
    for (const std::string& p : parts) {
        // Compares whole components, so a file called "a..b" is allowed while "a/../b" is refused.
        if (p == "..") {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Refusing path [%s]: it leaves the mount folder [%s]",
                            relativePath.c_str(), mountFolder.c_str());
            return std::string();
        }
    }
    // Walks down one level at a time, for example "/m", "/m/vm", "/m/vm/x.vmdk", so the log shows
    // at which level access breaks off. This is for diagnosis only: the joined path is returned
    // even if levels are missing.
    std::string level = mountFolder;
    if (!FXPath::DoesPathExist(level)) m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to access path [%s]", level.c_str());
    for (const std::string& p : parts) {
        if (p.empty()) continue;
        level += "/" + p;
        if (!FXPath::DoesPathExist(level))
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to access path [%s]", level.c_str());
    }
    return FXPath::Join(mountFolder, relativePath);
}

// Runs umount and then removes the folder, each only as far as it works. Both callers already hold
// c_mapsMutex, which keeps the lock order.
void CNFSMounter::UnmountPath(const std::string& mountFolder) {
    FXNamedMutex* mountMutex = MountMutex(m_evDebug);
    if (!mountMutex) return;
    auto_lock lock(mountMutex, true);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Unmounting [%s]", mountFolder.c_str());
    // The same time limit as the mount: a hung server must not hold the
    // mount mutex of every process.
    std::vector<std::string> argv = TimeoutPrefix();
    argv.insert(argv.end(), {"umount", mountFolder});
    std::string errorText;
    if (!RunCommand(argv, errorText))
        m_evDebug.Error(__PRETTY_FUNCTION__, "failed to run unmount command [%s] - Error: %s", JoinArgs(argv).c_str(),
                        errorText.c_str());
    // If the unmount failed, the files seen here are those of the export. The folder is then left
    // alone, and rmdir is used because it never deletes contents.
    if (!CWqDirectory::IsEmpty(mountFolder)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "mount folder [%s] is not empty", mountFolder.c_str());
        return;
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "Removing folder [%s]", mountFolder.c_str());
    if (::rmdir(mountFolder.c_str()) != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to remove mount folder [%s] - %s", mountFolder.c_str(),
                        strerror(errno));
        return;
    }
    size_t slash = mountFolder.rfind('/');
    // Tries to remove the pid folder along with its last mount. While sibling mounts remain, rmdir
    // fails, and that result is ignored on purpose.
    if (slash != std::string::npos && slash > 0) ::rmdir(mountFolder.substr(0, slash).c_str());  // only when empty
}

// Treats each entry of the pid folder as a mount folder. The pid folder itself may be gone
// afterwards, since UnmountPath removes it with the last entry.
void CNFSMounter::UnmountPidPath(const std::string& root, const std::string& pidFolderName) {
    std::string pidFolder = root + "/" + pidFolderName;
    ForEachFolderEntry(pidFolder, m_evDebug, [&](const std::string& name) { UnmountPath(pidFolder + "/" + name); });
}

void CNFSMounter::Cleanup() {
    SMounterState& s = State();
    auto_lock maps(&s.c_mapsMutex, true);
    // The count is 0 when called from the last destructor and 1 when called on the sole living
    // mounter. From 2 upwards another mounter may still need the mounts, so nothing is done.
    if (c_instanceReferenceCount.load() >= 2) return;
    // Folders with references left keep both their mount and their table entries.
    for (auto it = s.c_referenceCountMap.begin(); it != s.c_referenceCountMap.end();) {
        if (it->second != 0) {
            ++it;
            continue;
        }
        UnmountPath(it->first);
        // The table is keyed by export, so entries are found by comparing folders. A leftover
        // entry would make the next Mount hand out a folder that is no longer mounted. The count
        // entry is erased last because its key is still compared here.
        for (auto m = s.c_mountMap.begin(); m != s.c_mountMap.end();)
            m = m->second == it->first ? s.c_mountMap.erase(m) : std::next(m);
        it = s.c_referenceCountMap.erase(it);
    }
    std::string root = GetMountPointFolder();
    if (!root.empty()) {
        std::string pidFolder = root + "/" + std::to_string(GetCurrentProcessId());
        // UnmountPath has often removed this folder already; the directory test avoids logging an
        // error for that.
        if (CWqPath::IsDirectory(pidFolder) && ::rmdir(pidFolder.c_str()) != 0)
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to remove directory [%s] - Err [%s]", pidFolder.c_str(),
                            strerror(errno));
    }
    CleanupOrphanedMounts();
}

void CNFSMounter::CleanupOrphanedMounts() {
    auto_lock maps(&State().c_mapsMutex, true);
    CleanupOrphanedMounts_Unix();
}

void CNFSMounter::CleanupOrphanedMounts_Unix() {
    std::string root = GetMountPointFolder();
    if (root.empty() || !CWqPath::IsDirectory(root)) return;
    // Folder names below the root are process ids. The folder of the running process is passed
    // over too, because its own pid is found alive.
    ForEachFolderEntry(root, m_evDebug, [&](const std::string& name) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Found pid dir [%s]...", name.c_str());
        std::string processName;
        // Returns from the lambda only, so the listing goes on with the next pid folder.
        if (GetProcessName(name, processName)) return;  // still running
        UnmountPidPath(root, name);
        std::string pidFolder = root + "/" + name;
        if (CWqPath::IsDirectory(pidFolder) && ::rmdir(pidFolder.c_str()) != 0)
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to remove directory [%s] - %s", pidFolder.c_str(),
                            strerror(errno));
    });
}

// The local mounter raises the instance count by one, so this does nothing while another mounter
// is alive. Otherwise Cleanup runs here and once more from the destructor, where it finds the
// unreferenced entries already gone.
extern "C" ZX_EXPORT int CleanupNFSMounter() {
    CNFSMounter mounter;
    mounter.Cleanup();
    return 1;
}
