// Which snapshot of a machine registered from an array snapshot is the one
// the backup job took.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "include/VMInfoStructs.h"

namespace AppAwareSnapshots {
// Name of the snapshot a backup takes of a machine before the array
// snapshot; its description carries the job id.
extern const char* const c_szBackupSnapshotName;
// True for a backup snapshot whose description holds the job id as a whole
// number: job 12 never takes the snapshot of job 123.
bool IsBackupSnapshotOfJob(const VMInfoStructs::SSnapshot& snapshot, const std::string& jobId);
// The first snapshot of the tree, depth first, that the test accepts; null
// when none does. A machine's snapshots of a job sit below any the user took
// before, and the recovery snapshot below the backup's.
const VMInfoStructs::SSnapshot* FindInTree(const std::vector<VMInfoStructs::SSnapshot>& tree,
                                           const std::function<bool(const VMInfoStructs::SSnapshot&)>& accept);
}  // namespace AppAwareSnapshots
