// Steps of the demo agent, each driving the library through IVMInfo only,
// as the backup agent does.
#pragma once

#include <string>
#include <vector>

#include "VMInfoExports.h"

namespace Demo {

// Prints hosts, datastores and machines with their disks. The first
// powered-on machine goes into firstRunningVM (name) and its GUID.
void PrintInventory(IVMInfo* vc, std::string& firstRunningVM, std::string& firstRunningGuid);

// A disk as the backup kept it: its record from the last backup's mount
// report and the sparse image of its data.
struct BackedUpDisk {
    VMInfoStructs::SDisk disk;
    std::string image;
};

// Takes a full backup of the machine into backupFolder (one sparse image per
// disk, plus the machine's files), then two incremental ones, each after
// the guest (through the account the world file gives it) wrote onto its
// disks, reading only what changed and applying it to the images. Progress
// goes to stdout; false after printing the reason. The disks kept (the
// images as at the last backup) go into kept when given.
bool BackupVM(IVMInfo* vc, const std::string& vmName, const std::string& vmGuid, const std::string& worldFile,
              const std::string& workFolder, const std::string& backupFolder,
              std::vector<BackedUpDisk>* kept = nullptr);

// Reads the machine's disks as they are now into images in folder, as a
// full backup reads them (a progress line per disk; the machine's files are
// copied there too). False after printing the reason.
bool ReadDisksNow(IVMInfo* vc, const std::string& vmName, const std::string& vmGuid, const std::string& workFolder,
                  const std::string& folder, UINT64 jobId, std::vector<BackedUpDisk>& disks);

// The first guest account the world file gives the machine.
bool GuestAccount(const std::string& worldFile, const std::string& vmName, std::string& user, std::string& password);

// The guest's workload: dd writes kGuestWriteBytes of new data onto each of
// its disks, from GuestWriteStart, a place that moves with the round.
const UINT64 kGuestWriteBytes = 4 << 20;
UINT64 GuestWriteStart(unsigned int round, size_t disk);
bool GuestWrites(IVMInfo* vc, const GuestCtx& guest, size_t disks, unsigned int round);

// Reads the disk of a mounted machine where the image holds data or the disk
// says it does and compares it with the image (a hole reads as zeros), with
// a progress line when asked; compared grows by the bytes compared. False
// after printing the reason.
bool CompareDisk(IVMInfo* vc, const std::string& vmName, const std::string& vmGuid, const std::string& diskFile,
                 const BackedUpDisk& backedUp, bool showProgress, UINT64& compared);

// Restores the backed-up machine as a new machine named newName (a full-VM
// restore, as the agent runs one): its files from backupFolder, each disk
// written from its image with a progress line, the machine powered on; then
// mounts the new machine and compares its disks with the images. False
// after printing the reason.
bool RestoreVM(IVMInfo* vc, const std::string& vmName, const std::string& vmGuid,
               const std::vector<BackedUpDisk>& disks, const std::string& backupFolder, const std::string& workFolder,
               const std::string& newName);

// An array snapshot backup of a running machine that lives on a storage
// array's datastores alone (the first the world file has): its disks read
// as they are, the array snapshot taken around the machine's own snapshot,
// the guest writing after it; then a backup copy from the snapshot: mounted
// on the machine's host, the machine registered from it, each disk read
// with a progress line and compared with the disks as at the snapshot and
// the live disks where the guest wrote; unmounted, leaving no copy,
// datastore or mounted snapshot. Prints why when the world has no such
// machine and answers true; false after printing the reason of a failure.
bool ArraySnapshotBackupCopy(IVMInfo* vc, const std::string& worldFile, const std::string& server,
                             const std::string& user, const std::string& password, const std::string& workFolder);

}  // namespace Demo
