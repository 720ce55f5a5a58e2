// Loader of shared libraries: loads one library by path and looks up its
// unmangled entries.
#pragma once

#include <string>

#include "platform/base/CWqError.h"

class CWqLibrary {
public:
    // With bUnloadOnDestroy false the library stays loaded for the rest of the
    // process once loaded (objects it made may outlive the loader).
    explicit CWqLibrary(bool bUnloadOnDestroy);
    ~CWqLibrary();
    CWqLibrary(const CWqLibrary&) = delete;
    CWqLibrary& operator=(const CWqLibrary&) = delete;

    // Loads the library at path; bResolveNow binds every symbol at load time
    // (a library with unresolved symbols fails here, not at its first call).
    // A path without a folder is refused, so the system search path is never
    // used.
    CWqError Load(const std::string& path, bool bResolveNow);
    // The address of an entry of the loaded library.
    CWqError GetAddress(const std::string& name, void** address) const;
    bool IsLoaded() const { return m_pHandle != nullptr; }
    // Drops the loader's reference; a library loaded to stay remains mapped.
    void Unload();

private:
    bool m_bUnloadOnDestroy;
    void* m_pHandle;
    std::string m_strPath;
};
