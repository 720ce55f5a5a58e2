#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/DemoAgent.h"
#include "tools/DemoSupport.h"

namespace Demo {
namespace {
const unsigned int kSectorSize = 512;
const unsigned int kPieceSectors = 2048;  // 1 MiB per read

// "[ds] vm/vm.vmdk" -> "ds_vm_vm.vmdk": one flat file name per disk.
std::string FlatName(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '[') continue;
        out += (c == ']' || c == '/' || c == ' ') ? '_' : c;
    }
    while (out.find("__") != std::string::npos) out.erase(out.find("__"), 1);
    return out;
}

// Reads the disk's allocated extents (the whole disk when the library
// cannot list them) into a sparse image of the disk's size.
bool BackupDisk(IVMInfo* vc, const MountCtx& ctx, const VMInfoStructs::SDisk& disk, const std::string& image,
                UINT64& totalRead) {
    UINT64 bytesRead = 0;
    VmdkHandle handle{};
    if (!vc->OpenVmdk(ctx.m_strVMName, ctx.m_strVMGuid, disk.strFileName, handle)) {
        printf("  cannot open %s: %s\n", disk.strFileName.c_str(), vc->GetLastVMErrorDetails().c_str());
        return false;
    }
    UINT64 sectors = 0;
    bool ok = vc->GetVmdkCapacity(handle, sectors) != 0;
    if (!ok) printf("  cannot read the size of %s: %s\n", disk.strFileName.c_str(), vc->GetLastVMErrorDetails().c_str());

    std::vector<VMInfoStructs::SDiskChangeExtent> extents;
    if (ok) {
        VMInfoStructs::SDiskChangeInfo allocated;
        if (vc->GetVmdkExtents(handle, "*", 0, allocated) && allocated.llLength > 0) {
            extents = allocated.vecExtents;
        } else {
            VMInfoStructs::SDiskChangeExtent whole;
            whole.llStart = 0;
            whole.llLength = sectors * kSectorSize;
            extents.push_back(whole);
        }
    }
    UINT64 total = 0;
    for (const auto& e : extents) total += e.llLength;

    int fd = ok ? open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    if (ok && fd < 0) {
        printf("  cannot create %s: %s\n", image.c_str(), strerror(errno));
        ok = false;
    }
    std::vector<unsigned char> buffer(kPieceSectors * kSectorSize);
    ProgressLine progress(disk.strFileName, total);
    for (size_t i = 0; ok && i < extents.size(); ++i) {
        UINT64 sector = extents[i].llStart / kSectorSize;
        UINT64 end = (extents[i].llStart + extents[i].llLength + kSectorSize - 1) / kSectorSize;
        if (end > sectors) end = sectors;
        while (ok && sector < end) {
            unsigned int count = static_cast<unsigned int>(std::min<UINT64>(kPieceSectors, end - sector));
            size_t length = static_cast<size_t>(count) * kSectorSize;
            if (!vc->ReadVmdk(handle, sector, count, buffer.data())) {
                printf("\n  read of %s at sector %llu failed: %s\n", disk.strFileName.c_str(),
                       static_cast<unsigned long long>(sector), vc->GetLastVMErrorDetails().c_str());
                ok = false;
            } else if (pwrite(fd, buffer.data(), length, static_cast<off_t>(sector * kSectorSize)) !=
                       static_cast<ssize_t>(length)) {
                printf("\n  write of %s failed: %s\n", image.c_str(), strerror(errno));
                ok = false;
            } else {
                bytesRead += length;
                sector += count;
                progress.Update(bytesRead, false);
            }
        }
    }
    if (ok) progress.Update(bytesRead, true);
    if (fd >= 0) {
        if (ok && ftruncate(fd, static_cast<off_t>(sectors * kSectorSize)) != 0) ok = false;
        if (close(fd) != 0) ok = false;
    }
    vc->CloseVmdk(handle);
    totalRead += bytesRead;
    return ok;
}
}  // namespace

bool BackupVM(IVMInfo* vc, const std::string& vmName, const std::string& vmGuid, const std::string& workFolder,
              const std::string& backupFolder, std::vector<BackedUpDisk>* kept) {
    Clock::time_point start = Clock::now();
    printf("\nBackup of %s\n", vmName.c_str());
    if (mkdir(backupFolder.c_str(), 0700) != 0) {
        printf("  cannot create %s: %s\n", backupFolder.c_str(), strerror(errno));
        return false;
    }

    MountCtx ctx;
    ctx.m_strVMName = vmName;
    ctx.m_strVMGuid = vmGuid;
    ctx.m_strMountPath = workFolder + "/mount";
    ctx.m_nJobID = 1;
    ctx.m_nBackupLevel = 1;  // full
    ctx.m_bLinuxProxy = true;
    ctx.m_eInstanceType = 101;
    if (!vc->MountVM(ctx)) {
        printf("  mount failed (error %u): %s\n", static_cast<unsigned int>(vc->GetLastVMError()),
               vc->GetLastVMErrorDetails().c_str());
        return false;
    }
    printf("  mounted through the disk kit, transport %s\n",
           ctx.m_strTransportMode.empty() ? "(not reported)" : ctx.m_strTransportMode.c_str());

    bool ok = true;
    std::vector<VMInfoStructs::SMountInfoFull> report;
    if (!vc->GetFullMountInfo(ctx, report)) {
        printf("  mount report failed: %s\n", vc->GetLastVMErrorDetails().c_str());
        ok = false;
    }
    UINT64 diskBytes = 0, fileBytes = 0;
    size_t disks = 0, files = 0;
    for (const auto& record : report) {
        for (const auto& disk : record.vecDisks) {
            if (!ok) break;
            if (record.nFileBacked == 0) {
                std::string name = disk.strFileName.substr(disk.strFileName.rfind('/') + 1);
                ok = CopyFile(disk.strFileName, backupFolder + "/" + name, fileBytes);
                if (!ok) printf("  cannot copy %s: %s\n", disk.strFileName.c_str(), strerror(errno));
                ++files;
            } else {
                const std::string image = backupFolder + "/" + FlatName(disk.strFileName) + ".img";
                ok = BackupDisk(vc, ctx, disk, image, diskBytes);
                if (ok && kept) kept->push_back({disk, image});
                ++disks;
            }
        }
    }
    if (ok && !vc->SetBackupCompletion(ctx))
        printf("  note: the backup status was not recorded on the server: %s\n",
               vc->GetLastVMErrorDetails().c_str());
    if (!vc->UnmountVM(ctx)) {
        printf("  unmount failed: %s\n", vc->GetLastVMErrorDetails().c_str());
        ok = false;
    }
    if (!ok) return false;
    printf("  backed up %zu disk(s), %.1f MiB of data, and %zu file(s) of the machine (%.1f KiB) into %s in %.1f s\n",
           disks, MiB(diskBytes), files, static_cast<double>(fileBytes) / 1024.0, backupFolder.c_str(),
           Seconds(start));
    return true;
}

}  // namespace Demo
