// Transfer faults of the simulated server's datastore files.
#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

// A negative times never runs out, since TakeUploadCut only counts down positive values; zero
// turns the cuts off.
void World::ShortenUploads(long long keepBytes, int times) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_llUploadCut = keepBytes < 0 ? 0 : keepBytes;
    m_nUploadCuts = times;
}

// Returns false, leaving keepBytes untouched, when no cut remains.
bool World::TakeUploadCut(long long& keepBytes) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_nUploadCuts == 0) return false;
    if (m_nUploadCuts > 0) --m_nUploadCuts;
    keepBytes = m_llUploadCut;
    return true;
}

}  // namespace VSphereSim
