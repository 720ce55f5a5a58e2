// A simulated world kept in a folder, so that it outlives the process that
// served it, as a real vCenter outlives a dead agent: the next process opens
// the folder and finds the machines, snapshots, disks, registrations,
// datastores and tasks as the last one left them.
//
// The folder holds the datastores' files (as the world's root), the records
// ("world-state.json") and a lock file. Records are saved after every bridge
// call that changed them, by a new file renamed over the old one once it and
// the files the records name are on disk, so a process killed at any instant
// leaves the old records or the new ones whole. Files a call removes go after
// the records that let go of them. Snapshot and disk-chain files keep their
// own order (the machine's snapshot index is written before the layers it
// let go of are removed): on opening, a machine whose record names a layer
// that is no longer there takes its snapshots and layers from those files,
// and a machine whose configuration file is gone leaves the inventory.
//
// One process at a time: the folder's lock is held while the world lives and
// the kernel lets go of it when the process dies, however it dies. A second
// process that opens the folder meanwhile is refused with the text of
// WorldInUseText().
#pragma once

#include <memory>
#include <string>

#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

// Opens the world kept in the folder (made when missing): the records as
// they stand, or the description file's world laid out in the folder when
// there are none yet. Null and a reason on failure.
std::shared_ptr<World> OpenKeptWorld(const std::string& folder, const std::string& descriptionFile,
                                     std::string& error);
// Keeps an existing world in the folder (its root) from now on: takes the
// folder's lock and saves the records. For worlds a test built in that
// folder; false and a reason when another process holds the folder.
bool KeepWorld(World& world, std::string& error);

// The records file and the lock file of a folder.
std::string WorldStateFile(const std::string& folder);
std::string WorldLockFile(const std::string& folder);
std::string WorldInUseText(const std::string& folder);

// Every file the world's records name that is not there (datastore paths):
// configuration files, disk layers with their extents, snapshot files.
std::vector<std::string> MissingRecordedFiles(World& world);

}  // namespace VSphereSim
