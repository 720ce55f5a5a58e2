/*
 * Builds error values that carry a code, a formatted message and a stack of code locations, and
 * renders them as one line of text. The two factories format their arguments, convert the system
 * code, then push the caller's location. Copies of an error share one private part until a push
 * separates them.
 */
#include "platform/base/CWqError.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
std::string VFormat(const char* fmt, va_list ap) {
    va_list copy;
    // The measuring pass uses up a va_list, so it runs on a copy and leaves ap for the real write.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    // One extra byte holds the terminator vsnprintf writes; the resize below drops it.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&out[0], out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}
}  // namespace

CWqError::CWqError(uint32_t code, const std::string& message) : m_code(code) {
    m_priv = std::make_shared<FXErrorPrivate>();
    m_priv->message = message;
}

const std::string& CWqError::Message() const {
    // Static because a reference is returned, which must outlive the call when there is no private
    // part.
    static const std::string empty;
    return m_priv ? m_priv->message : empty;
}

std::string CWqError::AsString() const {
    if (!IsError()) return "Success";
    std::string out = "Error [0x";
    char buf[16];
    // Code 13 gives "0000000D": eight digits and the terminator fit the buffer.
    snprintf(buf, sizeof(buf), "%08X", m_code);
    out += buf;
    out += "]";
    if (m_priv) {
        if (!m_priv->message.empty()) out += " " + m_priv->message;
        for (const FXCodeLocation& l : m_priv->locations) {
            out += " at ";
            out += l.file ? l.file : "?";
            out += ":";
            out += std::to_string(l.line);
        }
    }
    return out;
}

CWqError& CWqError::Push(const FXCodeLocation& where) {
    if (!m_priv) {
        m_priv = std::make_shared<FXErrorPrivate>();
    } else if (m_priv.use_count() > 1) {
        // Copies share the private part; a push on one must not show in the
        // others' stacks.
        m_priv = std::make_shared<FXErrorPrivate>(*m_priv);
    }
    m_priv->locations.push_back(where);
    return *this;
}

namespace FXErrorUtil {
CWqError ErrorWin32(const FXCodeLocation& where, uint32_t sysCode, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = VFormat(fmt, ap);
    va_end(ap);
    CWqError e(CWqError::FromSystemCode(sysCode), text);
    e.Push(where);
    return e;
}

CWqError ErrorErrno(const FXCodeLocation& where, int err, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = VFormat(fmt, ap);
    va_end(ap);
    text += ": ";
    // Copied at once, since a later strerror call may overwrite its text.
    text += strerror(err);
    CWqError e(CWqError::FromSystemCode(static_cast<uint32_t>(err)), text);
    e.Push(where);
    return e;
}
}  // namespace FXErrorUtil
