#include "platform/armgr/ArMgrClientAPI.h"

#include <mutex>

namespace {
std::mutex g_managerLock;
std::shared_ptr<IArMgrClient> g_manager;
const int kNoManager = 1;
}  // namespace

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
    size_t index = vecInvalidateCalls.size();
    vecInvalidateCalls.push_back(args);
    if (vecInvalidateResults.empty()) return 0;
    return vecInvalidateResults[index < vecInvalidateResults.size() ? index : vecInvalidateResults.size() - 1];
}
