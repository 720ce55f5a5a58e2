// File record of the snapshot client's revert: the path of one file inside
// its datastore.
#pragma once

#include <string>

struct FileInfo_t {
    std::string strFileName;
};
