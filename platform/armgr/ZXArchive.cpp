/*
 * Hands archive requests, with the job id, to the service that was installed when the ZXArchive
 * was constructed. A later SetService affects only objects made after it, as each object keeps its
 * own shared pointer.
 */
#include "platform/armgr/ZXArchive.h"

#include <mutex>

namespace {
std::mutex g_serviceLock;
std::shared_ptr<IZXArchiveService> g_service;
const int kNoService = 1;
}  // namespace

ZXArchive::ZXArchive(void*, bool, const char*) {
    std::lock_guard<std::mutex> hold(g_serviceLock);
    m_service = g_service;
}

int ZXArchive::CreateArchiveForSnapBackup(const CreateArgs_t& args, CreateRet_t& ret) {
    // Checked per request, since the constructor cannot report a missing service.
    if (!m_service) return kNoService;
    return m_service->CreateArchiveForSnapBackup(m_ullJobId, args, ret);
}

int ZXArchive::closeAfile(const CloseAfileArgs_t& args, CloseAfileRet_t& ret) {
    if (!m_service) return kNoService;
    return m_service->CloseAfile(m_ullJobId, args, ret);
}

void ZXArchive::SetService(std::shared_ptr<IZXArchiveService> service) {
    std::lock_guard<std::mutex> hold(g_serviceLock);
    g_service = std::move(service);
}
