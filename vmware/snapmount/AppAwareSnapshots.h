// Which snapshot of a machine registered from an array snapshot is the one
// the backup job took.
#pragma once

#include <string>

#include "include/VMInfoStructs.h"

namespace AppAwareSnapshots {
// Name of the snapshot a backup takes of a machine before the array
// snapshot; its description carries the job id.
extern const char* const c_szBackupSnapshotName;
// True for a backup snapshot whose description holds the job id as a whole
// number: job 12 never takes the snapshot of job 123.
bool IsBackupSnapshotOfJob(const VMInfoStructs::SSnapshot& snapshot, const std::string& jobId);
}  // namespace AppAwareSnapshots
