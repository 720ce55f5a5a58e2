/*
 * Answers path questions in two ways: the tests ask the file system through stat, so a failing
 * stat counts as "no", while the name operations work on the text alone.
 */
#include "platform/file/CWqPath.h"

#include <sys/stat.h>

#include "platform/base/FXPath.h"

bool CWqPath::Exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool CWqPath::IsDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CWqPath::IsFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string CWqPath::GetExt(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: in "a.d/file" the dot is at 1 and the name
    // starts at 4, so the result is empty. ".rc" gives "rc".
    if (dot == std::string::npos || dot < start) return std::string();
    return path.substr(dot + 1);
}

std::string CWqPath::Append(const std::string& folder, const std::string& name) {
    return FXPath::Join(folder, name);
}

// Trailing slashes are dropped first, so "/a/b/" gives "/a"; "/" stays "/".
std::string CWqPath::GetParent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : trimmed.substr(0, slash);
}
