// Guest operations of the bridge over the simulated machines: each guest's
// file system is a local folder of the world; scripts and processes are
// recorded in the host's log and end with exit code 0, but for the guest's
// dd, which writes onto the machine's disks.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace fs = std::filesystem;
using VMInfoStructs::SGuestFile;

namespace VISDKCppBridge {

namespace {
// The match is case-sensitive and finds the word anywhere in strGuestOSType: "windows9_64Guest"
// counts as Windows, "ubuntu64Guest" does not. GetGuestTempFolder picks its path style by this
// answer.
bool IsWindows(const VSphereSim::SimVM& vm) { return vm.strGuestOSType.find("windows") != std::string::npos; }

// The local path of a guest path; false for a path that would leave the
// guest's folder. Windows drive letters and back slashes are folded.
bool GuestLocal(const std::string& root, const std::string& guestPath, std::string& local) {
    // Works on the text of the path, so the file need not exist yet; CreateGuestFolder and
    // CopyFileToGuest depend on that. For example "C:\Temp\a.txt" becomes "C:/Temp/a.txt", then
    // "/c/Temp/a.txt", and ends as c/Temp/a.txt below root.
    std::string p = guestPath;
    for (char& c : p)
        if (c == '\\') c = '/';
    // The slashes have to be folded first: what follows the drive letter must already start with
    // "/" for "/c" and the rest to join into a clean path. The lower-case letter makes "C:" and
    // "c:" the same folder.
    if (p.size() >= 2 && p[1] == ':') p = std::string("/") + static_cast<char>(tolower(p[0])) + p.substr(2);
    // The leading slash must go, because joining root with an absolute path would drop root
    // altogether. Normalizing resolves inner "..": "/tmp/../etc" becomes etc and passes, while
    // "/../etc" keeps its ".." and is refused by the loop below.
    fs::path rel = fs::path(p).relative_path().lexically_normal();
    for (const auto& part : rel)
        if (part == "..") return false;
    local = (fs::path(root) / rel).string();
    return true;
}

// Turns one local directory entry into the form the guest would show: the path is rebuilt from the
// guest folder the caller gave, so the local root does not appear in strPath. Size, time and mode
// come from the local file.
SGuestFile Entry(const std::string& guestFolder, const fs::directory_entry& e) {
    SGuestFile f;
    // The separator follows the style of the given folder: "C:\Users" gives "C:\Users\name",
    // "/tmp" gives "/tmp/name". A folder that already ends in a slash of either kind gets no
    // second one, and an empty folder yields the bare file name.
    std::string sep = guestFolder.find('\\') != std::string::npos ? "\\" : "/";
    std::string folder = guestFolder;
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += sep;
    f.strPath = folder + e.path().filename().string();
    std::error_code ec;
    bool dir = e.is_directory(ec);
    f.llField2 = dir ? 0 : static_cast<UINT64>(e.file_size(ec));
    f.nField3 = dir ? 1 : 0;  // 1: folder
    // The word struct is required, since stat is also the name of the function called next. When
    // that call fails, for instance on a dangling link, time and mode stay as SGuestFile sets them
    // up and the entry is still listed.
    struct stat st {};
    if (stat(e.path().c_str(), &st) == 0) {
        f.llField4 = static_cast<UINT64>(st.st_mtime);
        // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits: a
        // regular file with mode 0100644 gives 0644. ChangeGuestFileAttributes reads the same
        // member, so a listed value can be passed back there.
        f.nField7 = st.st_mode & 07777;
    }
    return f;
}
}  // namespace

// Finds the machine and checks that its guest can be reached with the
// account; fills the local root of its file system.
#define ZX_GUEST_BEGIN(method, args)                                                                        \
    if (!Begin(method, args, true)) return false;                                                          \
    VISDKCppBridge::WorldCallHold hold(*m_world);                                                          \
    std::string error;                                                                                     \
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error);                    \
    if (!vm) return Fail(error);                                                                           \
    if (vm->nPowerState != VSphereSim::POWER_ON)                                                           \
        return Fail("The virtual machine [" + vm->strName + "] is not powered on.");                       \
    if (!vm->bToolsRunning) return Fail("VMware Tools is not running in virtual machine [" + vm->strName + "]."); \
    {                                                                                                      \
        auto account = vm->guestAccounts.find(user);                                                       \
        if (user.empty() || account == vm->guestAccounts.end() || account->second != password)            \
            return Fail("Failed to authenticate with the guest operating system using the supplied credentials."); \
    }                                                                                                      \
    const std::string root = m_world->GuestFolder(*vm);

// ZX_GUEST_BEGIN leaves hold, error, vm and root as locals of the method, so a body cannot declare
// these names again. Its checks run in a fixed order (machine, power, tools, account), and the
// first that fails decides the message. Found entries are appended to what the caller's list
// already has.
bool CVISDKCppBridge::BrowseGuest(const std::string& vmName, const std::string& vmGuid, const std::string& folder,
                                  const std::string& user, const std::string& password,
                                  std::vector<SGuestFile>& entries) {
    // The password is left out of the argument text here and in the other guest methods, though
    // the macro reads it from the parameter of that name. A new method has to name its parameters
    // vmName, vmGuid, user and password for the macro to compile.
    ZX_GUEST_BEGIN("BrowseGuest", CallArgs({vmName, vmGuid, folder, user}));
    std::string local;
    std::error_code ec;
    // GuestLocal must come first, as it fills local. A refused path and a missing folder give the
    // caller the same message.
    if (!GuestLocal(root, folder, local) || !fs::is_directory(local, ec))
        return Fail("The guest folder [" + folder + "] was not found.");
    // With an error code the iterator becomes the end iterator when the folder cannot be opened,
    // so the loop then adds nothing and the call still returns true.
    for (const auto& e : fs::directory_iterator(local, ec)) entries.push_back(Entry(folder, e));
    return true;
}

// Same steps as BrowseGuest, but files are skipped, so the entries added here have size 0 and
// nField3 set to 1. A link that points to a folder counts as a folder, because is_directory
// follows links.
bool CVISDKCppBridge::BrowseGuestFolders(const std::string& vmName, const std::string& vmGuid,
                                         const std::string& folder, const std::string& user,
                                         const std::string& password, std::vector<SGuestFile>& entries) {
    ZX_GUEST_BEGIN("BrowseGuestFolders", CallArgs({vmName, vmGuid, folder, user}));
    std::string local;
    std::error_code ec;
    if (!GuestLocal(root, folder, local) || !fs::is_directory(local, ec))
        return Fail("The guest folder [" + folder + "] was not found.");
    for (const auto& e : fs::directory_iterator(local, ec))
        if (e.is_directory(ec)) entries.push_back(Entry(folder, e));
    return true;
}

bool CVISDKCppBridge::CreateGuestFolder(const std::string& vmName, const std::string& vmGuid,
                                        const std::string& folder, const std::string& user,
                                        const std::string& password) {
    ZX_GUEST_BEGIN("CreateGuestFolder", CallArgs({vmName, vmGuid, folder, user}));
    std::string local;
    std::error_code ec;
    if (!GuestLocal(root, folder, local)) return Fail("Invalid guest path [" + folder + "].");
    // Creates missing parents too. An existing folder is no error: the function then returns false
    // but leaves ec clear, which is why ec is tested and not the return value.
    fs::create_directories(local, ec);
    if (ec) return Fail("Cannot create the guest folder [" + folder + "]: " + ec.message());
    return true;
}

// The two paths belong to different sides: source is used as a local path as it stands, while
// target is a guest path and is mapped below root. The target's folder must already exist; it is
// not created here.
bool CVISDKCppBridge::CopyFileToGuest(const std::string& vmName, const std::string& vmGuid,
                                      const std::string& source, const std::string& target, const std::string& user,
                                      const std::string& password, bool overwrite) {
    ZX_GUEST_BEGIN("CopyFileToGuest", CallArgs({vmName, vmGuid, source, target, user, overwrite ? "true" : "false"}));
    std::string local;
    std::error_code ec;
    if (!GuestLocal(root, target, local)) return Fail("Invalid guest path [" + target + "].");
    if (!fs::is_regular_file(source, ec)) return Fail("The file [" + source + "] was not found.");
    if (!fs::is_directory(fs::path(local).parent_path(), ec))
        return Fail("The guest folder of [" + target + "] was not found.");
    if (fs::exists(local, ec) && !overwrite) return Fail("The guest file [" + target + "] already exists.");
    // An existing target without the overwrite flag has been turned away just above, so the copy
    // may replace whatever file is there. Without this option, a permitted overwrite would fail.
    fs::copy_file(source, local, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail("Cannot copy to the guest file [" + target + "]: " + ec.message());
    return true;
}

// The reverse of CopyFileToGuest: source is mapped below root and target is taken as a local path.
// There is no overwrite flag, so an existing local target is replaced.
bool CVISDKCppBridge::CopyFileFromGuest(const std::string& vmName, const std::string& vmGuid,
                                        const std::string& source, const std::string& target,
                                        const std::string& user, const std::string& password) {
    ZX_GUEST_BEGIN("CopyFileFromGuest", CallArgs({vmName, vmGuid, source, target, user}));
    std::string local;
    std::error_code ec;
    if (!GuestLocal(root, source, local) || !fs::is_regular_file(local, ec))
        return Fail("The guest file [" + source + "] was not found.");
    fs::copy_file(local, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail("Cannot copy the guest file to [" + target + "]: " + ec.message());
    return true;
}

// Of the given attributes nField7 alone is applied; time, size and the others are ignored. A value
// of 0 means that no mode was given and leaves the file untouched, with the call still succeeding.
bool CVISDKCppBridge::ChangeGuestFileAttributes(const std::string& vmName, const std::string& vmGuid,
                                                const std::string& path, const std::string& user,
                                                const std::string& password, SGuestFile attributes) {
    ZX_GUEST_BEGIN("ChangeGuestFileAttributes", CallArgs({vmName, vmGuid, path, user}));
    std::string local;
    std::error_code ec;
    if (!GuestLocal(root, path, local) || !fs::exists(local, ec))
        return Fail("The guest file [" + path + "] was not found.");
    // Permission bits, when given.
    if (attributes.nField7 != 0) {
        fs::permissions(local, static_cast<fs::perms>(attributes.nField7 & 07777), ec);
        if (ec) return Fail("Cannot change the attributes of [" + path + "]: " + ec.message());
    }
    return true;
}

bool CVISDKCppBridge::ExecuteScriptInGuest(const std::string& vmName, const std::string& vmGuid,
                                           const std::string& user, const std::string& password,
                                           const std::string& interpreter, const std::string& script,
                                           const std::string& arguments, int timeoutSeconds,
                                           const std::string& workFolder, int& exitCode) {
    ZX_GUEST_BEGIN("ExecuteScriptInGuest", CallArgs({vmName, vmGuid, user, interpreter, script, arguments,
                                                 std::to_string(timeoutSeconds), workFolder}));
    (void)root;
    // Nothing is interpreted: the script text, its arguments, the timeout and the work folder go
    // no further than the argument text passed to Begin. The log line is filed under the machine's
    // host.
    m_world->Log("Guest script [" + interpreter + "] ran in virtual machine [" + vm->strName + "]", vm->strHost);
    exitCode = 0;
    return true;
}

// The return value and the exit code say different things: false means the process could not be
// started at all, while a dd run that fails still returns true with exit code 1. Callers have to
// look at both.
bool CVISDKCppBridge::ExecuteProcessInGuest(const std::string& vmName, const std::string& vmGuid,
                                            const std::string& user, const std::string& password,
                                            const std::string& program, const std::string& arguments,
                                            const std::string& workFolder, int timeoutSeconds, int& exitCode) {
    ZX_GUEST_BEGIN("ExecuteProcessInGuest", CallArgs({vmName, vmGuid, user, program, arguments, workFolder,
                                                  std::to_string(timeoutSeconds)}));
    std::string local;
    std::error_code ec;
    // A program given by path must exist in the guest.
    bool byPath = program.find('/') != std::string::npos || program.find('\\') != std::string::npos;
    // A bare name such as "dd" is accepted without a look at the disk, as if found on the guest's
    // search path. "/usr/bin/dd" has to be a regular file below root, at usr/bin/dd.
    if (byPath && (!GuestLocal(root, program, local) || !fs::is_regular_file(local, ec)))
        return Fail("The guest program [" + program + "] was not found.");
    m_world->Log("Guest process [" + program + "] ran in virtual machine [" + vm->strName + "]", vm->strHost);
    exitCode = 0;
    // The guest's dd writes onto its disks; a run that fails ends with exit
    // code 1 and says why in the host's log, as the process would on its error output.
    if (fs::path(program).filename() == "dd" && !m_world->RunGuestDiskWrite(*vm, arguments, error)) {
        // The line that the process ran has already been written, so a failed dd leaves two lines
        // in the log, the second with the reason from RunGuestDiskWrite.
        m_world->Log("Guest process [" + program + "] failed: " + error, vm->strHost);
        exitCode = 1;
    }
    return true;
}

bool CVISDKCppBridge::IsProcessRunningInGuest(const std::string& vmName, const std::string& vmGuid,
                                              const std::string& user, const std::string& password,
                                              const std::string& process, long pid, bool& running) {
    ZX_GUEST_BEGIN("IsProcessRunningInGuest", CallArgs({vmName, vmGuid, user, process, std::to_string(pid)}));
    (void)root;
    // Looks the name up exactly as given among the machine's guestProcesses. The pid is recorded
    // with the call but plays no part in the answer.
    running = vm->guestProcesses.count(process) > 0;
    return true;
}

bool CVISDKCppBridge::GetGuestTempFolder(const std::string& vmName, const std::string& vmGuid,
                                         const std::string& user, const std::string& password, std::string& folder) {
    ZX_GUEST_BEGIN("GetGuestTempFolder", CallArgs({vmName, vmGuid, user}));
    folder = IsWindows(*vm) ? "C:\\Windows\\Temp" : "/tmp";
    std::string local;
    std::error_code ec;
    // Creates the folder, so that a CopyFileToGuest into it finds the parent it insists on. For
    // Windows this is c/Windows/Temp below root. A failure to create it is not reported; the path
    // is returned either way.
    if (GuestLocal(root, folder, local)) fs::create_directories(local, ec);
    return true;
}

// Removes the folder with everything in it. A path that names a file, leaves the guest's folder or
// does not exist is reported as not found, and the guest's root itself is refused.
bool CVISDKCppBridge::DeleteDirectoryInGuest(const std::string& vmName, const std::string& vmGuid,
                                             const std::string& user, const std::string& password,
                                             const std::string& folder) {
    ZX_GUEST_BEGIN("DeleteDirectoryInGuest", CallArgs({vmName, vmGuid, user, folder}));
    std::string local;
    std::error_code ec;
    if (!GuestLocal(root, folder, local) || !fs::is_directory(local, ec))
        return Fail("The guest folder [" + folder + "] was not found.");
    // Both paths are normalized and stripped of trailing slashes, because the folder "/" maps to
    // root with a slash at its end. With a root of /w/g1, the text /w/g1/ would differ from /w/g1,
    // and remove_all would then wipe the guest's whole file system.
    std::string a = fs::path(local).lexically_normal().string(), b = fs::path(root).lexically_normal().string();
    while (!a.empty() && a.back() == '/') a.pop_back();
    while (!b.empty() && b.back() == '/') b.pop_back();
    if (a == b)
        return Fail("The guest's root folder cannot be deleted.");
    fs::remove_all(local, ec);
    if (ec) return Fail("Cannot delete the guest folder [" + folder + "]: " + ec.message());
    return true;
}

#undef ZX_GUEST_BEGIN

}  // namespace VISDKCppBridge
