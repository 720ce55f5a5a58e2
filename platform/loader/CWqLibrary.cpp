/*
 * Holds at most one dlopen handle per object and turns loader failures into CWqError values. Load
 * has to succeed before GetAddress can find anything, and a second Load is refused until Unload
 * has cleared the handle. Addresses taken from a library must not be used once it is unmapped.
 */
#include "platform/loader/CWqLibrary.h"

#include <dlfcn.h>

#include <cerrno>

namespace {
CWqError LoaderError(int sysCode, const std::string& message) {
    CWqError error(CWqError::FromSystemCode(static_cast<uint32_t>(sysCode)), message);
    error.Push(FX_CODE_LOCATION("CWqLibrary"));
    return error;
}

std::string LastDlError() {
    // dlerror hands out a message once and then clears it, so it is called a single time and the
    // result kept.
    const char* text = dlerror();
    return text ? text : "unknown error";
}
}  // namespace

CWqLibrary::CWqLibrary(bool bUnloadOnDestroy) : m_bUnloadOnDestroy(bUnloadOnDestroy), m_pHandle(nullptr) {}

CWqLibrary::~CWqLibrary() { Unload(); }

CWqError CWqLibrary::Load(const std::string& path, bool bResolveNow) {
    if (m_pHandle) return LoaderError(EBUSY, "Library [" + m_strPath + "] is already loaded");
    if (path.find('/') == std::string::npos)
        return LoaderError(EINVAL, "Library path [" + path + "] names no folder");
    int flags = (bResolveNow ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL;
    // The destructor still calls dlclose; this flag is what keeps the mapping alive after it.
    if (!m_bUnloadOnDestroy) flags |= RTLD_NODELETE;
    void* handle = dlopen(path.c_str(), flags);
    if (!handle) return LoaderError(ELIBACC, LastDlError());
    m_pHandle = handle;
    m_strPath = path;
    return CWqError::Success();
}

CWqError CWqLibrary::GetAddress(const std::string& name, void** address) const {
    if (address) *address = nullptr;
    if (!m_pHandle) return LoaderError(EINVAL, "No library is loaded");
    if (!address) return LoaderError(EINVAL, "No place for the address of [" + name + "]");
    // Drops an error left by an earlier call, so that LastDlError reports this lookup.
    dlerror();
    void* symbol = dlsym(m_pHandle, name.c_str());
    if (!symbol) return LoaderError(ENOENT, LastDlError());
    *address = symbol;
    return CWqError::Success();
}

void CWqLibrary::Unload() {
    if (!m_pHandle) return;
    // A library loaded with RTLD_NODELETE stays mapped after this.
    dlclose(m_pHandle);
    m_pHandle = nullptr;
    m_strPath.clear();
}
