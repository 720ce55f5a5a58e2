// The simulated backup system behind the archive creator, the archive
// manager client, the index download and the client directory: archive
// files reserved per job (with their time, copy and validity), the storage
// nodes that indexed each job (one per copy), and each node as a folder
// holding the indexed files of every snapshot job: the job's own files in
// "<node>/<job>/" and a virtual machine's files in "<node>/<job>/<VM GUID>/".
//
// Tests script failures per request ("CreateArchiveForSnapBackup",
// "closeAfile", "getArchFileListForSnapshotJob", "getAfileInfo",
// "invalidateArchFilesByJob", "GetIndexFiles") and read what was asked.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/armgr/ArMgrClientAPI.h"
#include "platform/armgr/IndexFiles.h"
#include "platform/armgr/ZXArchive.h"
#include "platform/armgr/ZXClient.h"

namespace BackupSim {

// File type of the archive file that a snapshot backup reserves.
const int kSnapArchiveFileType = 6;

class BackupSystemSim : public IArMgrClient,
                        public IZXArchiveService,
                        public IIndexFileService,
                        public IZXClientDirectory {
public:
    // folder: where the storage nodes keep their files; it stays the
    // caller's to remove.
    explicit BackupSystemSim(const std::string& folder);
    // Makes a new system the one of the process (all four services).
    static std::shared_ptr<BackupSystemSim> Install(const std::string& folder);
    static void Uninstall();

    // ---- what the system holds ----
    struct SArchiveFile {
        unsigned long long ullId = 0;
        unsigned long long ullJobId = 0;
        int nFileType = kSnapArchiveFileType;
        CreateArgs_t args;
        int nTime = 0;
        unsigned int nCopy = 1;
        bool bClosed = false;
        bool bValid = true;
    };
    void AddClient(unsigned int id, const std::string& name);
    // The node that indexed the job's copy (precedence 0 and 1: the primary
    // copy); the node must be a known client.
    bool SetJobStorageNode(unsigned long long jobId, const std::string& node, unsigned int copyPrecedence = 0);
    // An archive file of a job other than by reservation (an index file, a
    // second copy); gives its id.
    unsigned long long AddArchiveFile(unsigned long long jobId, int fileType, int time, unsigned int copy = 1);
    // Copies a file of the proxy into the node that indexed the job's primary
    // copy: as one of the job's files, or as one of the machine's files.
    bool IndexJobFile(unsigned long long jobId, const std::string& sourcePath);
    bool IndexVMFile(unsigned long long jobId, const std::string& vmGuid, const std::string& sourcePath);
    std::vector<SArchiveFile> ArchiveFiles() const;
    // Time of the reservations; the default is the wall clock.
    void SetClock(std::function<int()> clock);

    // ---- test control ----
    // The next `times` requests of that name (-1: every one) fail with the
    // code (GetIndexFiles answers it negated).
    void FailCall(const std::string& request, int code, int times = -1);
    int CallCount(const std::string& request) const;
    std::vector<ArMgrSnapJobFileListArgs> ListRequests() const;
    std::vector<ArMgrInvalidateArgs> InvalidateRequests() const;
    struct SIndexRequest {
        std::string strNode;
        unsigned int nZenfoldId;
        unsigned int nAppId;
        int nTime;
        long long llSnapJobId;
        int nVersion;
        int nKind;
        std::string strDestination;
        std::list<std::string> files;
        bool bCount;
    };
    std::vector<SIndexRequest> IndexRequests() const;

    // ---- services ----
    int invalidateArchFilesByJob(const ArMgrInvalidateArgs& args, ArMgrInvalidateResult& result) override;
    int getArchFileListForSnapshotJob(const ArMgrSnapJobFileListArgs& args,
                                      ArMgrSnapJobFileListResult& result) override;
    int getAfileInfo(const ArMgrAfileInfoArgs& args, ArMgrAfileInfoResult& result) override;
    int CreateArchiveForSnapBackup(unsigned long long jobId, const CreateArgs_t& args, CreateRet_t& ret) override;
    int CloseAfile(unsigned long long jobId, const CloseAfileArgs_t& args, CloseAfileRet_t& ret) override;
    int GetIndexFiles(const std::string& node, unsigned int zenfoldId, unsigned int appId, int timeStamp,
                      long long snapJobId, int version, int kind, const std::string& destination,
                      const std::list<std::string>& files, int* count) override;
    std::string ClientName(const std::string& text, int nameType) override;

private:
    bool Begin(const std::string& request, int& code);
    std::string NodeOf(unsigned long long jobId, unsigned int copyPrecedence) const;
    bool CopyInto(const std::string& source, const std::string& folder);

    std::string m_strFolder;
    mutable std::mutex m_lock;
    std::function<int()> m_clock;
    std::map<unsigned int, std::string> m_clients;
    std::map<unsigned long long, std::map<unsigned int, std::string>> m_jobNodes;
    std::map<unsigned long long, SArchiveFile> m_files;
    unsigned long long m_ullNextId = 1001;
    unsigned long long m_ullNextSession = 1;
    struct SFailure {
        int code;
        int times;
    };
    std::map<std::string, SFailure> m_failures;
    std::map<std::string, int> m_calls;
    std::vector<ArMgrSnapJobFileListArgs> m_listRequests;
    std::vector<ArMgrInvalidateArgs> m_invalidateRequests;
    std::vector<SIndexRequest> m_indexRequests;
};

}  // namespace BackupSim
