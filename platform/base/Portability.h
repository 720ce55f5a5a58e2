// Windows-named shims the code base uses over their POSIX counterparts.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

inline int _stricmp(const char* a, const char* b) { return strcasecmp(a, b); }
inline int _strnicmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }
inline long long _strtoi64(const char* text, char** end, int base) { return strtoll(text, end, base); }
inline int GetLastError() { return errno; }
inline long GetCurrentProcessId() { return static_cast<long>(getpid()); }
// The kernel thread id: unique among the live threads of the system and fits
// the 32-bit owner fields of the lock classes (the low bits of pthread_self
// are not unique).
inline long GetCurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

namespace zxcast {
inline unsigned long long llu(unsigned long v) { return static_cast<unsigned long long>(v); }
}  // namespace zxcast
