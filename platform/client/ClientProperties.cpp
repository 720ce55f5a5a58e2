/*
 * Keeps the marks in one set of client ids, so separate objects with the same id see the same
 * mark. Lock and set are never freed, which keeps them usable during process exit.
 */
#include "platform/client/ClientProperties.h"

#include <mutex>
#include <set>

namespace {
std::mutex& Lock() {
    static std::mutex* c_lock = new std::mutex;
    return *c_lock;
}
std::set<uint64_t>& Archived() {
    static std::set<uint64_t>* c_archived = new std::set<uint64_t>;
    return *c_archived;
}
}  // namespace

void ClientProperties::setClientArchived(bool archived) {
    std::lock_guard<std::mutex> hold(Lock());
    if (archived)
        Archived().insert(m_nClientId);
    else
        Archived().erase(m_nClientId);
}

bool ClientProperties::isClientArchived() const {
    std::lock_guard<std::mutex> hold(Lock());
    return Archived().count(m_nClientId) != 0;
}
