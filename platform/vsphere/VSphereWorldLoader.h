// Loads a simulated world from a JSON description (format in the README of
// tools/world/). Unknown keys are errors, so a misspelt key is not silently
// ignored.
#pragma once

#include <memory>
#include <string>

#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

// Null and a reason on failure. root: as for WorldBuilder::Build.
std::shared_ptr<World> LoadWorldFile(const std::string& path, std::string& error,
                                     const std::string& root = std::string());
std::shared_ptr<World> LoadWorldText(const std::string& json, std::string& error,
                                     const std::string& root = std::string());

}  // namespace VSphereSim
