// Index download of the backup system: fetches index and metadata files of
// a job from the storage node that indexed it into a folder of the proxy.
//
// The download goes to whatever index service the process has installed;
// without one it fails. Tests install the simulated backup system
// (BackupSystemSim).
#pragma once

#include <list>
#include <memory>
#include <string>

// Kinds of a download: the job's own files, and (bit 0x80) the files of one
// virtual machine of the job, named by its GUID.
const int INDEX_FILES_KIND_JOB = 15;
const int INDEX_FILES_KIND_VM_FLAG = 0x80;

class IIndexFileService {
public:
    virtual ~IIndexFileService() = default;
    virtual int GetIndexFiles(const std::string& node, unsigned int zenfoldId, unsigned int appId, int timeStamp,
                              long long snapJobId, int version, int kind, const std::string& destination,
                              const std::list<std::string>& files, int* count) = 0;
};

// A negative answer is a failure; count (when given) receives the number of
// files fetched. destination is a terminated text.
int GetIndexFiles(const char* node, unsigned int zenfoldId, unsigned int appId, int timeStamp, long long snapJobId,
                  int version, int kind, const char* destination, const std::list<std::string>& files, int* count);

void SetIndexFileService(std::shared_ptr<IIndexFileService> service);
