// Steps of the demo agent, each driving the library through IVMInfo only,
// as the backup agent does.
#pragma once

#include <string>

#include "VMInfoExports.h"

namespace Demo {

// Prints hosts, datastores and machines with their disks. The first
// powered-on machine goes into firstRunningVM (name) and its GUID.
void PrintInventory(IVMInfo* vc, std::string& firstRunningVM, std::string& firstRunningGuid);

// Takes a full backup of the machine into backupFolder (one sparse image per
// disk, plus the machine's files), then two incremental ones, each after
// the guest (through the account the world file gives it) wrote onto its
// disks, reading only what changed and applying it to the images. Progress
// goes to stdout; false after printing the reason.
bool BackupVM(IVMInfo* vc, const std::string& vmName, const std::string& vmGuid, const std::string& worldFile,
              const std::string& workFolder, const std::string& backupFolder);

}  // namespace Demo
