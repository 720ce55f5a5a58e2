/*
 * Keeps an in-memory model of a vSphere server whose datastores are folders on the local disk, so
 * machine, snapshot and file operations leave real files behind. A call enters through BeginCall,
 * which records it, applies planned delays and failures and checks the session; the operation then
 * changes the tables under the recursive m_lock. Datastore paths such as "[ds1] web/web.vmx"
 * become local paths in LocalPath, which the file methods share. Snapshot creation and removal let
 * go of the lock during their file work, so they mark the machine in m_machinesInFileWork, work on
 * a copy, and look the machine up again before writing results back.
 */
#include "platform/vsphere/VSphereWorld.h"

#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/base/ZxEnv.h"
#include "platform/vdisk/VDisk.h"
#include "platform/vsphere/LoopbackUploadServer.h"

namespace fs = std::filesystem;

namespace VSphereSim {

// Splits "[ds1] web/web.vmx" into "ds1" and "web/web.vmx". Spaces after the bracket and trailing
// slashes are dropped, so "[ds1] web/" gives "web" and "[ds1]" alone gives an empty path, meaning
// the datastore's root. An empty name "[]" is refused, and out is written only on success.
bool SplitDatastorePath(const std::string& path, SimDatastorePath& out) {
    if (path.size() < 2 || path[0] != '[') return false;
    size_t close = path.find(']');
    if (close == std::string::npos || close == 1) return false;
    SimDatastorePath parts;
    parts.strDatastore = path.substr(1, close - 1);
    size_t rest = close + 1;
    while (rest < path.size() && path[rest] == ' ') ++rest;
    parts.strPath = path.substr(rest);
    while (!parts.strPath.empty() && parts.strPath.back() == '/') parts.strPath.pop_back();
    out = parts;
    return true;
}

// Formats the ZxEnv clock in UTC, which is what the closing Z states. The text is 20 characters
// for a four-digit year, well within the buffer.
std::string ServerTimestamp() {
    time_t now = ZxEnv::Now();
    struct tm tmv;
    gmtime_r(&now, &tmv);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tmv);
    return buf;
}

namespace {

// The datastore path of a file in the same folder as another file.
std::string Sibling(const std::string& datastorePath, const std::string& name) {
    // Everything up to the last slash is kept: "[ds1] web/web.vmx" with "web.vmsd" gives "[ds1]
    // web/web.vmsd".
    size_t slash = datastorePath.rfind('/');
    if (slash == std::string::npos) {
        // A file in the datastore's root has no slash, so the folder part is the bracket and its
        // space: "[ds1] web.vmx" keeps "[ds1] ". A path without that prefix yields the bare name.
        size_t close = datastorePath.find("] ");
        return close == std::string::npos ? name : datastorePath.substr(0, close + 2) + name;
    }
    return datastorePath.substr(0, slash + 1) + name;
}
}  // namespace

namespace {
// Folders of worlds whose process has ended without removing them (a crash,
// a kill) are named "zxvsim-<pid>-XXXXXX": the next world of this user
// removes them.
void RemoveOrphanedRoots(const std::string& parent) {
    // The error_code forms keep an unreadable parent folder from throwing; the loop then just
    // ends, since this clean-up must not stop a world from being made.
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.compare(0, 7, "zxvsim-") != 0) continue;
        size_t dash = name.find('-', 7);
        // The process id starts at position 7 and the dash after it must be followed by exactly
        // six characters. For "zxvsim-123-AbCdEf" the dash is at 10 and 10 + 7 equals the length
        // 17.
        if (dash == std::string::npos || dash == 7 || dash + 7 != name.size()) continue;
        // The first character that is no digit must be the dash itself, so names with anything
        // else in the id part are left alone.
        if (name.find_first_not_of("0123456789", 7) != dash) continue;
        pid_t pid = static_cast<pid_t>(strtol(name.c_str() + 7, nullptr, 10));
        struct stat st;
        // lstat does not follow links, so a symbolic link with a matching name is not taken for a
        // folder. Folders of another user are skipped as well.
        if (pid <= 0 || lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            continue;
        // Signal 0 sends nothing and only asks whether the process exists. Any failure but ESRCH,
        // such as EPERM, leaves the folder in place because the process may still run; so does an
        // id that has since been given to a new process.
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code removeError;
        fs::remove_all(it->path(), removeError);
    }
}
}  // namespace

// An empty root asks for a temporary folder that belongs to this world and is deleted with it. A
// root passed in is created when needed but stays on disk afterwards, because m_bOwnRoot is set
// only for the temporary one.
World::World(const std::string& root) {
    if (root.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string parent = tmp && *tmp ? tmp : "/tmp";
        RemoveOrphanedRoots(parent);
        std::string pattern = parent + "/zxvsim-" + std::to_string(getpid()) + "-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a
        // null character.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) {
            m_strRoot = buf.data();
            m_bOwnRoot = true;
        } else {
            // Cuts the seven characters "-XXXXXX", leaving the name "zxvsim-<pid>" under the
            // parent folder.
            m_strRoot = pattern.substr(0, pattern.size() - 7);
        }
    } else {
        m_strRoot = root;
        std::error_code ec;
        fs::create_directories(m_strRoot, ec);
    }
}

// The upload server and the proxy's block devices are let go before the folder is deleted, so that
// the files go last.
World::~World() {
    m_uploadServer.reset();
    SetProxyBlockDevices(std::string(), std::string(), std::string());
    RemoveOwnRoot();
}

// Clearing m_bOwnRoot makes a second call, such as the destructor's after an early removal, do
// nothing. m_bRootRemoved makes LocalPath refuse every path from then on; otherwise a late write
// would create the folder again.
void World::RemoveOwnRoot() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!m_bOwnRoot) return;
    m_bOwnRoot = false;
    m_bRootRemoved = true;
    std::error_code ec;
    fs::remove_all(m_strRoot, ec);
}

// Replaces the earlier watcher; an empty function turns notification off.
void World::SetDatastoreWatcher(std::function<void()> watcher) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_datastoreWatcher = std::move(watcher);
}

// The watcher runs with m_lock held. The mutex is recursive, so the watcher may call back into the
// world on the same thread, but other threads wait until it returns.
void World::DatastoresChanged() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_datastoreWatcher) m_datastoreWatcher();
}

// The counter is shared with NewUuid and NewMac, so a number is used once in the whole world and
// not once per prefix: "vm-12" may be followed by "task-13".
std::string World::NewMoref(const std::string& prefix) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return prefix + "-" + std::to_string(m_nNextId++);
}

std::string World::NewUuid() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // The counter appears in both the first and the last group. For n = 26 the result is
    // "4200001a-5a1e-4d00-8000-00000000001a". The mask holds the first group to eight digits; the
    // last group carries the full number and keeps ids distinct once the masked part repeats.
    unsigned long n = m_nNextId++;
    char buf[40];
    snprintf(buf, sizeof(buf), "42%06lx-5a1e-4d00-8000-%012lx", n & 0xffffffUL, n);
    return buf;
}

std::string World::NewMac() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    const unsigned long n = m_nNextId++;
    char buf[24];
    // The fourth byte is masked to 00-3f, the range VMware sets aside for manually assigned
    // addresses under 00:50:56. For n = 70000 (hex 11170) the address is 00:50:56:01:11:70. With
    // 22 bits in use, addresses repeat after 4194304 counter values.
    snprintf(buf, sizeof(buf), "00:50:56:%02lx:%02lx:%02lx", (n >> 16) & 0x3f, (n >> 8) & 0xff, n & 0xff);
    return buf;
}

// Only fills in a record: it neither adds the machine to vms nor writes a file, both of which are
// left to the caller. The two UUIDs and the reference take three separate counter values. Machine
// "web" on "ds1" gets the configuration file "[ds1] web/web.vmx".
SimVM World::NewMachineRecord(const std::string& name, const SimHost& host, const std::string& datastore,
                              const std::string& resourcePool) {
    SimVM vm;
    vm.strName = name;
    vm.strGuid = NewUuid();
    vm.strInstanceUuid = NewUuid();
    vm.strMoref = NewMoref("vm");
    vm.strHost = host.strName;
    vm.strDatacenter = host.strDatacenter;
    vm.strResourcePool = resourcePool;
    vm.strConfigFile = "[" + datastore + "] " + name + "/" + name + ".vmx";
    return vm;
}

// Accepts the display name or the managed object reference; the first match wins. The pointer
// leads into the world's own table and no lock is taken here, so the caller must hold m_lock for
// as long as it uses the result if other threads may change the table.
SimHost* World::FindHost(const std::string& name) {
    for (auto& h : hosts)
        if (h.strName == name || h.strMoref == name) return &h;
    return nullptr;
}

// An empty result means the machine may be created, and only then does h point to a host. The text
// FindVM leaves in error is dropped, since not finding the name is the wanted outcome here.
std::string World::NewVMRefusal(const std::string& vmName, const std::string& host, SimHost*& h) {
    std::string error;
    h = nullptr;
    if (vmName.empty()) return "A virtual machine needs a name.";
    if (FindVM(vmName, "", false, error)) return "The name '" + vmName + "' already exists.";
    h = FindHost(host);
    return h ? std::string() : "Host [" + host + "] was not found.";
}

SimCluster* World::FindCluster(const std::string& name) {
    for (auto& c : clusters)
        if (c.strName == name || c.strMoref == name) return &c;
    return nullptr;
}

SimDatastore* World::FindDatastore(const std::string& name) {
    for (auto& d : datastores)
        if (d.strName == name || d.strMoref == name) return &d;
    return nullptr;
}

SimNetwork* World::FindNetwork(const std::string& name) {
    for (auto& n : networks)
        if (n.strName == name || n.strMoref == name) return &n;
    return nullptr;
}

SimLun* World::FindLun(const std::string& canonicalName) {
    for (auto& l : luns)
        if (l.strCanonicalName == canonicalName) return &l;
    return nullptr;
}

SimVM* World::FindVMByMoref(const std::string& moref) {
    for (auto& vm : vms)
        if (vm.strMoref == moref) return &vm;
    return nullptr;
}

// A GUID decides alone when one is given; the name is then ignored, even if no machine has that
// GUID. GUIDs are compared without regard to case, names exactly. error is set only when nothing
// is found.
SimVM* World::FindVM(const std::string& name, const std::string& guid, bool useInstanceUuid, std::string& error) {
    if (name.empty() && guid.empty()) {
        error = "Neither a name nor a GUID was given for the virtual machine.";
        return nullptr;
    }
    for (auto& vm : vms) {
        if (!guid.empty()) {
            const std::string& id = useInstanceUuid ? vm.strInstanceUuid : vm.strGuid;
            if (strcasecmp(id.c_str(), guid.c_str()) == 0) return &vm;
        } else if (vm.strName == name) {
            return &vm;
        }
    }
    error = "Virtual machine [" + (name.empty() ? guid : name) + "] was not found.";
    return nullptr;
}

SimSnapshot* World::FindSnapshot(SimVM& vm, const std::string& moref) {
    for (auto& s : vm.snapshots)
        if (s.strMoref == moref) return &s;
    return nullptr;
}

// Starts a powered-off or a suspended machine. All checks come before the first change, so a
// refusal leaves the machine as it was. A host name that matches no known host does not block the
// start; only a known host that is not connected does.
bool World::PowerOn(SimVM& vm, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (vm.bTemplate) {
        error = "The operation is not supported on a template.";
        return false;
    }
    if (vm.nPowerState == POWER_ON) {
        error = "The attempted operation cannot be performed in the current state (Powered on).";
        return false;
    }
    SimHost* host = FindHost(vm.strHost);
    if (host && host->nConnectionState != HOST_CONNECTED) {
        error = "The host [" + host->strName + "] is not connected.";
        return false;
    }
    std::vector<std::string> present, missing;
    // A machine whose files are gone must not start; the message names just the first missing
    // file.
    DeviceFiles(vm, present, missing);
    if (!missing.empty()) {
        error = "Virtual machine [" + vm.strName + "] cannot power on: file " + missing.front() + " was not found.";
        return false;
    }
    vm.nPowerState = POWER_ON;
    // The boot is not run by a timer: only the moment it will be over is stored, and GuestRunning
    // compares it with the clock. Powered on at 20000 ms with a delay of 5000, the guest counts as
    // running from 25000 on. A negative delay schedules no boot.
    if (vm.llBootDelayMs >= 0) vm.ullBootAtMs = ZxEnv::MonotonicMs() + static_cast<unsigned long long>(vm.llBootDelayMs);
    Log("Virtual machine [" + vm.strName + "] powered on", vm.strHost);
    return true;
}

// Running tools are proof enough. Otherwise the machine must be on and its stored boot time
// reached; 0 means that no boot was scheduled, and without that test it would count as long past.
bool World::GuestRunning(const SimVM& vm) {
    if (vm.bToolsRunning) return true;
    return vm.nPowerState == POWER_ON && vm.ullBootAtMs != 0 && ZxEnv::MonotonicMs() >= vm.ullBootAtMs;
}

// Also accepts a suspended machine. Clearing the boot time keeps an old value from making the
// guest look booted right after the next start.
bool World::PowerOff(SimVM& vm, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (vm.nPowerState == POWER_OFF) {
        error = "The attempted operation cannot be performed in the current state (Powered off).";
        return false;
    }
    vm.nPowerState = POWER_OFF;
    vm.bToolsRunning = false;
    vm.ullBootAtMs = 0;
    Log("Virtual machine [" + vm.strName + "] powered off", vm.strHost);
    return true;
}

// The boot time may stay, because GuestRunning also asks for the powered-on state and so answers
// false while the machine is suspended.
bool World::Suspend(SimVM& vm, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (vm.nPowerState != POWER_ON) {
        error = "The attempted operation cannot be performed in the current state (Powered off).";
        return false;
    }
    vm.nPowerState = POWER_SUSPENDED;
    vm.bToolsRunning = false;
    Log("Virtual machine [" + vm.strName + "] suspended", vm.strHost);
    return true;
}

// Unlike PowerOff, this needs running tools, as the request goes to the guest. The machine is off
// as soon as the call returns; there is no wait for the guest.
bool World::ShutdownGuest(SimVM& vm, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (vm.nPowerState != POWER_ON) {
        error = "The attempted operation cannot be performed in the current state (Powered off).";
        return false;
    }
    if (!vm.bToolsRunning) {
        error = "Cannot complete operation because VMware Tools is not running in this virtual machine.";
        return false;
    }
    vm.nPowerState = POWER_OFF;
    vm.bToolsRunning = false;
    Log("Guest of virtual machine [" + vm.strName + "] shut down", vm.strHost);
    return true;
}

// "[ds1] web/web.vmx" gives "[ds1] web", without a trailing slash, so callers add their own.
std::string World::VMFolderPath(const SimVM& vm) const {
    size_t slash = vm.strConfigFile.rfind('/');
    return slash == std::string::npos ? vm.strConfigFile : vm.strConfigFile.substr(0, slash);
}

namespace {
// The machine of a reference, or the host's answer for one deleted.
SimVM* LiveMachine(World& world, const std::string& moref, std::string& error) {
    // Methods that let go of the lock call this again after regaining it: a pointer from before
    // may dangle, while the reference still tells whether the machine exists.
    SimVM* vm = world.FindVMByMoref(moref);
    if (!vm) error = "The object '" + moref + "' has already been deleted or has not been completely created";
    return vm;
}
}  // namespace

// Works in three stages: check and fill the record under the lock, make the files without it, then
// take the lock again and attach the result. The machine's snapshot list and current snapshot
// change only in the last stage, so a failure before it leaves them alone.
bool World::CreateSnapshot(const std::string& vmMoref, const std::string& name, const std::string& description,
                           bool memory, bool quiesce, bool backup, std::string& moref, std::string& error) {
    std::unique_lock<std::recursive_mutex> hold(m_lock);
    SimVM* vm = LiveMachine(*this, vmMoref, error);
    if (!vm) return false;
    // Despite its name, RefuseWhileFileWork returns true when the machine is free to go on, and
    // false with error set when it is not.
    if (!RefuseWhileFileWork(*vm, error)) return false;
    if (quiesce && vm->nPowerState == POWER_ON && !vm->bToolsRunning) {
        error = "Cannot create a quiesced snapshot because VMware Tools is not running.";
        return false;
    }
    // A machine that is not running has no memory to save, so the request is dropped rather than
    // refused. In the same way bQuiesced below stays false for such a machine.
    if (memory && vm->nPowerState != POWER_ON) memory = false;
    SimSnapshot snap;
    // The number is taken under the lock and not given back if the file work fails, so a later
    // attempt gets new file names and leaves a gap in the numbering.
    snap.nId = vm->nNextSnapshotId++;
    snap.strMoref = vm->strMoref + "-snapshot-" + std::to_string(snap.nId);
    snap.strName = name;
    snap.strDescription = description;
    // The new snapshot hangs below the current one; this link is what builds the tree after a
    // revert to an older snapshot.
    snap.strParent = vm->strCurrentSnapshot;
    snap.llCreateTime = static_cast<long long>(ZxEnv::Now());
    snap.bQuiesced = quiesce && vm->nPowerState == POWER_ON;
    snap.bMemory = memory;
    snap.bBackup = backup;
    snap.nPowerState = vm->nPowerState;
    // Tells RevertToSnapshot that the network cards, CPU count and memory size below were saved
    // and may be put back.
    snap.bConfigFrozen = true;
    snap.vecNics = vm->nics;
    snap.nNumCPU = vm->nNumCPU;
    snap.llMemoryMB = vm->llMemoryMB;
    const std::string vmsn = Sibling(vm->strConfigFile, vm->strName + "-Snapshot" + std::to_string(snap.nId) + ".vmsn");
    // The file work reads a copy: the machine may move in the world's
    // tables while the lock is let go.
    const SimVM before = *vm;
    // The mark must be set before the lock is let go, so that other snapshot work on this machine
    // is refused in between.
    m_machinesInFileWork.insert(vmMoref);
    // The mutex is recursive, so this frees it for other threads only if the caller does not hold
    // it as well.
    hold.unlock();

    if (m_snapshotFileWorkHook) m_snapshotFileWorkHook(before.strName);
    std::vector<std::string> made;
    // The state file keeps the configuration as it is now.
    std::string config;
    // When the configuration file cannot be read, a minimal one with name, UUID and disks is built
    // from the record, so the state file still has something to keep.
    if (!ReadDatastoreFile(before.strConfigFile, config, error))
        config = "displayName = \"" + before.strName + "\"\nuuid.bios = \"" + ConfigUuid(before.strGuid) + "\"\n" +
                 ConfigDiskLines(before);
    // Gives "web.vmx" for "[ds1] web/web.vmx". Without a slash, npos + 1 wraps to 0 and the whole
    // string is used.
    const std::string configName = before.strConfigFile.substr(before.strConfigFile.rfind('/') + 1);
    bool ok = WriteDatastoreFile(vmsn, StateFileBytes(config, configName), error);
    bool stopped = ok && !SnapshotStep("state", error);
    // The state file was written first, so it has to be removed when the disks' delta layers
    // cannot be made.
    if (ok && !stopped && !MakeSnapshotDeltas(before, snap.nId, made, error)) {
        std::string ignored;
        DeleteDatastoreFile(vmsn, ignored);
        ok = false;
    }
    stopped = stopped || (ok && !SnapshotStep("deltas", error));

    hold.lock();
    // Done before any of the returns below; a mark left behind would block later snapshot work on
    // this machine.
    m_machinesInFileWork.erase(vmMoref);
    // A stop stands for the process dying here: nothing more is written.
    if (stopped) return false;
    vm = ok ? LiveMachine(*this, vmMoref, error) : nullptr;
    if (ok && !vm) {
        // Gone meanwhile: what was made for it goes too.
        std::string local, ignored;
        // Entries may be empty, and those are skipped. The copies of paths in made are enough to
        // clean up, since the machine's record no longer exists.
        for (const auto& m : made)
            if (!m.empty() && LocalPath(m, local, ignored)) ZxVDisk::DeleteDisk(local);
        DeleteDatastoreFile(vmsn, ignored);
        ok = false;
    }
    if (!ok) return false;
    // The state file must be the first entry: the removal methods delete vecFiles.front() as the
    // state file.
    snap.vecFiles.push_back(vmsn);
    // Comes before the snapshot is added to the list, because push_back copies it and later
    // changes to snap would not reach the stored one.
    AdoptSnapshotDeltas(*vm, snap, made);
    moref = snap.strMoref;
    vm->strCurrentSnapshot = snap.strMoref;
    vm->snapshots.push_back(snap);
    // The index names the new files only now that they all exist.
    WriteSnapshotIndex(*vm);
    Log("Snapshot [" + name + "] of virtual machine [" + vm->strName + "] created", vm->strHost);
    KeepChanges();
    return true;
}

// The snapshot is checked here first so that an unknown one is reported before the machine is
// marked as busy.
bool World::RemoveSnapshot(const std::string& vmMoref, const std::string& moref, std::string& error) {
    std::unique_lock<std::recursive_mutex> hold(m_lock);
    SimVM* vm = LiveMachine(*this, vmMoref, error);
    if (!vm) return false;
    if (!FindSnapshot(*vm, moref)) {
        error = "The snapshot [" + moref + "] of virtual machine [" + vm->strName + "] was not found.";
        return false;
    }
    return RemoveSnapshotsHeld(hold, vmMoref, {moref}, error);
}

// select runs under the lock and should only look. The references are gathered first, because each
// removal erases from the list being walked. When nothing is selected the call succeeds without
// any work.
bool World::RemoveSnapshots(const std::string& vmMoref, const std::function<bool(const SimSnapshot&)>& select,
                            std::string& error) {
    std::unique_lock<std::recursive_mutex> hold(m_lock);
    SimVM* vm = LiveMachine(*this, vmMoref, error);
    if (!vm) return false;
    std::vector<std::string> chosen;
    for (const auto& s : vm->snapshots)
        if (select(s)) chosen.push_back(s.strMoref);
    if (chosen.empty()) return true;
    return RemoveSnapshotsHeld(hold, vmMoref, chosen, error);
}

// Expects the caller's lock to be held and returns with it held, though RemoveOneSnapshot lets go
// of it in between; that is why the lock itself is passed. Work ends at the first failure, and
// snapshots already removed stay removed.
bool World::RemoveSnapshotsHeld(std::unique_lock<std::recursive_mutex>& hold, const std::string& vmMoref,
                                const std::vector<std::string>& morefs, std::string& error) {
    SimVM* vm = LiveMachine(*this, vmMoref, error);
    if (!vm || !RefuseWhileFileWork(*vm, error)) return false;
    // One hold of the machine for every removal: no other task slips in
    // between them.
    m_machinesInFileWork.insert(vmMoref);
    bool ok = true;
    for (const auto& moref : morefs) {
        ok = RemoveOneSnapshot(hold, vmMoref, moref, error);
        if (!ok) break;
    }
    m_machinesInFileWork.erase(vmMoref);
    KeepChanges();
    return ok;
}

// Lets a hook end the work at a named point, such as "state", "deltas" or "index". Without a hook,
// or when it returns true, the work goes on.
bool World::SnapshotStep(const std::string& step, std::string& error) {
    if (!m_snapshotStepHook || m_snapshotStepHook(step)) return true;
    error = "The snapshot work stopped at " + step + ".";
    return false;
}

// Takes the snapshot out of the tree and the index under the lock, merges disk layers without it
// on a copy of the machine, then copies the outcome back. The caller must have marked the machine
// as busy.
bool World::RemoveOneSnapshot(std::unique_lock<std::recursive_mutex>& hold, const std::string& vmMoref,
                              const std::string& moref, std::string& error) {
    SimVM* vm = LiveMachine(*this, vmMoref, error);
    if (!vm) return false;
    auto it = std::find_if(vm->snapshots.begin(), vm->snapshots.end(),
                           [&](const SimSnapshot& s) { return s.strMoref == moref; });
    if (it == vm->snapshots.end()) {
        error = "The snapshot [" + moref + "] of virtual machine [" + vm->strName + "] was not found.";
        return false;
    }
    // A copy is needed because erase invalidates the iterator, while the name, files and parent
    // are still used further down.
    const SimSnapshot removed = *it;
    vm->snapshots.erase(it);
    // Children move up to the removed snapshot's parent. In the chain 1, 2, 3, removing 2 makes 1
    // the parent of 3; if 2 was also the current snapshot, 1 becomes current.
    for (auto& s : vm->snapshots)
        if (s.strParent == removed.strMoref) s.strParent = removed.strParent;
    if (vm->strCurrentSnapshot == removed.strMoref) vm->strCurrentSnapshot = removed.strParent;
    // The snapshot is gone from the index before its files go.
    WriteSnapshotIndex(*vm);
    // Taken after the snapshot left the list, so the merges see only the snapshots that still need
    // their layers.
    SimVM work = *vm;
    hold.unlock();

    // The state file goes; the layer the snapshot froze takes in its delta
    // when no other snapshot needs it. Each merge points the index at the
    // layer that took a frozen one in before that one goes.
    if (m_snapshotFileWorkHook) m_snapshotFileWorkHook(work.strName);
    std::string ignored;
    bool stopped = !SnapshotStep("index", error);
    bool ok = !stopped;
    // A state file that cannot be deleted does not fail the removal; the index no longer names the
    // snapshot.
    if (ok && !removed.vecFiles.empty()) DeleteDatastoreFile(removed.vecFiles.front(), ignored);
    for (size_t i = 0; ok && i < work.disks.size(); ++i)
        if (work.disks[i].TakesSnapshots()) ok = MergeUnneededLayers(work, i, error, stopped);

    hold.lock();
    // A stop stands for the process dying here: nothing more is written.
    if (stopped) return false;
    vm = LiveMachine(*this, vmMoref, error);
    if (!vm) return false;
    // The merges' outcome: which layers are left, and what the snapshots froze.
    for (size_t i = 0; i < vm->disks.size() && i < work.disks.size(); ++i) {
        vm->disks[i].deltaParents = work.disks[i].deltaParents;
        vm->disks[i].vecDeltas = work.disks[i].vecDeltas;
    }
    // The whole list is replaced, so a snapshot added to the live machine meanwhile would be lost.
    // The busy mark, which makes CreateSnapshot refuse, is what this relies on.
    vm->snapshots = work.snapshots;
    // After a failed merge the snapshot is still gone from the list, but layers it no longer needs
    // may remain; the flag records that they have yet to be merged.
    if (!ok) vm->bConsolidationNeeded = true;
    WriteSnapshotIndex(*vm);
    if (!ok) return false;
    Log("Snapshot [" + removed.strName + "] of virtual machine [" + vm->strName + "] removed", vm->strHost);
    return true;
}

// Keeps the lock during all of its file work, unlike the selective removal, so the reference to
// the machine stays usable throughout. Failures are not returned: a failed merge shows only in
// bConsolidationNeeded.
void World::RemoveAllSnapshots(SimVM& vm) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::string ignored;
    // The file names have to be gathered before the list is cleared, as they are stored nowhere
    // else.
    std::vector<std::string> stateFiles;
    for (const auto& s : vm.snapshots)
        if (!s.vecFiles.empty()) stateFiles.push_back(s.vecFiles.front());
    vm.snapshots.clear();
    vm.strCurrentSnapshot.clear();
    // The index lets go of the snapshots before any of their files goes.
    WriteSnapshotIndex(vm);
    for (const auto& f : stateFiles) DeleteDatastoreFile(f, ignored);
    // Every layer merges into the base disk: the machine keeps today's content.
    vm.bConsolidationNeeded = !ConsolidateDisks(vm, ignored);
    WriteSnapshotIndex(vm);
    Log("All snapshots of virtual machine [" + vm.strName + "] removed", vm.strHost);
}

bool World::RevertToSnapshot(SimVM& vm, const std::string& moref, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!RefuseWhileFileWork(vm, error)) return false;
    SimSnapshot* snap = FindSnapshot(vm, moref);
    if (!snap) {
        error = "The snapshot [" + moref + "] of virtual machine [" + vm.strName + "] was not found.";
        return false;
    }
    // The disks go first: if they cannot be reverted, the power state, hardware and current
    // snapshot below stay as they were.
    if (!RevertDiskLayers(vm, *snap, error)) return false;
    vm.strCurrentSnapshot = snap->strMoref;
    // Only a snapshot with memory can resume a running machine; any other leaves it off, whatever
    // its state was when the snapshot was taken.
    vm.nPowerState = snap->bMemory ? snap->nPowerState : POWER_OFF;
    if (vm.nPowerState == POWER_OFF) {
        vm.bToolsRunning = false;
        vm.ullBootAtMs = 0;
    }
    if (snap->bConfigFrozen) {
        vm.nics = snap->vecNics;
        vm.nNumCPU = snap->nNumCPU;
        vm.llMemoryMB = snap->llMemoryMB;
    }
    WriteSnapshotIndex(vm);
    Log("Virtual machine [" + vm.strName + "] reverted to snapshot [" + snap->strName + "]", vm.strHost);
    return true;
}

// Rewrites the whole file from the record, so it has to be called after each change to the list or
// the current snapshot. With no snapshots left, only the encoding line remains. A failed write is
// ignored.
void World::WriteSnapshotIndex(SimVM& vm) {
    // The snapshot description file lists the tree as the server keeps it.
    std::ostringstream out;
    out << ".encoding = \"UTF-8\"\n";
    if (!vm.snapshots.empty()) {
        // nNextSnapshotId is the next free number, so with 4 stored there the last one used is 3.
        out << "snapshot.lastUID = \"" << (vm.nNextSnapshotId - 1) << "\"\n";
        out << "snapshot.numSnapshots = \"" << vm.snapshots.size() << "\"\n";
        const SimSnapshot* current = FindSnapshot(vm, vm.strCurrentSnapshot);
        if (current) out << "snapshot.current = \"" << current->nId << "\"\n";
        for (size_t i = 0; i < vm.snapshots.size(); ++i) {
            const SimSnapshot& s = vm.snapshots[i];
            out << "snapshot" << i << ".uid = \"" << s.nId << "\"\n";
            out << "snapshot" << i << ".displayName = \"" << s.strName << "\"\n";
            // A snapshot at the top of the tree has no parent and gets no parent line.
            const SimSnapshot* parent = FindSnapshot(vm, s.strParent);
            if (parent) out << "snapshot" << i << ".parent = \"" << parent->nId << "\"\n";
            // The disks as the snapshot froze them; files of the machine's
            // folder by name alone, others by volume path.
            const std::string folder = VMFolderPath(vm) + "/";
            out << "snapshot" << i << ".numDisks = \"" << s.vecDiskFiles.size() << "\"\n";
            // The machine may have gained or lost disks since the snapshot, so both sizes bound
            // the loop. The bus and unit are those of the machine's present disk at the same
            // position.
            for (size_t d = 0; d < s.vecDiskFiles.size() && d < vm.disks.size(); ++d) {
                const std::string name = ConfigFileReference(folder, s.vecDiskFiles[d]);
                out << "snapshot" << i << ".disk" << d << ".fileName = \"" << name << "\"\n";
                out << "snapshot" << i << ".disk" << d << ".node = \"scsi" << vm.disks[d].nBus << ":"
                    << vm.disks[d].nUnit << "\"\n";
            }
        }
    }
    std::string name = vm.strName + ".vmsd";
    std::string ignored;
    WriteDatastoreFile(Sibling(vm.strConfigFile, name), out.str(), ignored);
}

// Keys are compared without regard to case. A missing key gives an empty string, which matches
// SetExtraConfig, where an empty value removes the entry.
std::string World::GetExtraConfig(const SimVM& vm, const std::string& key) const {
    for (const auto& kv : vm.extraConfig)
        if (strcasecmp(kv.first.c_str(), key.c_str()) == 0) return kv.second;
    return std::string();
}

void World::SetExtraConfig(SimVM& vm, const std::string& key, const std::string& value) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // An existing key keeps its first spelling and its place in the list; only the value changes.
    auto it = std::find_if(vm.extraConfig.begin(), vm.extraConfig.end(),
                           [&](const std::pair<std::string, std::string>& kv) {
                               return strcasecmp(kv.first.c_str(), key.c_str()) == 0;
                           });
    if (value.empty()) {
        if (it != vm.extraConfig.end()) vm.extraConfig.erase(it);
    } else if (it != vm.extraConfig.end()) {
        it->second = value;
    } else {
        vm.extraConfig.emplace_back(key, value);
    }
}

bool World::AddHostNetwork(const std::string& hostName, const std::string& network, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    SimHost* host = FindHost(hostName);
    if (!host) {
        error = "Host [" + hostName + "] was not found.";
        return false;
    }
    if (network.empty()) {
        error = "A network needs a name.";
        return false;
    }
    if (std::find(host->networks.begin(), host->networks.end(), network) != host->networks.end()) {
        error = "The specified key, name, or identifier '" + network + "' already exists.";
        return false;
    }
    // Two lists are kept: each host's port group names, and one world-wide record per network
    // name. A second host adding the same name shares the record made for the first.
    host->networks.push_back(network);
    if (!FindNetwork(network)) {
        SimNetwork n;
        n.strName = network;
        n.strMoref = NewMoref("network");
        n.strDatacenter = host->strDatacenter;
        networks.push_back(n);
    }
    Log("Port group [" + network + "] added", host->strName);
    return true;
}

bool World::RemoveHostNetwork(const std::string& hostName, const std::string& network, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    SimHost* host = FindHost(hostName);
    if (!host) {
        error = "Host [" + hostName + "] was not found.";
        return false;
    }
    auto it = std::find(host->networks.begin(), host->networks.end(), network);
    if (it == host->networks.end()) {
        error = "The object or item referred to could not be found: port group [" + network + "].";
        return false;
    }
    for (const auto& vm : vms) {
        // Compares with the name of the host that was found, because hostName may have been its
        // reference.
        if (vm.strHost != host->strName) continue;
        for (const auto& nic : vm.nics) {
            if (nic.strNetwork == network) {
                error = "The resource '" + network + "' is in use by virtual machine [" + vm.strName + "].";
                return false;
            }
        }
    }
    host->networks.erase(it);
    // The world-wide record goes only when no host offers the network any longer.
    bool used = false;
    for (const auto& h : hosts)
        used = used || std::find(h.networks.begin(), h.networks.end(), network) != h.networks.end();
    if (!used)
        networks.erase(std::remove_if(networks.begin(), networks.end(),
                                      [&](const SimNetwork& n) { return n.strName == network; }),
                       networks.end());
    Log("Port group [" + network + "] removed", host->strName);
    return true;
}

// Every file method goes through here, so an unknown or inaccessible datastore, or a path outside
// its rules, is refused in one place. Whether the file exists is not checked.
bool World::LocalPath(const std::string& datastorePath, std::string& local, std::string& error) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    SimDatastorePath parts;
    if (!SplitDatastorePath(datastorePath, parts)) {
        error = "Invalid datastore path '" + datastorePath + "'.";
        return false;
    }
    const SimDatastore* ds = nullptr;
    for (const auto& d : datastores)
        if (d.strName == parts.strDatastore) ds = &d;
    if (!ds) {
        error = "Invalid datastore path '" + datastorePath + "': datastore [" + parts.strDatastore +
                "] was not found.";
        return false;
    }
    if (!ds->bAccessible || m_bRootRemoved) {
        error = "Datastore [" + ds->strName + "] is not accessible.";
        return false;
    }
    // A path must stay inside the datastore's folder.
    fs::path rel(parts.strPath);
    if (rel.is_absolute()) {
        error = "Invalid datastore path '" + datastorePath + "'.";
        return false;
    }
    // Checks whole path components: "a/../b" is refused, while a file called "a..b" is accepted.
    for (const auto& part : rel) {
        if (part == "..") {
            error = "Invalid datastore path '" + datastorePath + "'.";
            return false;
        }
    }
    // An empty path stands for the datastore's own folder, which listing its root relies on.
    local = parts.strPath.empty() ? ds->strFolder : ds->strFolder + "/" + parts.strPath;
    return true;
}

bool World::WriteDatastoreFile(const std::string& datastorePath, const std::string& content, std::string& error) {
    std::string local;
    if (!LocalPath(datastorePath, local, error)) return false;
    std::error_code ec;
    // Missing parent folders are made on the way. The result is not checked, because opening the
    // file fails if the folder is not there.
    fs::create_directories(fs::path(local).parent_path(), ec);
    std::ofstream out(local, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = "Cannot write file '" + datastorePath + "'.";
        return false;
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        error = "Cannot write file '" + datastorePath + "'.";
        return false;
    }
    return true;
}

bool World::ReadDatastoreFile(const std::string& datastorePath, std::string& content, std::string& error) const {
    std::string local;
    if (!LocalPath(datastorePath, local, error)) return false;
    std::ifstream in(local, std::ios::binary);
    // On Linux, opening a folder for reading can succeed, so folders are ruled out separately.
    // content is changed only on success.
    if (!in || fs::is_directory(local)) {
        error = "File " + datastorePath + " was not found";
        return false;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    content = buf.str();
    return true;
}

// A path that LocalPath refuses counts as not existing; the reason is dropped.
bool World::DatastoreFileExists(const std::string& datastorePath) const {
    std::string local, error;
    if (!LocalPath(datastorePath, local, error)) return false;
    std::error_code ec;
    return fs::exists(local, ec);
}

bool World::DeleteDatastoreFile(const std::string& datastorePath, std::string& error) {
    std::string local;
    if (!LocalPath(datastorePath, local, error)) return false;
    std::error_code ec;
    // remove returns false both for a missing file and for a failed deletion, so both give the
    // same text. It also removes a folder, but only an empty one.
    if (!fs::remove(local, ec)) {
        error = "File " + datastorePath + " was not found";
        return false;
    }
    return true;
}

bool World::ListDatastoreFolder(const std::string& datastorePath, std::vector<std::string>& names,
                                std::string& error) const {
    std::string local;
    if (!LocalPath(datastorePath, local, error)) return false;
    std::error_code ec;
    if (!fs::is_directory(local, ec)) {
        error = "File " + datastorePath + " was not found";
        return false;
    }
    std::vector<std::string> found;
    for (fs::directory_iterator it(local, ec), end; !ec && it != end; it.increment(ec))
        found.push_back(it->path().filename().string() + (it->is_directory() ? "/" : ""));
    // The file system returns entries in no fixed order; sorting makes the answer repeatable.
    // Folders carry a trailing "/" so that callers can tell them from files.
    std::sort(found.begin(), found.end());
    names = found;
    return true;
}

long long World::UsedBytes(const SimDatastore& ds) const {
    long long used = 0;
    std::error_code ec;
    if (!fs::is_directory(ds.strFolder, ec)) return 0;
    for (fs::recursive_directory_iterator it(ds.strFolder, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code is used so that one entry that cannot be examined is skipped
        // without ending the walk.
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) used += StoredBytes(it->path().string());
    }
    return used;
}

long long World::FreeSpace(const SimDatastore& ds) const {
    // The sum comes from the files on disk at each call, so it follows every write but walks the
    // whole folder. With a capacity of 100, 30 used outside and 80 in files, the result is -10 and
    // is reported as 0.
    long long free = ds.llCapacity - ds.llUsedOutside - UsedBytes(ds);
    return free < 0 ? 0 : free;
}

std::string World::StartTask(const std::string& name, const std::string& target) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    SimTask task;
    task.strId = NewMoref("task");
    task.strName = name;
    task.strTarget = target;
    task.llStart = static_cast<long long>(ZxEnv::Now());
    tasks.push_back(task);
    return task.strId;
}

// Progress becomes 100 for failed tasks too; strState tells the outcome. An unknown id changes no
// task. Clearing change drops what it held once the task is over.
void World::FinishTask(const std::string& id, bool success, const std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    for (auto& t : tasks) {
        if (t.strId != id) continue;
        t.strState = success ? "success" : "error";
        t.nProgress = 100;
        t.strError = error;
        t.llEnd = static_cast<long long>(ZxEnv::Now());
        t.change = nullptr;
    }
    TrimEndedTasks();
}

namespace {
// Keeps a log at its bound; a tenth goes at once so that trimming is rare.
void AppendBounded(std::vector<std::string>& log, const std::string& line, size_t limit) {
    if (log.size() >= limit) {
        // With a limit of 1000 and 1000 lines, 101 go and the new line makes 900, so the next 100
        // lines need no trimming. The limit must be at least 1, or more lines would be dropped
        // than exist.
        size_t drop = log.size() - limit + limit / 10 + 1;
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    log.push_back(line);
}
}  // namespace

// The same stamped line goes to the server's log and, when the host is known by name or reference,
// to that host's log.
void World::Log(const std::string& text, const std::string& host) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::string line = ServerTimestamp() + " " + text;
    AppendBounded(serverLog, line, kMaxLogLines);
    if (!host.empty()) {
        SimHost* h = FindHost(host);
        if (h) AppendBounded(h->logLines, line, kMaxLogLines);
    }
}

// The three tables share the session as their key and must be cleared together. Calls that need a
// session then fail in BeginCall with the lost-session text.
void World::DropSessions() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_sessions.clear();
    m_sessionUsers.clear();
    m_sessionCookies.clear();
}

// Login refuses while this is false; sessions that are already open stay in their tables.
void World::SetReachable(bool reachable) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_bReachable = reachable;
}

bool World::Login(const std::string& user, const std::string& password, std::string& session, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!m_bReachable) {
        error = "Cannot connect to host [" + server.strName + "]: Connection refused";
        return false;
    }
    for (const auto& a : accounts) {
        if (a.strUser == user && a.strPassword == password) {
            // Each login gets a session of its own, even for the same user, and the cookie carries
            // a different id from the session key.
            session = NewUuid();
            m_sessions.insert(session);
            m_sessionUsers[session] = user;
            m_sessionCookies[session] = "vmware_soap_session=\"" + NewUuid() + "\"";
            Log("User [" + user + "] logged in");
            return true;
        }
    }
    // The password is never part of the text.
    error = "Cannot complete login due to an incorrect user name or password.";
    return false;
}

// The entry is logged before it is erased, since the user's name is read from it. An unknown
// session is ignored.
void World::Logout(const std::string& session) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto it = m_sessionUsers.find(session);
    if (it != m_sessionUsers.end()) Log("User [" + it->second + "] logged out");
    m_sessions.erase(session);
    m_sessionUsers.erase(session);
    m_sessionCookies.erase(session);
}

bool World::IsSessionAlive(const std::string& session) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return !session.empty() && m_sessions.count(session) != 0;
}

std::string World::SessionCookie(const std::string& session) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto it = m_sessionCookies.find(session);
    return it == m_sessionCookies.end() ? std::string() : it->second;
}

size_t World::OpenSessions() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_sessions.size();
}

// The first account with the user's name decides, and "*" among its privileges grants everything.
// An unknown user has none.
bool World::HasPrivilege(const std::string& user, const std::string& privilege) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    for (const auto& a : accounts)
        if (a.strUser == user) return a.privileges.count("*") || a.privileges.count(privilege);
    return false;
}

// The order matters: a call is recorded and may be delayed or made to fail before its session is
// checked, so calls with a lost session are counted too.
bool World::BeginCall(const std::string& method, const std::string& args, const std::string& session,
                      bool needsSession, std::string& error) {
    if (!m_control.Begin(method, args, error)) return false;
    // Every call sees the tasks as they stand on the clock.
    UpdateTasks();
    if (needsSession && !IsSessionAlive(session)) {
        error = LostSessionText();
        return false;
    }
    return true;
}

// Replaces an earlier failure planned for the method. A positive times is the number of calls that
// fail; zero or less makes it last until ClearFailures.
void CallControl::FailCall(const std::string& method, const std::string& text, int times) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_failures[method] = Failure{text, times};
}

// Rules add up instead of replacing each other, and Begin uses the first that matches. An empty
// argText matches any arguments.
void CallControl::FailCallWithArg(const std::string& method, const std::string& argText, const std::string& text,
                                  int times) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_argFailures.push_back(ArgFailure{method, argText, Failure{text, times}});
}

void CallControl::DelayCall(const std::string& method, unsigned long ms) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_delays[method] = ms;
}

// Delays are cleared as well, but the recorded calls and counts stay; ClearCalls is for those.
void CallControl::ClearFailures() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_failures.clear();
    m_argFailures.clear();
    m_delays.clear();
}

void CallControl::ClearCalls() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_calls.clear();
    m_callCounts.clear();
}

bool CallControl::Begin(const std::string& method, const std::string& args, std::string& error) {
    unsigned long delay = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Only the newest kMaxCalls calls are kept, while the counts go on rising, so CallCount
        // can exceed the number of calls that Calls returns.
        if (m_calls.size() >= kMaxCalls) m_calls.pop_front();
        m_calls.push_back(SimCall{method, args});
        ++m_callCounts[method];
        auto d = m_delays.find(method);
        if (d != m_delays.end()) delay = d->second;
    }
    // The sleep happens without the lock, so other calls are not held up and a failure planned
    // during the delay still takes effect.
    if (delay) WQSLEEP(delay);
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto a = m_argFailures.begin(); a != m_argFailures.end(); ++a) {
        if (a->method != method || args.find(a->argText) == std::string::npos) continue;
        error = a->failure.text;
        // With times at 2, the first call leaves 1, the second reaches 0 and erases the rule, and
        // the third passes. The text is copied beforehand and the loop is left at once, because
        // erasing invalidates the iterator.
        if (a->failure.times > 0 && --a->failure.times == 0) m_argFailures.erase(a);
        return false;
    }
    // Looked at only when no argument rule matched, so the narrower rule wins and this one's count
    // is not used up.
    auto f = m_failures.find(method);
    if (f == m_failures.end()) return true;
    error = f->second.text;
    if (f->second.times > 0 && --f->second.times == 0) m_failures.erase(f);
    return false;
}

std::vector<SimCall> CallControl::Calls() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return std::vector<SimCall>(m_calls.begin(), m_calls.end());
}

int CallControl::CallCount(const std::string& method) const {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_callCounts.find(method);
    return it == m_callCounts.end() ? 0 : it->second;
}

// One instance for the whole process, made at first use and separate from the control each world
// has of its own.
CallControl& ProcessControl() {
    static CallControl control;
    return control;
}

}  // namespace VSphereSim
