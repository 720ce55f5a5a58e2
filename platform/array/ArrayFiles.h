// File copies of the simulated storage array: a snapshot or a clone shares
// the blocks of its source where the file system can (reflink), else it is
// a sparse copy that keeps the holes.
#pragma once

#include <string>

namespace ArraySim {

// Copies one regular file; the target is replaced.
bool CloneFile(const std::string& from, const std::string& to, std::string& error);
// Copies a folder with its subfolders and regular files (links are not
// followed and not copied: they could reach outside the volume).
bool CloneTree(const std::string& from, const std::string& to, std::string& error);
// Removes a folder or file with everything in it; missing is fine.
void RemoveTree(const std::string& path);
// True for a relative path that stays inside its folder: not empty, not
// absolute, no ".." part.
bool IsContainedPath(const std::string& relative);

}  // namespace ArraySim
