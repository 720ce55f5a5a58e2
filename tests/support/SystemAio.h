// The system's asynchronous I/O. glibc runs it on threads it starts
// internally, which ThreadSanitizer never sees created: their first malloc
// crashes inside its runtime. Tests that read through it run in the other
// builds.
#pragma once

#include <gtest/gtest.h>

// gcc and clang announce ThreadSanitizer apart.
#if defined(__SANITIZE_THREAD__)
#define ZX_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZX_TSAN_BUILD 1
#endif
#endif

#if defined(ZX_TSAN_BUILD)
#define ZX_SKIP_SYSTEM_AIO_UNDER_TSAN() GTEST_SKIP() << "glibc's AIO threads are invisible to ThreadSanitizer"
#else
#define ZX_SKIP_SYSTEM_AIO_UNDER_TSAN() (void)0
#endif

namespace ZxTest {
// Returns once glibc's AIO helper threads of this process have ended (or
// after three seconds): a child forked while they live cannot read with AIO.
void WaitForSystemAioHelpers();
}  // namespace ZxTest
