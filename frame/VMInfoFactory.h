// Parts of the object factory that tests reach directly.
#pragma once

#include <string>

#include "IVMInfo.h"

namespace VMInfoFactory {
// Loads the plug-in library fileName from homeDirectory and asks its entry
// for an object of the type; null (with the failure logged) when the home
// directory is empty, the library or entry is missing or the entry fails.
IVMInfo* LoadPluginObject(const std::string& homeDirectory, const std::string& fileName,
                          const std::string& entryName, VirtualServerInstanceType type);
}  // namespace VMInfoFactory
