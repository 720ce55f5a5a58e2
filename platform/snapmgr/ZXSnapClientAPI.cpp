#include "platform/snapmgr/ZXSnapClientAPI.h"

#include <mutex>

namespace {
std::mutex g_managerLock;
std::shared_ptr<IZXSnapManager> g_manager;

// Error number of a task that no manager could run.
const int kNoManager = 1;
}  // namespace

ZXSnapClientAPI::ZXSnapClientAPI() {
    std::lock_guard<std::mutex> hold(g_managerLock);
    m_manager = g_manager;
}

bool ZXSnapClientAPI::getVolumeSnaps(SMVolSnapInfo& info) { return m_manager && m_manager->getVolumeSnaps(info); }

bool ZXSnapClientAPI::extendSnapVolumeMount(SMVolSnapInfo& info, const long& volumeId, const long& extendTime) {
    return m_manager && m_manager->extendSnapVolumeMount(info, volumeId, extendTime);
}

int ZXSnapClientAPI::runPrePostSnapTask(unsigned long appId, ZXPrePostSnapCmdPhase phase, int status,
                                        ZXBkpLevel level, int jobId) {
    if (!m_manager) return kNoManager;
    return m_manager->runPrePostSnapTask(appId, phase, status, level, jobId);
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

bool ZXSnapClientScript::getVolumeSnaps(SMVolSnapInfo& info) {
    vecVolumeRequests.push_back(info);
    if (!bVolumeSnapsResult) return false;
    info.getVolumes() = vecAnswerVolumes;
    return true;
}

bool ZXSnapClientScript::extendSnapVolumeMount(SMVolSnapInfo& info, long volumeId, long extendTime) {
    vecExtendCalls.push_back(SExtendCall{volumeId, extendTime, info.getVolumes().size()});
    return bExtendResult;
}

int ZXSnapClientScript::runPrePostSnapTask(unsigned long appId, ZXPrePostSnapCmdPhase phase, int status,
                                           ZXBkpLevel level, int jobId) {
    vecPrePostCalls.push_back(SPrePostCall{appId, static_cast<int>(phase), status, level, jobId});
    return nPrePostResult;
}
