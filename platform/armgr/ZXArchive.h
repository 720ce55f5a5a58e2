// Archive-file creator of the backup system: reserves an archive file for a
// job (a storage-array snapshot leaves its bookkeeping there) and closes it.
//
// The creator talks to whatever archive service the process has installed;
// without one every request fails. Tests install the simulated backup
// system (BackupSystemSim).
#pragma once

#include <memory>
#include <string>

struct CreateArgs_t {
    std::string strName;              // what the archive file is for
    unsigned int nBackupLevel = 0;
    unsigned int nCount = 0;
    unsigned int nAppId = 0;
    unsigned long long ullClientId = 0;
    unsigned long long ullId4 = 0;
    unsigned long long ullId5 = 0;
};

struct CreateRet_t {
    unsigned long long ullSession = 0;   // the reservation's session
    unsigned long long ullArchFileId = 0;
};

struct CloseAfileArgs_t {
    unsigned long long ullSession = 0;
    unsigned long long ullArchFileId = 0;
    unsigned long long ullField3 = 0;
    unsigned long long ullField4 = 0;
};

struct CloseAfileRet_t {
    int nStatus = 0;
};

class IZXArchiveService {
public:
    virtual ~IZXArchiveService() = default;
    virtual int CreateArchiveForSnapBackup(unsigned long long jobId, const CreateArgs_t& args, CreateRet_t& ret) = 0;
    virtual int CloseAfile(unsigned long long jobId, const CloseAfileArgs_t& args, CloseAfileRet_t& ret) = 0;
};

class ZXArchive {
public:
    // jobControl and name are reserved; the flag asks for a session of its
    // own.
    ZXArchive(void* jobControl, bool ownSession, const char* name);

    void SetJobID(unsigned long long jobId) { m_ullJobId = jobId; }
    // Each: 0 on success, else the service's error number.
    int CreateArchiveForSnapBackup(const CreateArgs_t& args, CreateRet_t& ret);
    int closeAfile(const CloseAfileArgs_t& args, CloseAfileRet_t& ret);

    // Installs the archive service of the process; null: none.
    static void SetService(std::shared_ptr<IZXArchiveService> service);

private:
    std::shared_ptr<IZXArchiveService> m_service;
    unsigned long long m_ullJobId = 0;
};
