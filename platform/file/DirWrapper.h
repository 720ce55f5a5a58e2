// Directory stream of the in-house file enumeration.
#pragma once

#include <dirent.h>

#include <string>

struct DIR_Wrapper {
    DIR* pDir = nullptr;
    std::string strFolder;   // the folder being enumerated
    std::string strPattern;  // the name pattern of the search, "*" for all
};

// Closes the stream and frees the wrapper; null is allowed.
inline void CloseDirAndChangeDir(DIR_Wrapper* w) {
    if (!w) return;
    if (w->pDir) closedir(w->pDir);
    delete w;
}
