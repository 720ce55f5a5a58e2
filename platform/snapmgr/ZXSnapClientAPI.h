// Client of the backup system's snapshot manager: the snapshot volumes of a
// job, the mount-time extension of mounted snapshot volumes and the pre- and
// post-snapshot tasks of an application.
//
// The client talks to whatever manager the process has installed. Without
// one every request fails, as it would with no manager reachable. Tests
// install ZXSnapClientScript, which answers from a script and records every
// request.
#pragma once

#include <memory>
#include <vector>

#include "platform/snapmgr/SMVolSnapInfo.h"

// Phase of a pre- or post-snapshot task.
enum ZXPrePostSnapCmdPhase { ZX_PRE_SNAP_PHASE = 1, ZX_POST_SNAP_PHASE = 2 };

// Backup level of a job as the snapshot manager knows it.
typedef unsigned int ZXBkpLevel;

// What a snapshot manager offers; one per process.
class IZXSnapManager {
public:
    virtual ~IZXSnapManager() = default;
    virtual bool getVolumeSnaps(SMVolSnapInfo& info) = 0;
    virtual bool extendSnapVolumeMount(SMVolSnapInfo& info, long volumeId, long extendTime) = 0;
    virtual int runPrePostSnapTask(unsigned long appId, ZXPrePostSnapCmdPhase phase, int status,
                                   ZXBkpLevel level, int jobId) = 0;
};

class ZXSnapClientAPI {
public:
    ZXSnapClientAPI();

    // Fills the record's volumes for its request; true on success.
    bool getVolumeSnaps(SMVolSnapInfo& info);
    // Extends the mount time of the record's volumes (volume id 0: all of
    // them) by extendTime; true on success.
    bool extendSnapVolumeMount(SMVolSnapInfo& info, const long& volumeId, const long& extendTime);
    // 0 on success, else the manager's error number.
    int runPrePostSnapTask(unsigned long appId, ZXPrePostSnapCmdPhase phase, int status, ZXBkpLevel level,
                           int jobId);

    // Installs the manager of the process; null: none.
    static void SetManager(std::shared_ptr<IZXSnapManager> manager);

private:
    std::shared_ptr<IZXSnapManager> m_manager;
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

    // Requests as they arrived (copies of the records).
    std::vector<SMVolSnapInfo> vecVolumeRequests;
    std::vector<SExtendCall> vecExtendCalls;
    std::vector<SPrePostCall> vecPrePostCalls;

    static std::shared_ptr<ZXSnapClientScript> Install();
    // Removes the manager again.
    static void Uninstall();

    bool getVolumeSnaps(SMVolSnapInfo& info) override;
    bool extendSnapVolumeMount(SMVolSnapInfo& info, long volumeId, long extendTime) override;
    int runPrePostSnapTask(unsigned long appId, ZXPrePostSnapCmdPhase phase, int status, ZXBkpLevel level,
                           int jobId) override;
};
