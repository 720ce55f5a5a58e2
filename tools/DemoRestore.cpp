// The demo agent's restore: the backed-up machine comes back as a new
// machine through the restore phases and the virtual-disk slots, then the
// new machine is mounted as for a backup and its disks are read back and
// compared with the backup's images.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "DemoAgent.h"
#include "DemoSupport.h"

namespace Demo {
namespace {
const UINT64 kSectorSize = 512;
const UINT64 kPieceBytes = 1 << 20;  // 1 MiB per transfer
const DiskType_t kSlotDisk = static_cast<DiskType_t>(18);
// Used for looking up the source machine, whose host and datastore become the new machine's
// destination.
const UINT64 kVMInfoMask = 0x2000005b;  // the record with its host, datastore and disks

// The machine's files as the backup kept them, laid into a folder of the
// restore's own (the restore renames them there); the disk images stay.
bool StageFiles(const std::string& backupFolder, const std::string& staging) {
    // Fails when the folder already exists, so a restore needs a work folder without an earlier
    // "restore" folder in it.
    if (mkdir(staging.c_str(), 0700) != 0) {
        printf("  cannot create %s: %s\n", staging.c_str(), strerror(errno));
        return false;
    }
    DIR* dir = opendir(backupFolder.c_str());
    if (!dir) {
        printf("  cannot read %s: %s\n", backupFolder.c_str(), strerror(errno));
        return false;
    }
    bool ok = true;
    UINT64 bytes = 0;
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The dot test drops "." and ".." along with hidden files. The size test must come before
        // the compare, as size() - 4 would wrap around for a shorter name.
        if (name[0] == '.' || (name.size() > 4 && name.compare(name.size() - 4, 4, ".img") == 0)) continue;
        if (!CopyFile(backupFolder + "/" + name, staging + "/" + name, bytes)) {
            printf("  cannot copy %s: %s\n", name.c_str(), strerror(errno));
            ok = false;
            break;
        }
    }
    closedir(dir);
    return ok;
}

// Reads the library's last error, so it belongs right after the failed call, before another
// library call can replace that error.
void PrintFailure(IVMInfo* vc, const char* what) {
    printf("  %s failed (error %u): %s\n", what, static_cast<unsigned int>(vc->GetLastVMError()),
           vc->GetLastVMErrorDetails().c_str());
}

// Writes the image's data into the restored disk through the slots.
bool WriteDisk(IVMInfo* vc, const RestoreCtx& ctx, const BackedUpDisk& backedUp, UINT64& written) {
    // Runs between InitRestoreVM and PreRestoreVM: it addresses the disk by the new machine's
    // GUID, which RestoreVM does not set itself before InitRestoreVM.
    const VMInfoStructs::SDisk& disk = backedUp.disk;
    ScopedFd image(open(backedUp.image.c_str(), O_RDONLY | O_CLOEXEC));
    if (image.get() < 0) {
        printf("  cannot open %s: %s\n", backedUp.image.c_str(), strerror(errno));
        return false;
    }
    VmdkHandle handle{};
    // The slot is found by strBackupFileName, while strFileName, the disk's path at the backup,
    // serves only for messages here.
    if (!vc->CreateVmdk(ctx.m_strVMName, ctx.m_strNewVMGuid, disk.strBackupFileName, handle,
                        static_cast<long long>(disk.llMaxSize))) {
        PrintFailure(vc, ("opening " + disk.strBackupFileName + " for writing").c_str());
        return false;
    }
    // Only the parts of the image that hold data are written; holes are left out, and the later
    // comparison shows whether the new disk reads as zeros wherever it reports data.
    const Ranges ranges = Merge(DataRanges(image.get(), disk.llMaxSize), disk.llMaxSize);
    ProgressLine progress(disk.strFileName, Total(ranges));
    std::vector<unsigned char> buffer(kPieceBytes);
    UINT64 done = 0;
    bool ok = true;
    for (size_t i = 0; ok && i < ranges.size(); ++i)
        for (UINT64 at = ranges[i].first; ok && at < ranges[i].second;) {
            // The last piece of a range may be short: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
            const size_t length = static_cast<size_t>(std::min<UINT64>(kPieceBytes, ranges[i].second - at));
            // Anything but the full length counts as a failure, so a short read cannot send stale
            // buffer bytes to the disk. The slot takes sectors where the ranges are in bytes:
            // offset 3 MiB becomes sector 6144, and a full piece is 2048 sectors.
            if (pread(image.get(), buffer.data(), length, static_cast<off_t>(at)) != static_cast<ssize_t>(length)) {
                printf("\n  read of %s failed: %s\n", backedUp.image.c_str(), strerror(errno));
                ok = false;
            } else if (!vc->WriteVmdk(handle, at / kSectorSize, static_cast<unsigned int>(length / kSectorSize),
                                      buffer.data())) {
                // Ends the open progress line so that the reason starts on a line of its own.
                printf("\n");
                PrintFailure(vc, ("writing " + disk.strFileName).c_str());
                ok = false;
            } else {
                at += length;
                done += length;
                progress.Update(done, false);
            }
        }
    if (ok) progress.Update(done, true);
    // Reached after a failed transfer too, so a handle that was opened is closed either way.
    vc->CloseVmdk(handle);
    written += done;
    return ok;
}

// Mounts the restored machine as for a backup and compares its disks, in
// the order the restore added them, with the images.
bool Verify(IVMInfo* vc, const RestoreCtx& ctx, const std::vector<BackedUpDisk>& disks,
            const std::string& workFolder, UINT64& compared) {
    MountCtx mount = BackupMountCtx(ctx.m_strVMName, ctx.m_strNewVMGuid, workFolder + "/verify", 2);
    if (!vc->MountVM(mount)) {
        PrintFailure(vc, "mounting the restored machine");
        return false;
    }
    std::vector<VMInfoStructs::SMountInfoFull> report;
    bool ok = vc->GetFullMountInfo(mount, report) != 0;
    if (!ok) PrintFailure(vc, "the mount report");
    // Pairs disks by position: the nth disk-backed entry of the report is compared with the nth
    // kept disk. Plain files in the report do not advance the count.
    size_t next = 0;
    for (const auto& record : report)
        for (const auto& disk : record.vecDisks) {
            if (!ok || record.nFileBacked == 0) continue;
            // Must come before the indexing below, since the new machine may report more disks
            // than were kept.
            if (next >= disks.size()) {
                printf("  the restored machine has more disks than the backup\n");
                ok = false;
            } else {
                ok = CompareDisk(vc, mount.m_strVMName, mount.m_strVMGuid, disk.strFileName, disks[next++], false,
                                 compared);
            }
        }
    // Catches the opposite case, where the report ended early; without it a missing disk would
    // pass unnoticed.
    if (ok && next != disks.size()) {
        printf("  the restored machine has %zu of the %zu backed-up disks\n", next, disks.size());
        ok = false;
    }
    // The unmount also follows a failed report or comparison, and its own failure makes the
    // verification fail.
    if (!vc->UnmountVM(mount)) {
        PrintFailure(vc, "unmounting the restored machine");
        ok = false;
    }
    return ok;
}
}  // namespace

// Reads the disk where the image holds data or the disk says it does, and
// compares with the image (a hole reads as zeros).
bool CompareDisk(IVMInfo* vc, const std::string& vmName, const std::string& vmGuid, const std::string& diskFile,
                 const BackedUpDisk& backedUp, bool showProgress, UINT64& compared) {
    ScopedFd image(open(backedUp.image.c_str(), O_RDONLY | O_CLOEXEC));
    VmdkHandle handle{};
    if (image.get() < 0 || !vc->OpenVmdk(vmName, vmGuid, diskFile, handle)) {
        printf("  cannot open %s to compare it\n", diskFile.c_str());
        return false;
    }
    UINT64 sectors = 0;
    // The sector count is looked at only if the call succeeded. Sizes must match exactly, because
    // the ranges below are bounded by the backup's size and would not show a longer disk's tail.
    bool ok = vc->GetVmdkCapacity(handle, sectors) != 0 && sectors * kSectorSize == backedUp.disk.llMaxSize;
    if (!ok) printf("  %s does not have the size of the disk in %s\n", diskFile.c_str(), backedUp.image.c_str());
    // Joining both sides catches both kinds of error: image data that did not reach the disk, and
    // disk data where the image has a hole. With image data at 0 to 1 MiB and a disk extent at 0.5
    // to 3 MiB, the merged range is 0 to 3 MiB, compared in three pieces.
    Ranges ranges = DataRanges(image.get(), backedUp.disk.llMaxSize);
    if (ok)
        for (const auto& e : ExtentsToRead(vc, handle, "*", backedUp.disk.llMaxSize))
            ranges.emplace_back(e.llStart, e.llStart + e.llLength);
    ranges = Merge(ranges, backedUp.disk.llMaxSize);
    ProgressLine progress(diskFile, Total(ranges));
    const char* lineEnd = showProgress ? "\n" : "";  // ends a progress line left open
    UINT64 done = 0;
    std::vector<unsigned char> fromDisk(kPieceBytes), fromImage(kPieceBytes);
    for (size_t i = 0; ok && i < ranges.size(); ++i)
        for (UINT64 at = ranges[i].first; ok && at < ranges[i].second;) {
            const size_t length = static_cast<size_t>(std::min<UINT64>(kPieceBytes, ranges[i].second - at));
            if (!vc->ReadVmdk(handle, at / kSectorSize, static_cast<unsigned int>(length / kSectorSize),
                              fromDisk.data())) {
                printf("%s", lineEnd);
                PrintFailure(vc, ("reading " + diskFile).c_str());
                ok = false;
            } else if (pread(image.get(), fromImage.data(), length, static_cast<off_t>(at)) !=
                       static_cast<ssize_t>(length)) {
                printf("%s  read of %s failed: %s\n", lineEnd, backedUp.image.c_str(), strerror(errno));
                ok = false;
            } else if (memcmp(fromDisk.data(), fromImage.data(), length) != 0) {
                // The offset is the start of the piece, so the first difference lies somewhere
                // within the next length bytes.
                printf("%s  %s differs from %s near byte %llu\n", lineEnd, diskFile.c_str(), backedUp.image.c_str(),
                       static_cast<unsigned long long>(at));
                ok = false;
            } else {
                at += length;
                done += length;
                if (showProgress) progress.Update(done, false);
            }
        }
    if (ok && showProgress) progress.Update(done, true);
    // Counts the pieces that matched, also when a later one failed; the caller's total is added
    // to, not reset.
    compared += done;
    vc->CloseVmdk(handle);
    return ok;
}

// Works in a fixed order: look up the source, stage the files, initialise the restore, write the
// disks, run the three phases, close, then verify through a new mount. Once initialisation has
// been tried, a failure up to the last phase goes through CleanupRestoreVM.
bool RestoreVM(IVMInfo* vc, const std::string& vmName, const std::string& vmGuid,
               const std::vector<BackedUpDisk>& disks, const std::string& backupFolder, const std::string& workFolder,
               const std::string& newName) {
    Clock::time_point start = Clock::now();
    printf("\nRestore of %s as a new machine %s\n", vmName.c_str(), newName.c_str());

    // The new machine goes where the source is.
    VMInfoStructs::SVMInfo source;
    if (!vc->GetVMInfoForVM(vmName, vmGuid, "", kVMInfoMask, 0, source)) {
        PrintFailure(vc, "looking up the source machine");
        return false;
    }
    const std::string staging = workFolder + "/restore";
    if (!StageFiles(backupFolder, staging)) return false;

    RestoreCtx ctx;
    ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_FULL_VM;
    ctx.m_strVMName = newName;
    ctx.m_strDestHost = source.strHostName;
    ctx.m_strDestDatastore = source.strDatastoreName;
    ctx.m_strStagingFolder = staging;
    ctx.m_strConfigFolder = staging;
    ctx.m_strOldVMName = vmName;
    ctx.m_strOldVMGuid = vmGuid;
    ctx.m_bPowerOn = true;
    // The configuration file gets a record of its own ahead of the disks, under the old machine's
    // name, matching the files staged from the backup.
    VMInfoStructs::SDisk config;
    config.eDiskType = static_cast<DiskType_t>(1);
    config.nBackingKind = 0;
    config.strIndexName = vmName + ".vmx";
    ctx.m_vecDisks.push_back(config);
    for (const auto& d : disks) {
        if (d.disk.eDiskType != kSlotDisk) continue;
        ctx.m_vecDisks.push_back(d.disk);
    }

    // Cleanup is called even though initialisation failed, as it may have stopped halfway.
    if (!vc->InitRestoreVM(ctx)) {
        PrintFailure(vc, "the restore initialisation");
        vc->CleanupRestoreVM(ctx);
        return false;
    }
    printf("  created %s on %s, datastore %s, transport %s\n", ctx.m_strVMName.c_str(), ctx.m_strDestHost.c_str(),
           ctx.m_strDestDatastore.c_str(),
           ctx.m_strTransportMode.empty() ? "(not reported)" : ctx.m_strTransportMode.c_str());
    UINT64 written = 0;
    bool ok = true;
    for (size_t i = 0; ok && i < disks.size(); ++i) ok = WriteDisk(vc, ctx, disks[i], written);
    // The disks are written: the connection closes, the configuration
    // follows, then the machine's identity and power.
    const struct {
        int (IVMInfo::*call)(const RestoreCtx&);
        const char* what;
    } phases[] = {
        {&IVMInfo::PreRestoreVM, "the pre-restore phase"},
        {&IVMInfo::RestoreVM, "the restore of the configuration"},
        {&IVMInfo::PostRestoreVM, "the post-restore phase"},
    };
    for (const auto& phase : phases) {
        if (!ok) break;
        ok = (vc->*phase.call)(ctx) != 0;
        if (!ok) PrintFailure(vc, phase.what);
    }
    // A failed disk write arrives here as well, having skipped the phases. Cleanup takes the place
    // of CloseRestoreVM on this path.
    if (!ok) {
        vc->CleanupRestoreVM(ctx);
        printf("  the restore failed; what it made was removed\n");
        return false;
    }
    vc->CloseRestoreVM(ctx);
    // Entries can be present although the phases succeeded; they are printed and do not change the
    // result.
    for (const auto& f : ctx.m_vecFailures)
        printf("  %s: %s %s\n", f.bFlag ? "warning" : "failure", f.strItem.c_str(), f.strReason.c_str());
    printf("  restored %zu disk(s), %.1f MiB of data, in %.1f s; %s is powered on\n", disks.size(), MiB(written),
           Seconds(start), ctx.m_strVMName.c_str());

    Clock::time_point verifyStart = Clock::now();
    UINT64 compared = 0;
    // A mismatch makes the call return false but does not remove the new machine: the restore is
    // already closed and no cleanup follows.
    if (!Verify(vc, ctx, disks, workFolder, compared)) {
        printf("  the restored disks do not match the backup\n");
        return false;
    }
    printf("  read back %.1f MiB through the library in %.1f s: the restored disks equal the backup\n",
           MiB(compared), Seconds(verifyStart));
    return true;
}

}  // namespace Demo
