/*
 * Copies a machine's disks through IVMInfo into sparse image files, first whole and then by
 * applying changed extents to the same images. A backup round mounts the machine, walks the mount
 * report, reads disks into images, copies plain files and unmounts. BackupVM runs three rounds
 * over one map of stored disks, which carries the image path and the change id where the next
 * incremental starts. ReadDisksNow runs one full round with a map of its own. Between BackupVM's
 * rounds the guest writes with dd, when an account is known, so the incrementals have changes to
 * read.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DemoAgent.h"
#include "DemoSupport.h"

namespace Demo {
namespace {
const unsigned int kSectorSize = 512;
const unsigned int kPieceSectors = 2048;  // 1 MiB per read

// "[ds] vm/vm.vmdk" -> "ds_vm_vm.vmdk": one flat file name per disk.
std::string FlatName(const std::string& path) {
    // The bracket and the space after it both become underscores, giving "ds__vm_vm.vmdk" for the
    // path above; the loop at the end then squeezes each run of underscores into one.
    std::string out;
    for (char c : path) {
        if (c == '[') continue;
        out += (c == ']' || c == '/' || c == ' ') ? '_' : c;
    }
    while (out.find("__") != std::string::npos) out.erase(out.find("__"), 1);
    return out;
}

// What the agent keeps of a disk between backups: its image (the full
// backup with every incremental applied) and the change id of the backup
// that wrote it last.
struct StoredDisk {
    VMInfoStructs::SDisk disk;  // its record in the last backup's mount report
    std::string image;
    // Empty until a first read of the disk succeeds; BackupDisk takes an empty id as a reason to
    // read the whole disk, even in an incremental backup.
    std::string changeId;
};

// What one backup read.
struct BackupTally {
    const char* kind = "";
    // fullDisks is the part of disks that was read by allocated extents, so it can be above zero
    // in an incremental backup too.
    size_t disks = 0, fullDisks = 0, files = 0;
    UINT64 diskBytes = 0, fileBytes = 0;
    double seconds = 0;
};

// Reads one disk into its image: for an incremental backup the extents
// changed since the stored change id, when the library accepts that id;
// otherwise the allocated extents into a new image of the disk's size.
bool BackupDisk(IVMInfo* vc, const MountCtx& ctx, const VMInfoStructs::SDisk& disk, bool incremental,
                StoredDisk& stored, BackupTally& tally) {
    VmdkHandle handle{};
    if (!vc->GetVmdkHandle(ctx.m_strVMName, ctx.m_strVMGuid, disk.strFileName, handle)) {
        printf("  cannot open %s: %s\n", disk.strFileName.c_str(), vc->GetLastVMErrorDetails().c_str());
        return false;
    }
    UINT64 sectors = 0;
    if (!vc->GetVmdkCapacity(handle, sectors)) {
        printf("  cannot read the size of %s: %s\n", disk.strFileName.c_str(), vc->GetLastVMErrorDetails().c_str());
        return false;
    }
    const UINT64 capacity = sectors * kSectorSize;
    // The order of the tests matters: the library is asked about the id only in an incremental
    // backup that has one. The outcome then decides three things together: which extents are read,
    // whether the old image is truncated, and how pieces are written into it.
    const bool changesOnly = incremental && !stored.changeId.empty() &&
                             vc->ValidateChangeId(ctx.m_strVMName, ctx.m_strVMGuid, disk.strFileName, stored.changeId);
    if (incremental && !changesOnly)
        printf("  %s: no usable change id of an earlier backup, reading its allocated extents\n",
               disk.strFileName.c_str());
    // "*" in place of a change id asks for the allocated extents, whereas a real id asks for what
    // changed since that backup.
    const std::vector<VMInfoStructs::SDiskChangeExtent> extents =
        ExtentsToRead(vc, handle, changesOnly ? stored.changeId : "*", capacity);
    UINT64 total = 0;
    for (const auto& e : extents) total += e.llLength;

    // The image never takes more than the bytes read (zero blocks stay
    // holes), so that much must be free.
    UINT64 freeBytes = 0;
    // The image path was built as folder, slash, flat name, so cutting at the last slash gives
    // back the backup folder.
    const std::string folder = stored.image.substr(0, stored.image.rfind('/'));
    if (!FreeBytes(folder, freeBytes)) {
        printf("  cannot read the free space of %s: %s\n", folder.c_str(), strerror(errno));
        return false;
    }
    if (freeBytes < total) {
        printf("  %s needs up to %.1f MiB in %s, which has %.1f MiB free\n", disk.strFileName.c_str(), MiB(total),
               folder.c_str(), MiB(freeBytes));
        return false;
    }

    // A new full image replaces the old one; an incremental one is applied
    // to it in place (a grown disk's image grows with it).
    int fd = open(stored.image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (changesOnly ? 0 : O_TRUNC), 0600);
    // Truncation happens in the open above, after the size, the extents and the free space were
    // obtained. A failure in one of those checks therefore leaves an earlier image as it was.
    if (fd < 0) {
        printf("  cannot open %s: %s\n", stored.image.c_str(), strerror(errno));
        return false;
    }
    bool ok = true;
    UINT64 bytesRead = 0;
    std::vector<unsigned char> buffer(kPieceSectors * kSectorSize);
    ProgressLine progress(disk.strFileName, total);
    for (size_t i = 0; ok && i < extents.size(); ++i) {
        // Extents are in bytes but the disk is read in sectors, so the start rounds down and the
        // end rounds up. Start 1000 with length 100 gives sector 1 and end (1000 + 100 + 511) /
        // 512 = 3, so sectors 1 and 2 are read. The minimum keeps the rounded end inside the disk.
        UINT64 sector = extents[i].llStart / kSectorSize;
        UINT64 end = std::min<UINT64>(sectors, (extents[i].llStart + extents[i].llLength + kSectorSize - 1) / kSectorSize);
        while (ok && sector < end) {
            // The last piece of an extent may be short: 5000 sectors are read as 2048, 2048 and
            // 904.
            unsigned int count = static_cast<unsigned int>(std::min<UINT64>(kPieceSectors, end - sector));
            size_t length = static_cast<size_t>(count) * kSectorSize;
            // The last argument of WriteImagePiece is true exactly when the image was opened
            // without truncation. Old data may then lie under the piece, so a block that is now
            // zero cannot simply be skipped as it can in a new image.
            if (!vc->ReadVmdk(handle, sector, count, buffer.data())) {
                printf("\n  read of %s at sector %llu failed: %s\n", disk.strFileName.c_str(),
                       static_cast<unsigned long long>(sector), vc->GetLastVMErrorDetails().c_str());
                ok = false;
            } else if (!WriteImagePiece(fd, buffer.data(), length, static_cast<off_t>(sector * kSectorSize),
                                        changesOnly)) {
                printf("\n  write of %s failed: %s\n", stored.image.c_str(), strerror(errno));
                ok = false;
            } else {
                bytesRead += length;
                sector += count;
                progress.Update(bytesRead, false);
            }
        }
    }
    if (ok) progress.Update(bytesRead, true);
    // Gives the image the disk's full size even when the last extent ends earlier or there was no
    // extent at all; the added tail is a hole and reads as zeros.
    if (ok && ftruncate(fd, static_cast<off_t>(capacity)) != 0) ok = false;
    // A write error can surface as late as close, so its result counts before the change id moves
    // on.
    if (close(fd) != 0) ok = false;
    // The id comes from this backup's mount report and is stored only once the image is complete.
    // Storing it after a failed read would make the next incremental skip changes that never
    // reached the image.
    if (ok) stored.changeId = disk.strChangeId;
    tally.diskBytes += bytesRead;
    ++tally.disks;
    if (!changesOnly) ++tally.fullDisks;
    return ok;
}

// One backup of the machine: mount, every disk read into its image, the
// machine's files copied, unmount. level 1 full, 2 incremental.
bool BackupOnce(IVMInfo* vc, const std::string& vmName, const std::string& vmGuid, const std::string& workFolder,
                const std::string& backupFolder, unsigned int level, UINT64 jobId,
                std::map<std::string, StoredDisk>& chain, BackupTally& tally) {
    Clock::time_point start = Clock::now();
    MountCtx ctx = BackupMountCtx(vmName, vmGuid, workFolder + "/mount", jobId, level);
    ctx.m_bField87 = true;  // the job uses changed-block tracking; the mount clears it when it cannot
    if (!vc->MountVM(ctx)) {
        printf("  mount failed (error %u): %s\n", static_cast<unsigned int>(vc->GetLastVMError()),
               vc->GetLastVMErrorDetails().c_str());
        return false;
    }
    // The mount turns the backup into a full one when tracking had to be reset.
    const bool incremental = ctx.m_nBackupLevel == 2 && ctx.m_bField87;
    printf("  mounted through the disk kit, transport %s, changed-block tracking %s\n",
           ctx.m_strTransportMode.empty() ? "(not reported)" : ctx.m_strTransportMode.c_str(),
           ctx.m_strCBTStatus.empty() ? "(not reported)" : ctx.m_strCBTStatus.c_str());

    bool ok = true;
    std::vector<VMInfoStructs::SMountInfoFull> report;
    if (!vc->GetFullMountInfo(ctx, report)) {
        printf("  mount report failed: %s\n", vc->GetLastVMErrorDetails().c_str());
        ok = false;
    }
    // From here on a failure only clears ok, so that control still reaches the unmount below. The
    // inner break leaves one record; later records then stop at their first entry.
    for (const auto& record : report) {
        for (const auto& disk : record.vecDisks) {
            if (!ok) break;
            if (record.nFileBacked == 0) {
                // The part after the last slash names the copy; without a slash, npos + 1 wraps to
                // 0 and the whole string is used.
                std::string name = disk.strFileName.substr(disk.strFileName.rfind('/') + 1);
                ok = CopyFile(disk.strFileName, backupFolder + "/" + name, tally.fileBytes);
                if (!ok) printf("  cannot copy %s: %s\n", disk.strFileName.c_str(), strerror(errno));
                ++tally.files;
                continue;
            }
            // A disk is known across backups by its UUID; its image keeps
            // the name it got at the backup that first read it.
            const std::string key = disk.strDiskGuid.empty() ? disk.strIndexName : disk.strDiskGuid;
            // Looking up an unknown key creates an empty entry. A disk first seen in an
            // incremental backup thus gets its image name here and, having no change id, is read
            // whole.
            StoredDisk& stored = chain[key];
            if (stored.image.empty()) stored.image = backupFolder + "/" + FlatName(disk.strFileName) + ".img";
            stored.disk = disk;
            ok = BackupDisk(vc, ctx, disk, incremental, stored, tally);
        }
    }
    // Done while the machine is still mounted, and only when the files and disks were all read. A
    // refusal is printed but does not fail the backup, since the images are already complete.
    if (ok && !vc->SetBackupCompletion(ctx))
        printf("  note: the backup status was not recorded on the server: %s\n",
               vc->GetLastVMErrorDetails().c_str());
    // Runs after failed reads too, so the mount does not outlive the round; a failed unmount makes
    // the whole round fail.
    if (!vc->UnmountVM(ctx)) {
        printf("  unmount failed: %s\n", vc->GetLastVMErrorDetails().c_str());
        ok = false;
    }
    tally.seconds = Seconds(start);
    return ok;
}

}  // namespace

// Accounts are a JSON object of user name to password. The library keeps object keys sorted, so
// the first account is the first by name, not by place in the file. A missing file, broken JSON or
// a value of the wrong type throws and ends as false.
bool GuestAccount(const std::string& worldFile, const std::string& vmName, std::string& user, std::string& password) {
    std::ifstream in(worldFile);
    try {
        const nlohmann::json world = nlohmann::json::parse(in);
        // A datacenter without "vms" is passed over as an empty list. The contains test must
        // precede the indexing, because operator[] on a const object requires the key to exist.
        for (const auto& dc : world.at("datacenters"))
            for (const auto& vm : dc.value("vms", nlohmann::json::array()))
                if (vm.at("name") == vmName && vm.contains("guestAccounts") && !vm["guestAccounts"].empty()) {
                    user = vm["guestAccounts"].begin().key();
                    password = vm["guestAccounts"].begin().value().get<std::string>();
                    return true;
                }
    } catch (const std::exception&) {
    }
    return false;
}

// Counts in MiB, then shifts to bytes: round 1 starts at 17 MiB on disk 0 and 22 MiB on disk 1,
// round 2 at 33 and 38 MiB. Rounds lie 16 MiB apart and a write is 4 MiB long, so two rounds do
// not overlap on one disk.
UINT64 GuestWriteStart(unsigned int round, size_t disk) {
    return static_cast<UINT64>(16 * round + 5 * disk + 1) << 20;
}

// Device names use a single letter, which limits the loop to sda through sdz. The dd block is 1
// MiB, hence the shifts by 20: round 1, disk 1 writes to /dev/sdb with seek=22 count=4.
bool GuestWrites(IVMInfo* vc, const GuestCtx& guest, size_t disks, unsigned int round) {
    for (size_t i = 0; i < disks && i < 26; ++i) {
        const std::string args = "if=/dev/urandom of=/dev/sd" + std::string(1, static_cast<char>('a' + i)) +
                                 " bs=1M seek=" + std::to_string(GuestWriteStart(round, i) >> 20) +
                                 " count=" + std::to_string(kGuestWriteBytes >> 20) + " conv=notrunc";
        // Starts at -1 so that a call that fails without setting a code does not print as a
        // successful exit.
        int exitCode = -1;
        if (!vc->ExecuteProcessInGuest(guest, "dd", args, "/", 60, exitCode) || exitCode != 0) {
            printf("  the guest's dd %s failed (exit code %d): %s\n", args.c_str(), exitCode,
                   vc->GetLastVMErrorDetails().c_str());
            return false;
        }
    }
    printf("  the guest wrote %.1f MiB onto each of its %zu disk(s)\n", MiB(kGuestWriteBytes), disks);
    return true;
}
bool ReadDisksNow(IVMInfo* vc, const std::string& vmName, const std::string& vmGuid, const std::string& workFolder,
                  const std::string& folder, UINT64 jobId, std::vector<BackedUpDisk>& disks) {
    // mkdir also fails when the folder exists, so each call needs a new folder.
    if (mkdir(folder.c_str(), 0700) != 0) {
        printf("  cannot create %s: %s\n", folder.c_str(), strerror(errno));
        return false;
    }
    std::map<std::string, StoredDisk> chain;
    BackupTally tally;
    if (!BackupOnce(vc, vmName, vmGuid, workFolder, folder, 1, jobId, chain, tally)) return false;
    // The map is ordered by key, so disks are appended in the order of their UUIDs (or index
    // names), not of the mount report. Entries already in the vector stay.
    for (const auto& entry : chain) disks.push_back({entry.second.disk, entry.second.image});
    printf("  read %.1f MiB of %zu disk(s) in %.1f s\n", MiB(tally.diskBytes), tally.disks, tally.seconds);
    return true;
}

bool BackupVM(IVMInfo* vc, const std::string& vmName, const std::string& vmGuid, const std::string& worldFile,
              const std::string& workFolder, const std::string& backupFolder, std::vector<BackedUpDisk>* kept) {
    Clock::time_point start = Clock::now();
    printf("\nBackups of %s: a full one, then two incrementals while its guest writes\n", vmName.c_str());
    if (mkdir(backupFolder.c_str(), 0700) != 0) {
        printf("  cannot create %s: %s\n", backupFolder.c_str(), strerror(errno));
        return false;
    }
    GuestCtx guest;
    guest.m_strVMName = vmName;
    guest.m_strVMGuid = vmGuid;
    const bool reachable = GuestAccount(worldFile, vmName, guest.m_strGuestUser, guest.m_strGuestPassword);

    // Shared by the three rounds: the full backup fills it, and the incrementals find their images
    // and change ids in it.
    std::map<std::string, StoredDisk> chain;
    std::vector<BackupTally> tallies(3);
    const char* kinds[] = {"full", "incremental 1", "incremental 2"};
    for (unsigned int n = 0; n < tallies.size(); ++n) {
        tallies[n].kind = kinds[n];
        if (n == 0)
            printf("\nFull backup\n");
        else
            printf("\nIncremental backup %u\n", n);
        if (n > 0) {
            // The disk count comes from the map, which the full backup has filled by now. Without
            // an account the incrementals still run.
            if (!reachable)
                printf("  the world file gives no guest account of %s: its disks do not change\n", vmName.c_str());
            else if (!GuestWrites(vc, guest, chain.size(), n))
                return false;
        }
        // The rounds run as level 1, 2, 2 with job ids 1, 2, 3.
        if (!BackupOnce(vc, vmName, vmGuid, workFolder, backupFolder, n == 0 ? 1 : 2, n + 1, chain, tallies[n]))
            return false;
    }

    printf("\n  %-14s %7s %12s %7s %12s %8s\n", "backup", "disks", "read MiB", "files", "files KiB", "seconds");
    for (const auto& t : tallies) {
        std::string disks = std::to_string(t.disks);
        // The count of whole reads appears only when a round was mixed: three disks, one of them
        // read whole, print as "3 (1 whole)".
        if (t.fullDisks != t.disks && t.fullDisks) disks += " (" + std::to_string(t.fullDisks) + " whole)";
        printf("  %-14s %7s %12.1f %7zu %12.1f %8.1f\n", t.kind, disks.c_str(), MiB(t.diskBytes), t.files,
               static_cast<double>(t.fileBytes) / 1024.0, t.seconds);
    }
    printf("  The full backup read each disk's allocated extents, the incrementals only what changed since the\n"
           "  change id the previous backup kept; the images in %s hold the disks as at the last backup\n"
           "  (%.1f s in all)\n",
           backupFolder.c_str(), Seconds(start));
    if (kept)
        for (const auto& entry : chain) kept->push_back({entry.second.disk, entry.second.image});
    return true;
}

}  // namespace Demo
