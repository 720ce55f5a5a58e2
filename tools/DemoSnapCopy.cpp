// The demo agent's array snapshot backup and backup copy: a machine on a
// storage array's datastore is backed up by an array snapshot, its guest
// writes on, and a backup copy reads the machine's disks from the snapshot,
// mounted on the machine's host, where the library registers the machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "DemoAgent.h"
#include "DemoSupport.h"

namespace Demo {
namespace {
// Job ids of the steps: the read of the disks before the snapshot, the
// array snapshot backup, its backup copy and the read of the live disks.
const UINT64 kReadBeforeJob = 100, kSnapJob = 101, kCopyJob = 102, kReadLiveJob = 103;
// The backup system's client of this agent and the application it backs up.
const unsigned int kClientId = 2, kAppId = 9;
// The guest's round of writes after the snapshot (the backups took 1 and 2).
const unsigned int kWriteRound = 3;

// The machine the world file puts on a storage array's datastores alone,
// with the array's preferred snapshot engine.
struct ArrayMachine {
    std::string name;
    int engine = 0;
};

bool FindArrayMachine(const std::string& worldFile, ArrayMachine& found) {
    std::ifstream in(worldFile);
    try {
        const nlohmann::json world = nlohmann::json::parse(in);
        for (const auto& array : world.value("storageArrays", nlohmann::json::array())) {
            const std::vector<std::string> served =
                array.value("datastores", std::vector<std::string>());
            const std::vector<int> engines = array.value("engines", std::vector<int>());
            if (served.empty() || engines.empty()) continue;
            auto onArray = [&](const std::string& ds) {
                return std::find(served.begin(), served.end(), ds) != served.end();
            };
            for (const auto& dc : world.at("datacenters"))
                for (const auto& vm : dc.value("vms", nlohmann::json::array())) {
                    const std::string home = vm.at("datastore").get<std::string>();
                    bool alone = onArray(home) && vm.value("power", std::string("off")) == "on" &&
                                 !vm.value("guestAccounts", nlohmann::json::object()).empty();
                    for (const auto& disk : vm.value("disks", nlohmann::json::array()))
                        alone = alone && onArray(disk.value("datastore", home));
                    if (!alone) continue;
                    found.name = vm.at("name").get<std::string>();
                    found.engine = engines.front();
                    return true;
                }
        }
    } catch (const std::exception&) {
    }
    return false;
}

void PrintFailure(IVMInfo* vc, const std::string& what) {
    printf("  %s failed (error %u): %s\n", what.c_str(), static_cast<unsigned int>(vc->GetLastVMError()),
           vc->GetLastVMErrorDetails().c_str());
}

// The machine's GUID and host, from the hosts' machine lists.
bool LocateVM(IVMInfo* vc, const std::string& name, std::string& guid, std::string& host) {
    std::vector<VMInfoStructs::SHostInfo> hosts;
    vc->GetHostInfoList(hosts, VM_PROP_HOST_VM_LIST, 0, nullptr, VMInfoStructs::EFilterType(0));
    for (const auto& h : hosts)
        for (const auto& vm : h.vecVMs)
            if (vm.strVMName == name) {
                guid = vm.strVMGuid;
                host = h.strHostName;
                return true;
            }
    return false;
}

// The datastores the host mounts and the machines registered on it, asked
// of the server now (the object's inventory lists are kept from their first
// call); false after printing why.
bool HostView(IVMInfo* vc, const std::string& host, std::set<std::string>& datastores, std::set<std::string>& vms) {
    std::vector<VMInfoStructs::SDatastoreInfo> list;
    VMInfoStructs::SHostInfo info;
    if (!vc->GetDSInfoListForHost(host, list, 0, 0) || !vc->GetHostInfoForHost(host, VM_PROP_HOST_VM_LIST, 0, info)) {
        PrintFailure(vc, "looking at " + host);
        return false;
    }
    datastores.clear();
    vms.clear();
    for (const auto& d : list) datastores.insert(d.strName);
    for (const auto& vm : info.vecVMs) vms.insert(vm.strVMName);
    return true;
}

// The host's LUNs by canonical name; false after printing why.
bool HostLuns(IVMInfo* vc, const std::string& host, std::set<std::string>& names) {
    std::vector<VMInfoStructs::SSCSILunInfo> luns;
    if (!vc->GetDeviceList(host, "", luns)) {
        PrintFailure(vc, "listing the LUNs of " + host);
        return false;
    }
    names.clear();
    for (const auto& lun : luns) names.insert(lun.strCanonicalName);
    return true;
}

std::string Joined(const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? "(none)" : out;
}

// "[ds] folder/file" -> "folder/file": a disk's place inside its datastore,
// the same on the source and on a copy of the datastore.
std::string InDatastore(const std::string& path) {
    const size_t end = path.find("] ");
    return end == std::string::npos ? path : path.substr(end + 2);
}

const BackedUpDisk* ImageOf(const std::vector<BackedUpDisk>& disks, const std::string& file) {
    for (const auto& d : disks)
        if (InDatastore(d.disk.strFileName) == InDatastore(file)) return &d;
    return nullptr;
}

// The machine's disks (those of its files that are disks) in a mount report.
std::vector<std::string> MountedDisks(IVMInfo* vc, MountCtx& ctx) {
    std::vector<VMInfoStructs::SMountInfoFull> report;
    std::vector<std::string> disks;
    if (!vc->GetFullMountInfo(ctx, report)) return disks;
    for (const auto& record : report)
        if (record.nFileBacked == 1)
            for (const auto& d : record.vecDisks) disks.push_back(d.strFileName);
    return disks;
}

// The live machine's disks, mounted as for a backup, must differ from the
// images where the guest wrote after the snapshot.
bool LiveDisksDiffer(IVMInfo* vc, const std::string& vmName, const std::string& vmGuid,
                     const std::vector<BackedUpDisk>& images, const std::string& workFolder, UINT64& differing) {
    MountCtx live = BackupMountCtx(vmName, vmGuid, workFolder + "/live", kReadLiveJob);
    if (!vc->MountVM(live)) {
        PrintFailure(vc, "mounting " + vmName + " as it is now");
        return false;
    }
    const std::vector<std::string> disks = MountedDisks(vc, live);
    bool ok = !disks.empty();
    if (!ok) PrintFailure(vc, "the mount report of " + vmName);
    std::vector<unsigned char> now(kGuestWriteBytes), then(kGuestWriteBytes);
    for (size_t i = 0; ok && i < disks.size(); ++i) {
        const BackedUpDisk* image = ImageOf(images, disks[i]);
        ScopedFd fd(image ? open(image->image.c_str(), O_RDONLY | O_CLOEXEC) : -1);
        VmdkHandle handle{};
        if (fd.get() < 0 || !vc->OpenVmdk(vmName, vmGuid, disks[i], handle)) {
            printf("  cannot open %s and its image to compare them\n", disks[i].c_str());
            ok = false;
            break;
        }
        // The guest's i-th disk is the machine's i-th.
        const UINT64 at = GuestWriteStart(kWriteRound, i);
        if (!vc->ReadVmdk(handle, at / kBytesPerSector, static_cast<unsigned int>(kGuestWriteBytes / kBytesPerSector),
                          now.data())) {
            PrintFailure(vc, "reading " + disks[i]);
            ok = false;
        } else if (pread(fd.get(), then.data(), then.size(), static_cast<off_t>(at)) !=
                   static_cast<ssize_t>(then.size())) {
            printf("  read of %s failed: %s\n", image->image.c_str(), strerror(errno));
            ok = false;
        } else if (now == then) {
            printf("  %s reads at byte %llu as at the snapshot, where its guest wrote since\n", disks[i].c_str(),
                   static_cast<unsigned long long>(at));
            ok = false;
        } else {
            differing += now.size();
        }
        vc->CloseVmdk(handle);
    }
    if (!vc->UnmountVM(live)) {
        PrintFailure(vc, "unmounting " + vmName);
        ok = false;
    }
    return ok;
}

// The backup copy's mount of the job's snapshot and of the machine from it,
// undone in its scope whatever happens in between.
class CopyMounts {
public:
    CopyMounts(IVMInfo* vc, MountCtx& ctx) : m_vc(vc), m_ctx(ctx) {}
    ~CopyMounts() { Unmount(); }
    CopyMounts(const CopyMounts&) = delete;
    CopyMounts& operator=(const CopyMounts&) = delete;
    bool MountSnap() {
        m_bSnap = m_vc->MountSnap(m_ctx) != 0;
        if (!m_bSnap) PrintFailure(m_vc, "mounting the array snapshot");
        return m_bSnap;
    }
    bool MountVM() {
        // A failed mount may have registered the copy: its unmount goes too.
        m_bVM = true;
        if (m_vc->MountVM(m_ctx)) return true;
        PrintFailure(m_vc, "the backup copy's mount of " + m_ctx.m_strVMName);
        return false;
    }
    // False after printing which unmount failed.
    bool Unmount() {
        bool ok = true;
        if (m_bVM && !m_vc->UnmountVM(m_ctx)) {
            PrintFailure(m_vc, "unmounting the backup copy");
            ok = false;
        }
        m_bVM = false;
        if (m_bSnap && !m_vc->UnmountSnap(m_ctx)) {
            PrintFailure(m_vc, "unmounting the array snapshot");
            ok = false;
        }
        m_bSnap = false;
        return ok;
    }

private:
    IVMInfo* m_vc;
    MountCtx& m_ctx;
    bool m_bSnap = false, m_bVM = false;
};
}  // namespace

bool ArraySnapshotBackupCopy(IVMInfo* vc, const std::string& worldFile, const std::string& server,
                             const std::string& user, const std::string& password, const std::string& workFolder) {
    Clock::time_point start = Clock::now();
    ArrayMachine machine;
    if (!FindArrayMachine(worldFile, machine)) {
        printf("\nThe world has no running machine with a guest account on a storage array's datastores alone:\n"
               "no array snapshot backup\n");
        return true;
    }
    std::string guid, host;
    if (!LocateVM(vc, machine.name, guid, host)) {
        printf("\n%s of the world file is not in the inventory\n", machine.name.c_str());
        return false;
    }
    printf("\nArray snapshot backup of %s and a backup copy from the snapshot\n", machine.name.c_str());

    printf("\nThe disks of %s as the snapshot will hold them\n", machine.name.c_str());
    std::vector<BackedUpDisk> atSnapshot;
    if (!ReadDisksNow(vc, machine.name, guid, workFolder, workFolder + "/at-snapshot", kReadBeforeJob, atSnapshot))
        return false;

    printf("\nArray snapshot backup (job %llu, snapshot engine %d)\n", static_cast<unsigned long long>(kSnapJob),
           machine.engine);
    MountCtx job;
    job.m_bSnapBackup = true;
    job.m_nJobID = kSnapJob;
    job.m_strMetadataFolder = workFolder + "/snapshot-job";
    job.m_nZenfoldID = kClientId;
    job.m_nAppID = kAppId;
    job.m_nSnapEngineID = machine.engine;
    SVMBasicInfo basic;
    basic.strVMName = machine.name;
    basic.strVMGuid = guid;
    basic.strHostName = host;
    job.m_vecVMs.push_back(basic);
    if (mkdir(job.m_strMetadataFolder.c_str(), 0700) != 0) {
        printf("  cannot create %s: %s\n", job.m_strMetadataFolder.c_str(), strerror(errno));
        return false;
    }
    if (!vc->PreSnap(job)) {
        PrintFailure(vc, "the snapshot phase");
        return false;
    }
    if (!vc->PostSnap(job)) {
        PrintFailure(vc, "the phase after the snapshot");
        return false;
    }
    std::vector<std::string> documents;
    if (!vc->GetMetadataFiles(job, documents, VMInfoStructs::METADATA_FILES_SNAP_BACKUP) || documents.empty()) {
        PrintFailure(vc, "finding the job's document");
        return false;
    }
    printf("  the array snapshot holds %s on its datastore; the job's document is %s\n", machine.name.c_str(),
           documents.front().substr(documents.front().rfind('/') + 1).c_str());

    GuestCtx guest;
    guest.m_strVMName = machine.name;
    guest.m_strVMGuid = guid;
    if (!GuestAccount(worldFile, machine.name, guest.m_strGuestUser, guest.m_strGuestPassword) ||
        !GuestWrites(vc, guest, atSnapshot.size(), kWriteRound))
        return false;

    printf("\nBackup copy from the array snapshot (job %llu)\n", static_cast<unsigned long long>(kCopyJob));
    std::set<std::string> datastoresBefore, vmsBefore, lunsBefore;
    if (!HostView(vc, host, datastoresBefore, vmsBefore) || !HostLuns(vc, host, lunsBefore)) return false;
    MountCtx copy = BackupMountCtx(machine.name, guid, workFolder + "/copy", kCopyJob);
    copy.m_nMountMethod = 2;  // through the disk kit
    copy.m_bBackupCopy = true;
    copy.m_strMetadataFolder = job.m_strMetadataFolder;
    copy.m_nSnapshotJobID = kSnapJob;
    copy.m_nZenfoldID = kClientId;
    copy.m_nSnapEngineID = machine.engine;
    copy.m_hostCredentials.strUrl = host;
    copy.m_bSnapMount = true;
    copy.m_strSnapMountPath =
        "{vcname:" + server + ",esxname:" + host + ",username:" + user + ",password:" + password + "}";
    CopyMounts mounts(vc, copy);
    if (!mounts.MountSnap()) return false;
    std::set<std::string> datastores, vms, luns, generated;
    if (!HostView(vc, host, datastores, vms) || !HostLuns(vc, host, luns)) return false;
    for (const auto& name : datastores)
        if (!datastoresBefore.count(name)) generated.insert(name);
    if (generated.empty()) {
        printf("  the mounted snapshot shows no datastore on %s\n", host.c_str());
        return false;
    }
    printf("  the snapshot is mounted on %s as datastore %s (%zu LUN(s) more on the host)\n", host.c_str(),
           Joined(generated).c_str(), luns.size() - std::min(luns.size(), lunsBefore.size()));
    if (!mounts.MountVM()) return false;
    const std::string registered = copy.m_strCentricVMName;
    printf("  %s is registered from the snapshot as %s, transport %s\n", machine.name.c_str(), registered.c_str(),
           copy.m_strTransportMode.empty() ? "(not reported)" : copy.m_strTransportMode.c_str());
    const std::vector<std::string> disks = MountedDisks(vc, copy);
    if (disks.size() != atSnapshot.size()) {
        printf("  the copy has %zu disk(s), the machine had %zu at the snapshot\n", disks.size(), atSnapshot.size());
        return false;
    }
    UINT64 compared = 0;
    for (const std::string& disk : disks) {
        const BackedUpDisk* image = ImageOf(atSnapshot, disk);
        if (!image) {
            printf("  %s of the copy is none of the machine's disks\n", disk.c_str());
            return false;
        }
        if (!CompareDisk(vc, registered, copy.m_strCentricVMGuid, disk, *image, true, compared)) return false;
    }
    if (!mounts.Unmount()) return false;
    printf("  read %.1f MiB of %zu disk(s) from the snapshot: equal to the disks as at the snapshot\n",
           MiB(compared), disks.size());

    UINT64 differing = 0;
    if (!LiveDisksDiffer(vc, machine.name, guid, atSnapshot, workFolder, differing)) return false;
    printf("  the live disks differ from the copy in the %.1f MiB the guest wrote since\n", MiB(differing));

    // Nothing of the copy is left: the registered machine, the datastore
    // and the host's LUN of the mounted snapshot are gone.
    if (!HostView(vc, host, datastores, vms) || !HostLuns(vc, host, luns)) return false;
    std::string left;
    if (vms.count(registered)) left += " machine " + registered + ";";
    for (const auto& name : generated)
        if (datastores.count(name)) left += " datastore " + name + ";";
    for (const auto& name : luns)
        if (!lunsBefore.count(name)) left += " LUN " + name + ";";
    if (!left.empty()) {
        printf("  left after the unmounts:%s\n", left.c_str());
        return false;
    }
    printf("  unmounted: no machine %s, no datastore %s, no LUN of the snapshot on %s (%.1f s in all)\n",
           registered.c_str(), Joined(generated).c_str(), host.c_str(), Seconds(start));
    return true;
}

}  // namespace Demo
