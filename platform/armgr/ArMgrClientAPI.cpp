/*
 * Passes archive manager requests on to the manager installed for the process, and supplies a
 * scripted manager for tests. A client object takes its manager when it is built and forwards each
 * call to it. The global pointer is shared and guarded by a mutex; the forwarded calls run outside
 * that lock.
 */
#include "platform/armgr/ArMgrClientAPI.h"

#include <mutex>

namespace {
std::mutex g_managerLock;
std::shared_ptr<IArMgrClient> g_manager;
const int kNoManager = 1;

// For results {5, 0}, index 0 gives 5, and index 1 and anything later give 0.
int Scripted(const std::vector<int>& results, size_t index) {
    if (results.empty()) return 0;
    return results[index < results.size() ? index : results.size() - 1];
}
}  // namespace

// The manager is copied once. A later SetManager does not reach this object, and the shared
// pointer keeps the old manager alive for it, so install the manager before building clients.
ArMgrClientAPI::ArMgrClientAPI() {
    std::lock_guard<std::mutex> hold(g_managerLock);
    m_manager = g_manager;
}

int ArMgrClientAPI::invalidateArchFilesByJob(const ArMgrInvalidateArgs& args, ArMgrInvalidateResult& result) {
    if (!m_manager) {
        result.strMessage = "No archive manager";
        return kNoManager;
    }
    return m_manager->invalidateArchFilesByJob(args, result);
}

int ArMgrClientAPI::getArchFileListForSnapshotJob(const ArMgrSnapJobFileListArgs& args,
                                                  ArMgrSnapJobFileListResult& result) {
    // The result is left as the caller passed it in this case.
    if (!m_manager) return kNoManager;
    return m_manager->getArchFileListForSnapshotJob(args, result);
}

int ArMgrClientAPI::getAfileInfo(const ArMgrAfileInfoArgs& args, ArMgrAfileInfoResult& result) {
    if (!m_manager) return kNoManager;
    return m_manager->getAfileInfo(args, result);
}

void ArMgrClientAPI::SetManager(std::shared_ptr<IArMgrClient> manager) {
    std::lock_guard<std::mutex> hold(g_managerLock);
    g_manager = std::move(manager);
}

std::shared_ptr<ArMgrClientScript> ArMgrClientScript::Install() {
    std::shared_ptr<ArMgrClientScript> script = std::make_shared<ArMgrClientScript>();
    ArMgrClientAPI::SetManager(script);
    return script;
}

void ArMgrClientScript::Uninstall() { ArMgrClientAPI::SetManager(nullptr); }

int ArMgrClientScript::invalidateArchFilesByJob(const ArMgrInvalidateArgs& args, ArMgrInvalidateResult&) {
    // Taken before the request is recorded, so the first call uses result 0.
    size_t index = vecInvalidateCalls.size();
    vecInvalidateCalls.push_back(args);
    return Scripted(vecInvalidateResults, index);
}

int ArMgrClientScript::getArchFileListForSnapshotJob(const ArMgrSnapJobFileListArgs& args,
                                                     ArMgrSnapJobFileListResult& result) {
    size_t index = vecListCalls.size();
    vecListCalls.push_back(args);
    const int rc = Scripted(vecListResults, index);
    // A scripted failure leaves the caller's result unchanged.
    if (rc == 0) result = listAnswer;
    return rc;
}

int ArMgrClientScript::getAfileInfo(const ArMgrAfileInfoArgs& args, ArMgrAfileInfoResult& result) {
    size_t index = vecInfoCalls.size();
    vecInfoCalls.push_back(args);
    const int rc = Scripted(vecInfoResults, index);
    if (rc == 0) result = infoAnswer;
    return rc;
}
