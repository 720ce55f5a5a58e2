/*
 * Joins path texts without touching the file system, except for DoesPathExist, which asks stat.
 */
#include "platform/base/FXPath.h"

#include <sys/stat.h>

namespace FXPath {
CWqError Append(std::string& path, const std::string& part, int /*flags*/) {
    if (part.empty()) return CWqError::Success();
    if (path.empty()) {
        path = part;
        return CWqError::Success();
    }
    // Only one slash is dropped at the joint: "a/" and "/b" give "a/b", while "a/" and "//b" give
    // "a//b".
    bool slashEnd = path.back() == '/';
    bool slashStart = part.front() == '/';
    if (slashEnd && slashStart)
        path += part.substr(1);
    else if (slashEnd || slashStart)
        path += part;
    else
        path += "/" + part;
    return CWqError::Success();
}

std::string Join(const std::string& dir, const std::string& name) {
    std::string p = dir;
    Append(p, name);
    return p;
}

CWqError AppendTrailingDelimiter(std::string& path) { return Append(path, "/", 0); }

int DoesPathExist(const std::string& path) {
    // Every stat failure counts as absent, including a directory that may not be searched.
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 ? 1 : 0;
}
}  // namespace FXPath
