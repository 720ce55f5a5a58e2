/*
 * Passes snapshot requests from a client object to the one manager installed in the process, and
 * implements a scripted manager for tests. SetManager stores a shared pointer in a global and the
 * client's constructor copies it, so a manager has to be installed before the client is made.
 * Requests that carry a record go through Run, which leaves the outcome in both the record and the
 * client's error fields.
 */
#include "platform/snapmgr/ZXSnapClientAPI.h"

#include <mutex>

namespace {
std::mutex g_managerLock;
std::shared_ptr<IZXSnapManager> g_manager;

const char* const kNoManagerText = "No snapshot manager is reachable.";
}  // namespace

ZXSnapClientAPI::ZXSnapClientAPI() {
    std::lock_guard<std::mutex> hold(g_managerLock);
    // The copy keeps the manager alive for this client even if SetManager replaces it later; a
    // client built while none was installed stays without one.
    m_manager = g_manager;
}

template <typename Call>
bool ZXSnapClientAPI::Run(SMVolSnapInfo& info, Call call) {
    if (!m_manager) {
        info.setError(ZXSM_ERR_NO_MANAGER, kNoManagerText);
        m_nErrCode = ZXSM_ERR_NO_MANAGER;
        m_strErr = kNoManagerText;
        return false;
    }
    // Clears what an earlier request left in a reused record, so that its old code is not taken
    // for the reason of a new failure.
    info.setError(0, std::string());
    const bool ok = call(*m_manager);
    m_nErrCode = ok ? 0 : info.getErrorCode();
    m_strErr = ok ? std::string() : info.getErrorString();
    // A failure always carries a code, also from a manager that gave none.
    if (!ok && m_nErrCode == 0) {
        // The scripted getVolumeSnaps, for one, can return false without setting an error: code 0
        // then becomes ZXSM_ERR_BAD_REQUEST in client and record alike, and the text is kept.
        m_nErrCode = ZXSM_ERR_BAD_REQUEST;
        info.setError(m_nErrCode, m_strErr);
    }
    return ok;
}

#define ZX_SNAP_CLIENT_CALL(name)                                                           \
    bool ZXSnapClientAPI::name(SMVolSnapInfo& info) {                                     \
        return Run(info, [&info](IZXSnapManager& manager) { return manager.name(info); }); \
    }
ZX_SNAP_CLIENT_CALL(prepareVolumeSnaps)
ZX_SNAP_CLIENT_CALL(preCreateVolumeSnaps)
ZX_SNAP_CLIENT_CALL(createVolumeSnaps)
ZX_SNAP_CLIENT_CALL(postCreateVolumeSnaps)
ZX_SNAP_CLIENT_CALL(getVolumeSnaps)
ZX_SNAP_CLIENT_CALL(updateVolumeSnaps)
ZX_SNAP_CLIENT_CALL(mountVolumes)
ZX_SNAP_CLIENT_CALL(unmountVolumes)
ZX_SNAP_CLIENT_CALL(doKELQLiveMount)
ZX_SNAP_CLIENT_CALL(doKELQLiveUnmount)
#undef ZX_SNAP_CLIENT_CALL

bool ZXSnapClientAPI::revertFiles(SMVolSnapInfo& info, const std::vector<FileInfo_t>& files) {
    return Run(info, [&](IZXSnapManager& manager) { return manager.revertFiles(info, files); });
}

bool ZXSnapClientAPI::extendSnapVolumeMount(SMVolSnapInfo& info, const long& volumeId, const long& extendTime) {
    return Run(info, [&](IZXSnapManager& manager) { return manager.extendSnapVolumeMount(info, volumeId, extendTime); });
}

// Has no record to carry an error, so it does not use Run; the manager's number is returned and
// also kept for getErrCode.
int ZXSnapClientAPI::runPrePostSnapTask(unsigned long appId, ZXPrePostSnapCmdPhase phase, int status,
                                        ZXBkpLevel level, int jobId) {
    if (!m_manager) {
        m_nErrCode = ZXSM_ERR_NO_MANAGER;
        m_strErr = kNoManagerText;
        return m_nErrCode;
    }
    m_nErrCode = m_manager->runPrePostSnapTask(appId, phase, status, level, jobId);
    m_strErr.clear();
    return m_nErrCode;
}

void ZXSnapClientAPI::SetManager(std::shared_ptr<IZXSnapManager> manager) {
    std::lock_guard<std::mutex> hold(g_managerLock);
    g_manager = std::move(manager);
}

std::shared_ptr<ZXSnapClientScript> ZXSnapClientScript::Install() {
    std::shared_ptr<ZXSnapClientScript> script = std::make_shared<ZXSnapClientScript>();
    ZXSnapClientAPI::SetManager(script);
    return script;
}

void ZXSnapClientScript::Uninstall() { ZXSnapClientAPI::SetManager(nullptr); }

// Logs the record before looking for a failure, so the copy shows it as it arrived and failed
// requests are logged too. With mapFailures["mountVolumes"] = 5, mountVolumes returns false with
// code 5 and the text "mountVolumes failed".
bool ZXSnapClientScript::Scripted(const std::string& name, SMVolSnapInfo& info) {
    vecRequests.emplace_back(name, info);
    auto failure = mapFailures.find(name);
    if (failure == mapFailures.end()) return true;
    info.setError(failure->second, name + " failed");
    return false;
}

// Obeys bVolumeSnapsResult and not mapFailures; on failure the record is left as it came.
bool ZXSnapClientScript::getVolumeSnaps(SMVolSnapInfo& info) {
    vecVolumeRequests.push_back(info);
    if (!bVolumeSnapsResult) return false;
    info.getVolumes() = vecAnswerVolumes;
    return true;
}

bool ZXSnapClientScript::revertFiles(SMVolSnapInfo& info, const std::vector<FileInfo_t>& files) {
    vecRevertedFiles.push_back(files);
    return Scripted("revertFiles", info);
}

bool ZXSnapClientScript::extendSnapVolumeMount(SMVolSnapInfo& info, long volumeId, long extendTime) {
    // Keeps the number of volumes, not the record itself.
    vecExtendCalls.push_back(SExtendCall{volumeId, extendTime, info.getVolumes().size()});
    return bExtendResult;
}

int ZXSnapClientScript::runPrePostSnapTask(unsigned long appId, ZXPrePostSnapCmdPhase phase, int status,
                                           ZXBkpLevel level, int jobId) {
    vecPrePostCalls.push_back(SPrePostCall{appId, static_cast<int>(phase), status, level, jobId});
    return nPrePostResult;
}
