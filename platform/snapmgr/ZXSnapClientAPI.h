// Client of the backup system's snapshot manager: the array snapshot of a
// job's volumes in four steps, the snapshot records of a job, their mounts
// and unmounts (on an ESX host or for the proxy), live mounts, the revert of
// files, the mount-time extension and the pre- and post-snapshot tasks of an
// application.
//
// The client talks to whatever manager the process has installed. Without
// one every request fails, as it would with no manager reachable. Tests
// install ZXSnapClientScript, which answers from a script and records every
// request, or the simulated storage array.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/snapmgr/FileInfo.h"
#include "platform/snapmgr/SMErrors.h"
#include "platform/snapmgr/SMVolSnapInfo.h"

// Phase of a pre- or post-snapshot task.
enum ZXPrePostSnapCmdPhase { ZX_PRE_SNAP_PHASE = 1, ZX_POST_SNAP_PHASE = 2 };

// Backup level of a job as the snapshot manager knows it.
typedef unsigned int ZXBkpLevel;

// What a snapshot manager offers; one per process. Each request answers
// true on success and leaves the reason of a failure in the record
// (setError).
class IZXSnapManager {
public:
    virtual ~IZXSnapManager() = default;
    virtual bool prepareVolumeSnaps(SMVolSnapInfo& info) = 0;
    virtual bool preCreateVolumeSnaps(SMVolSnapInfo& info) = 0;
    virtual bool createVolumeSnaps(SMVolSnapInfo& info) = 0;
    virtual bool postCreateVolumeSnaps(SMVolSnapInfo& info) = 0;
    virtual bool getVolumeSnaps(SMVolSnapInfo& info) = 0;
    virtual bool updateVolumeSnaps(SMVolSnapInfo& info) = 0;
    virtual bool mountVolumes(SMVolSnapInfo& info) = 0;
    virtual bool unmountVolumes(SMVolSnapInfo& info) = 0;
    virtual bool doKELQLiveMount(SMVolSnapInfo& info) = 0;
    virtual bool doKELQLiveUnmount(SMVolSnapInfo& info) = 0;
    virtual bool revertFiles(SMVolSnapInfo& info, const std::vector<FileInfo_t>& files) = 0;
    virtual bool extendSnapVolumeMount(SMVolSnapInfo& info, long volumeId, long extendTime) = 0;
    virtual int runPrePostSnapTask(unsigned long appId, ZXPrePostSnapCmdPhase phase, int status,
                                   ZXBkpLevel level, int jobId) = 0;
};

class ZXSnapClientAPI {
public:
    ZXSnapClientAPI();

    // The array snapshot, in this order; afterwards the record holds the
    // snapshots.
    bool prepareVolumeSnaps(SMVolSnapInfo& info);
    bool preCreateVolumeSnaps(SMVolSnapInfo& info);
    bool createVolumeSnaps(SMVolSnapInfo& info);
    bool postCreateVolumeSnaps(SMVolSnapInfo& info);
    // Fills the record's volumes, snapshots and map for its request.
    bool getVolumeSnaps(SMVolSnapInfo& info);
    // Stores the record's volumes and metadata.
    bool updateVolumeSnaps(SMVolSnapInfo& info);
    bool mountVolumes(SMVolSnapInfo& info);
    bool unmountVolumes(SMVolSnapInfo& info);
    bool doKELQLiveMount(SMVolSnapInfo& info);
    bool doKELQLiveUnmount(SMVolSnapInfo& info);
    // Puts the listed files (paths inside the volume) back as the record's
    // snapshot holds them.
    bool revertFiles(SMVolSnapInfo& info, const std::vector<FileInfo_t>& files);
    // Extends the mount time of the record's volumes (volume id 0: all of
    // them) by extendTime.
    bool extendSnapVolumeMount(SMVolSnapInfo& info, const long& volumeId, const long& extendTime);
    // 0 on success, else the manager's error number.
    int runPrePostSnapTask(unsigned long appId, ZXPrePostSnapCmdPhase phase, int status, ZXBkpLevel level,
                           int jobId);

    // The error of the client's last failed request (0 after a success).
    int getErrCode() const { return m_nErrCode; }
    int getErrCodeAndStr(std::string& text) const {
        text = m_strErr;
        return m_nErrCode;
    }

    // Installs the manager of the process; null: none.
    static void SetManager(std::shared_ptr<IZXSnapManager> manager);

private:
    template <typename Call>
    bool Run(SMVolSnapInfo& info, Call call);

    std::shared_ptr<IZXSnapManager> m_manager;
    int m_nErrCode = 0;
    std::string m_strErr;
};

// Test double: installs itself as the manager for its lifetime, answers from
// the scripted values and records each request.
class ZXSnapClientScript : public IZXSnapManager {
public:
    struct SPrePostCall {
        unsigned long ulAppId;
        int nPhase;
        int nStatus;
        ZXBkpLevel nLevel;
        int nJobId;
    };
    struct SExtendCall {
        long lVolumeId;
        long lExtendTime;
        size_t nVolumes;
    };

    // Answers of getVolumeSnaps: whether it succeeds and the volumes it gives.
    bool bVolumeSnapsResult = true;
    std::vector<SMVolumeInfo> vecAnswerVolumes;
    bool bExtendResult = true;
    int nPrePostResult = 0;
    // Other requests by name ("createVolumeSnaps", "revertFiles", ...):
    // the error code they fail with; absent: they succeed.
    std::map<std::string, int> mapFailures;

    // Requests as they arrived (copies of the records).
    std::vector<SMVolSnapInfo> vecVolumeRequests;
    std::vector<SExtendCall> vecExtendCalls;
    std::vector<SPrePostCall> vecPrePostCalls;
    // Every other request: its name and the record it got.
    std::vector<std::pair<std::string, SMVolSnapInfo>> vecRequests;
    std::vector<std::vector<FileInfo_t>> vecRevertedFiles;

    static std::shared_ptr<ZXSnapClientScript> Install();
    // Removes the manager again.
    static void Uninstall();

    bool prepareVolumeSnaps(SMVolSnapInfo& info) override { return Scripted("prepareVolumeSnaps", info); }
    bool preCreateVolumeSnaps(SMVolSnapInfo& info) override { return Scripted("preCreateVolumeSnaps", info); }
    bool createVolumeSnaps(SMVolSnapInfo& info) override { return Scripted("createVolumeSnaps", info); }
    bool postCreateVolumeSnaps(SMVolSnapInfo& info) override { return Scripted("postCreateVolumeSnaps", info); }
    bool getVolumeSnaps(SMVolSnapInfo& info) override;
    bool updateVolumeSnaps(SMVolSnapInfo& info) override { return Scripted("updateVolumeSnaps", info); }
    bool mountVolumes(SMVolSnapInfo& info) override { return Scripted("mountVolumes", info); }
    bool unmountVolumes(SMVolSnapInfo& info) override { return Scripted("unmountVolumes", info); }
    bool doKELQLiveMount(SMVolSnapInfo& info) override { return Scripted("doKELQLiveMount", info); }
    bool doKELQLiveUnmount(SMVolSnapInfo& info) override { return Scripted("doKELQLiveUnmount", info); }
    bool revertFiles(SMVolSnapInfo& info, const std::vector<FileInfo_t>& files) override;
    bool extendSnapVolumeMount(SMVolSnapInfo& info, long volumeId, long extendTime) override;
    int runPrePostSnapTask(unsigned long appId, ZXPrePostSnapCmdPhase phase, int status, ZXBkpLevel level,
                           int jobId) override;

private:
    bool Scripted(const std::string& name, SMVolSnapInfo& info);
};
