// Path operations of the in-house base library.
#pragma once

#include <string>

#include "platform/base/CWqError.h"

namespace FXPath {
// Appends part to path with one "/" between them; flags are reserved.
CWqError Append(std::string& path, const std::string& part, int flags = 0);
// The joined path.
std::string Join(const std::string& dir, const std::string& name);
// Appends "/" through Append and returns that call's error value.
CWqError AppendTrailingDelimiter(std::string& path);
// 1 when something exists at the path (links followed), else 0.
int DoesPathExist(const std::string& path);
}  // namespace FXPath
