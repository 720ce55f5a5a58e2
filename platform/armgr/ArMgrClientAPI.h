// Client of the backup system's archive manager: the archive files of a
// snapshot job (with the storage node that indexed the job), the details of
// one archive file, and the invalidation of a job's archive files.
//
// The client talks to whatever manager the process has installed; without
// one every request fails. Tests install ArMgrClientScript or the simulated
// backup system (BackupSystemSim).
#pragma once

#include <memory>
#include <string>
#include <vector>

struct ArMgrInvalidateArgs {
    long long llJobId = 0;
    int nZenfoldId = 0;
    std::vector<long> vecArchFileIds;
};

struct ArMgrInvalidateResult {
    std::string strMessage;
};

// Request flag bit: list the files of the snapshot job's own backup.
const unsigned int ARMGR_SNAPJOB_LIST_FLAG_FIRST = 0x1;

struct ArMgrSnapJobFileListArgs {
    long long llJobId = 0;           // the job asking
    unsigned int nClientId = 0;      // the first id of the query (the origin client)
    unsigned int nZenfoldId = 0;
    long long llSnapJobId = 0;       // the job that took the snapshot
    unsigned int nCopyPrecedence = 0;  // 0: the primary copy
    unsigned int nFlags = 0;
};

struct ArMgrArchFileEntry {
    int nFileType = 0;
    unsigned long long ullArchFileId = 0;
    unsigned int nFirstNumber = 0;   // the copy that holds the file
    int nTime = 0;                   // Unix seconds
    bool bValid = true;              // false once invalidated
};

struct ArMgrSnapJobFileListResult {
    std::string strStorageNode;      // the node that indexed the job
    std::vector<ArMgrArchFileEntry> vecArchFiles;
};

struct ArMgrAfileInfoArgs {
    unsigned long long ullArchFileId = 0;
    unsigned int nFirstNumber = 0;
};

struct ArMgrAfileInfoResult {
    int nTime = 0;
    int nFileType = 0;
    bool bValid = true;
};

class IArMgrClient {
public:
    virtual ~IArMgrClient() = default;
    virtual int invalidateArchFilesByJob(const ArMgrInvalidateArgs& args, ArMgrInvalidateResult& result) = 0;
    virtual int getArchFileListForSnapshotJob(const ArMgrSnapJobFileListArgs& args,
                                              ArMgrSnapJobFileListResult& result) = 0;
    virtual int getAfileInfo(const ArMgrAfileInfoArgs& args, ArMgrAfileInfoResult& result) = 0;
};

class ArMgrClientAPI {
public:
    ArMgrClientAPI();
    // Each: 0 on success, else the manager's error number.
    int invalidateArchFilesByJob(const ArMgrInvalidateArgs& args, ArMgrInvalidateResult& result);
    int getArchFileListForSnapshotJob(const ArMgrSnapJobFileListArgs& args, ArMgrSnapJobFileListResult& result);
    int getAfileInfo(const ArMgrAfileInfoArgs& args, ArMgrAfileInfoResult& result);

    // Installs the manager of the process; null: none.
    static void SetManager(std::shared_ptr<IArMgrClient> manager);

private:
    std::shared_ptr<IArMgrClient> m_manager;
};

// Test double: answers from a queue of return codes (the last repeats; an
// empty queue answers 0) and records each request. The list and the file
// details answer with the set results.
class ArMgrClientScript : public IArMgrClient {
public:
    std::vector<int> vecInvalidateResults;
    std::vector<ArMgrInvalidateArgs> vecInvalidateCalls;
    std::vector<int> vecListResults;
    ArMgrSnapJobFileListResult listAnswer;
    std::vector<ArMgrSnapJobFileListArgs> vecListCalls;
    std::vector<int> vecInfoResults;
    ArMgrAfileInfoResult infoAnswer;
    std::vector<ArMgrAfileInfoArgs> vecInfoCalls;

    static std::shared_ptr<ArMgrClientScript> Install();
    static void Uninstall();

    int invalidateArchFilesByJob(const ArMgrInvalidateArgs& args, ArMgrInvalidateResult& result) override;
    int getArchFileListForSnapshotJob(const ArMgrSnapJobFileListArgs& args,
                                      ArMgrSnapJobFileListResult& result) override;
    int getAfileInfo(const ArMgrAfileInfoArgs& args, ArMgrAfileInfoResult& result) override;
};
