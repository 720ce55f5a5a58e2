// The simulated servers stand in for what the real disk kit reaches over the
// network: a world tells the kit stand-in where its datastores lie and which
// servers and accounts exist, so disks of the world open through the kit.
#pragma once

#include <functional>
#include <string>

#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

// What the kit stand-in learns of a world, handed to the three calls of its
// control interface; false, with the reason, when a datastore has no local
// folder.
struct SKitFeedCalls {
    std::function<void(const std::string& name, const std::string& folder)> setDatastore;
    // Optional: datastore UUID -> local folder.
    std::function<void(const std::string& uuid, const std::string& folder)> setVolume;
    std::function<void(const std::string& name)> addServer;
    std::function<void(const std::string& user, const std::string& password)> addAccount;
};
bool FeedDiskKitWith(const SKitFeedCalls& calls, const World& world, std::string& error);

// Loads the kit stand-in's disk library at libraryPath (the very file the
// disk layer loads later, so both share one instance; it stays loaded) and
// tells it about the world. False, with the reason, when the library cannot
// be loaded, is not the stand-in, or a datastore has no local folder.
bool FeedDiskKit(const std::string& libraryPath, const World& world, std::string& error);

// As FeedDiskKit, and again whenever the world's datastores change (the
// world's datastore watcher): a mounted snapshot's datastore opens through
// the kit, and a datastore that went is forgotten.
bool KeepDiskKitFed(const std::string& libraryPath, World& world, std::string& error);

}  // namespace VSphereSim
