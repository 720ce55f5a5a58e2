/*
 * Forwards an index download to the one service installed for the process. The pointer is copied
 * under the lock and called after its release, so a long download does not block
 * SetIndexFileService and the service stays alive until it returns.
 */
#include "platform/armgr/IndexFiles.h"

#include <mutex>

namespace {
std::mutex g_serviceLock;
std::shared_ptr<IIndexFileService> g_service;
const int kNoService = -1;
}  // namespace

int GetIndexFiles(const char* node, unsigned int zenfoldId, unsigned int appId, int timeStamp, long long snapJobId,
                  int version, int kind, const char* destination, const std::list<std::string>& files, int* count) {
    std::shared_ptr<IIndexFileService> service;
    {
        std::lock_guard<std::mutex> hold(g_serviceLock);
        service = g_service;
    }
    // Null texts are refused here because the interface takes std::string, which cannot be built
    // from null.
    if (!service || !node || !destination) return kNoService;
    return service->GetIndexFiles(node, zenfoldId, appId, timeStamp, snapJobId, version, kind, destination, files,
                                  count);
}

void SetIndexFileService(std::shared_ptr<IIndexFileService> service) {
    std::lock_guard<std::mutex> hold(g_serviceLock);
    g_service = std::move(service);
}
