// Path tests and name operations of the in-house base library.
#pragma once

#include <string>

class CWqPath {
public:
    // Tests follow symbolic links (a link to a folder is a folder here).
    static bool Exists(const std::string& path);
    static bool IsDirectory(const std::string& path);
    static bool IsFile(const std::string& path);
    // The extension of the last name of the path without its dot; empty when
    // the name has none.
    static std::string GetExt(const std::string& path);
    // The folder that holds the last name of the path ("." for a bare name,
    // "/" for a name at the root).
    static std::string GetParent(const std::string& path);
    // The folder and the name with one "/" between them.
    static std::string Append(const std::string& folder, const std::string& name);
};
