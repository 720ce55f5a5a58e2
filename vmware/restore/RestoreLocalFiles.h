// Local folders of a restore: the plain files of the staging folder, and a
// private folder of the job's own for files fetched from the datastore.
#pragma once

#include <string>
#include <vector>

namespace ZxRestore {

struct SLocalFile {
    std::string name;
    unsigned long long size = 0;
};

// The plain files of a folder, in the order the file system gives them;
// entries the enumeration marks unusable are passed over.
bool ListLocalFiles(const std::string& folder, std::vector<SLocalFile>& files, std::string& error);

std::string JoinPath(const std::string& folder, const std::string& name);

// A private folder under the agent's temporary folder, removed with what
// it holds when the holder goes; empty when it could not be made.
class CScopedJobTempFolder {
public:
    CScopedJobTempFolder();
    ~CScopedJobTempFolder();
    CScopedJobTempFolder(const CScopedJobTempFolder&) = delete;
    CScopedJobTempFolder& operator=(const CScopedJobTempFolder&) = delete;
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

}  // namespace ZxRestore
