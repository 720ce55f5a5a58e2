// Construction and destruction of CVMInfo, the instance-handle registry and
// the shutdown hooks.
#include "frame/VMInfo.h"

#include <algorithm>

#include "platform/base/NoDestructor.h"

namespace {
NoDestructor<std::set<UINT64>> s_instanceHandles;
NoDestructor<ZxCriticalSection> s_instanceHandlesLock;
NoDestructor<std::vector<void (*)()>> s_shutdownCallbacks;
NoDestructor<ZxCriticalSection> s_shutdownCallbacksLock;
}  // namespace

std::set<UINT64>& CVMInfo::c_vmInfoInstanceHandleList = *s_instanceHandles.get();
ZxCriticalSection& CVMInfo::c_vmInfoInstanceHandleListLock = *s_instanceHandlesLock.get();
std::vector<void (*)()>& CVMInfo::c_shutdownCallbacks = *s_shutdownCallbacks.get();
ZxCriticalSection& CVMInfo::c_shutdownCallbacksLock = *s_shutdownCallbacksLock.get();

CVMInfo::CVMInfo(VirtualServerInstanceType type) : m_eInstanceType(type) {
    AddThisToInstanceHandleList();
    ResetCaches();
    m_evDebug.DebugLvl(2, "CVMInfo::CVMInfo(VirtualServerInstanceType)", "Start >>>");
}

CVMInfo::CVMInfo() {
    AddThisToInstanceHandleList();
}

CVMInfo::~CVMInfo() {
    m_evDebug.DebugLvl(2, "virtual CVMInfo::~CVMInfo()", "Start >>>");
    // First, so that CheckIsJobCancelledByHandle no longer reaches this object
    // while its members go away.
    RemoveThisFromInstanceHandleList();
}

void CVMInfo::ResetCaches() {
    m_vecHostInfoCache.clear();
    m_vecDSInfoCache.clear();
    m_vecRPInfoCache.clear();
    m_vecVAppInfoCache.clear();
    m_vecDCInfoCache.clear();
    m_vecClusterInfoCache.clear();
    m_ullHostCacheMask = 0;
    m_nHostCacheParam = 0;
    m_ullDSCacheMask = 0;
    m_nDSCacheParam = 0;
    m_ullRPCacheMask = 0;
    m_nRPCacheParam = 0;
    m_ullVAppCacheMask = 0;
    m_nVAppCacheParam = 0;
    m_ullDCCacheMask = 0;
    m_nDCCacheParam = 0;
    m_ullClusterCacheMask = 0;
    m_nClusterCacheParam = 0;
}

// ---------------------------------------------------------------------------
// Instance handles

void CVMInfo::AddThisToInstanceHandleList() {
    ZxCriticalSectionLock lock(&c_vmInfoInstanceHandleListLock);
    c_vmInfoInstanceHandleList.insert(reinterpret_cast<UINT64>(this));
}

void CVMInfo::RemoveThisFromInstanceHandleList() {
    ZxCriticalSectionLock lock(&c_vmInfoInstanceHandleListLock);
    c_vmInfoInstanceHandleList.erase(reinterpret_cast<UINT64>(this));
}

CVMInfo* CVMInfo::GetInfoPointerFromInstanceHandle(UINT64 handle) {
    try {
        ZxCriticalSectionLock lock(&c_vmInfoInstanceHandleListLock);
        if (c_vmInfoInstanceHandleList.count(handle) == 0) return nullptr;
        return reinterpret_cast<CVMInfo*>(handle);
    } catch (...) {
        return nullptr;
    }
}

int CVMInfo::CheckIsJobCancelledByHandle(UINT64 handle) {
    try {
        // Held across the query: the object's destructor removes its handle
        // under the same lock before any member is torn down.
        ZxCriticalSectionLock lock(&c_vmInfoInstanceHandleListLock);
        if (c_vmInfoInstanceHandleList.count(handle) == 0) return 0;
        return reinterpret_cast<CVMInfo*>(handle)->IsJobCancelled() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Shutdown hooks

void CVMInfo::RegisterShutdown(void (*hook)()) {
    if (!hook) return;
    ZxCriticalSectionLock lock(&c_shutdownCallbacksLock);
    if (std::find(c_shutdownCallbacks.begin(), c_shutdownCallbacks.end(), hook) != c_shutdownCallbacks.end())
        return;
    c_shutdownCallbacks.push_back(hook);
}

void CVMInfo::Shutdown() {
    // The list is taken out under the lock and run without it, so a hook that
    // waits for a job thread which is constructing an object (and so
    // registering a hook) cannot deadlock.
    std::vector<void (*)()> hooks;
    {
        ZxCriticalSectionLock lock(&c_shutdownCallbacksLock);
        hooks.swap(c_shutdownCallbacks);
    }
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}
