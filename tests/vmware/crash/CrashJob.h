// What an agent keeps of a job between its processes: the disk records of a
// backup and the restore context as the library left it after the last call
// that returned, in a small JSON file, so that a process started after a
// crash cleans up with what the dead one knew.
#pragma once

#include <string>
#include <vector>

#include "include/VMInfoContexts.h"
#include "include/VMInfoStructs.h"

namespace ZxTest {
void SaveDisks(const std::vector<VMInfoStructs::SDisk>& disks, const std::string& path);
std::vector<VMInfoStructs::SDisk> LoadDisks(const std::string& path);
void SaveRestoreJob(const RestoreCtx& ctx, const std::string& path);
// Fills the fields the library writes into ctx from the saved job.
bool LoadRestoreJob(RestoreCtx& ctx, const std::string& path);
}  // namespace ZxTest
