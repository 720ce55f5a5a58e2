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

// Restores the backed-up machine as a new machine named newName (a full-VM
// restore, as the agent runs one): its files from backupFolder, each disk
// written from its image with a progress line, the machine powered on; then
// mounts the new machine and compares its disks with the images. False
// after printing the reason.
bool RestoreVM(IVMInfo* vc, const std::string& vmName, const std::string& vmGuid,
               const std::vector<BackedUpDisk>& disks, const std::string& backupFolder, const std::string& workFolder,
               const std::string& newName);

}  // namespace Demo
