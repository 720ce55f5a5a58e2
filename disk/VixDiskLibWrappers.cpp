/*
 * Ties memory shared with the disk kit to the lifetime of C++ objects. Error texts are copied and
 * handed straight back, while a connect record and the texts its fields point to live until the
 * wrapper goes. The function table must be filled before a wrapper is built, or the fallbacks
 * apply.
 */
#include "disk/VixDiskLibWrappers.h"

#include <cstring>

#include "disk/VixDiskLibFunctions.h"

namespace {
void Wipe(std::vector<char>& bytes) {
    // Volatile keeps the compiler from dropping writes to memory that is about to be freed.
    volatile char* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = '\0';
}
}  // namespace

VixDiskLibErrWrapper::VixDiskLibErrWrapper(VixError error, int line) : m_nError(error), m_nLine(line) {
    // The text is the kit's only when it can also be given back.
    if (g_vixDiskLib.VixDiskLib_GetErrorText && g_vixDiskLib.VixDiskLib_FreeErrorText) {
        char* text = g_vixDiskLib.VixDiskLib_GetErrorText(error, nullptr);
        if (text) {
            m_sDescription = text;
            g_vixDiskLib.VixDiskLib_FreeErrorText(text);
        }
    }
    // Also covers an empty text from the kit, so the description is never empty.
    if (m_sDescription.empty()) m_sDescription = "Unknown disk kit error";
}

VixDiskLibConnectParamsWrapper::VixDiskLibConnectParamsWrapper() : m_pParams(nullptr), m_bKitRecord(false) {
    if (g_vixDiskLib.VixDiskLib_AllocateConnectParams && g_vixDiskLib.VixDiskLib_FreeConnectParams) {
        m_pParams = g_vixDiskLib.VixDiskLib_AllocateConnectParams();
        m_bKitRecord = m_pParams != nullptr;
    }
    // The parentheses zero the record.
    if (!m_pParams) m_pParams = new VixDiskLibConnectParams();
}

VixDiskLibConnectParamsWrapper::~VixDiskLibConnectParamsWrapper() {
    for (std::unique_ptr<Text>& t : m_texts)
        if (t->secret) Wipe(t->bytes);
    VixDiskLibConnectParams* p = m_pParams;
    p->vmxSpec = nullptr;
    p->serverName = nullptr;
    p->thumbPrint = nullptr;
    std::memset(&p->creds, 0, sizeof(p->creds));
    // The record must go back to the allocator it came from.
    if (m_bKitRecord)
        g_vixDiskLib.VixDiskLib_FreeConnectParams(p);
    else
        delete p;
}

char* VixDiskLibConnectParamsWrapper::Keep(const std::string& text, bool secret) {
    std::unique_ptr<Text> t(new Text);
    // Sized once, so no copy of a secret is left behind by a reallocation.
    t->bytes.reserve(text.size() + 1);
    t->bytes.assign(text.begin(), text.end());
    t->bytes.push_back('\0');
    t->secret = secret;
    char* out = t->bytes.data();
    // Each text has its own heap object, so the returned pointer stays valid when the vector
    // grows.
    m_texts.push_back(std::move(t));
    return out;
}
