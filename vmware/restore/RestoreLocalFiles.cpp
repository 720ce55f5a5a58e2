/*
 * Lists the plain files of a folder and keeps a temporary folder for the lifetime of an object.
 * The destructor uses the same listing to find what it must delete, and JoinPath builds the paths
 * for both creation and removal.
 */
#include "vmware/restore/RestoreLocalFiles.h"

#include <stdlib.h>
#include <unistd.h>

#include "common/FileUtils.h"
#include "platform/base/FXPath.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/FXFile.h"

namespace ZxRestore {

bool ListLocalFiles(const std::string& folder, std::vector<SLocalFile>& files, std::string& error) {
    auto_find_handle handle;
    FXFile::CFileData entry;
    CWqError err = FXFile::ZXFindFirstFile(handle, CreateZXFindFirstFileSearchPath(folder), entry);
    if (err.IsError()) {
        error = err.AsString();
        return false;
    }
    // The continue jumps to the loop condition, so a skipped entry still moves the search on.
    do {
        if (!entry.good() || entry.isRelativeFolder() || entry.isDirectory()) continue;
        files.push_back({entry.getFileNameAsString(), entry.getSize()});
    } while (!FXFile::ZXFindNextFile(handle, entry).IsError());
    return true;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    std::string path = folder;
    FXPath::Append(path, name, 0);
    return path;
}

CScopedJobTempFolder::CScopedJobTempFolder() {
    std::string pattern = JoinPath(ZXPI_Base().getVandorTempDirectory(), "zxrestore.XXXXXX");
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated
    // buffer. On failure m_strPath stays empty and the destructor does nothing.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) m_strPath = buffer.data();
}

CScopedJobTempFolder::~CScopedJobTempFolder() {
    if (m_strPath.empty()) return;
    std::vector<SLocalFile> files;
    std::string ignored;
    if (ListLocalFiles(m_strPath, files, ignored))
        for (const auto& f : files) FXFile::RemoveFile(JoinPath(m_strPath, f.name));
    // rmdir takes only an empty folder, so the files are removed first.
    rmdir(m_strPath.c_str());
}

}  // namespace ZxRestore
