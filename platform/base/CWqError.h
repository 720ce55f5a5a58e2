// In-house error value: a 32-bit code plus a shared private part holding the
// message and the stack of code locations the error passed through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Where an error was raised or passed on. The texts are literals and are not
// copied.
struct FXCodeLocation {
    const char* file;
    const char* function;
    int line;
    FXCodeLocation(const char* f, const char* fn, int l) : file(f), function(fn), line(l) {}
};

#define FX_CODE_LOCATION(file) FXCodeLocation(file, __PRETTY_FUNCTION__, __LINE__)

struct FXErrorPrivate {
    std::string message;
    std::vector<FXCodeLocation> locations;
};

class CWqError {
public:
    CWqError() : m_code(0) {}
    CWqError(uint32_t code, const std::string& message);
    CWqError(const CWqError& other) = default;
    CWqError& operator=(const CWqError& other) {
        if (this != &other) {
            m_code = other.m_code;
            m_priv = other.m_priv;
        }
        return *this;
    }

    static CWqError Success() { return CWqError(); }

    // A value is an error exactly when bit 31 of its code is set.
    bool IsError() const { return (m_code & 0x80000000u) != 0; }
    uint32_t GetErrorCode() const { return m_code; }

    // Text for log lines: the message followed by the locations it passed.
    std::string AsString() const;
    const std::string& Message() const;
    size_t LocationCount() const { return m_priv ? m_priv->locations.size() : 0; }

    // Adds the caller's location and gives the error back for returning.
    CWqError& Push(const FXCodeLocation& where);

    // Error code used for errors built from errno or a system code.
    static uint32_t FromSystemCode(uint32_t sys) { return 0x80000000u | (sys & 0xFFFFu); }

private:
    uint32_t m_code;
    std::shared_ptr<FXErrorPrivate> m_priv;
};

namespace FXErrorUtil {
// Builds an error value from a system error code, a location and a printf-style
// text.
CWqError ErrorWin32(const FXCodeLocation& where, uint32_t sysCode, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The same from errno.
CWqError ErrorErrno(const FXCodeLocation& where, int err, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
}  // namespace FXErrorUtil
