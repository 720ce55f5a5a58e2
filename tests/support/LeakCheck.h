// The leak check of a forked test child. A child ends with _exit, which
// skips the check LeakSanitizer runs at a normal exit, so the child asks for
// it before it goes: under AddressSanitizer a leak fails the child; other
// builds check nothing.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZX_TEST_CHILD_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(ZX_TEST_CHILD_LEAK_CHECK)
#define ZX_TEST_CHILD_LEAK_CHECK 1
#endif

#ifdef ZX_TEST_CHILD_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace ZxTest {
// True when the child leaked (the sanitizer has printed the report).
inline bool ChildLeaked() {
#ifdef ZX_TEST_CHILD_LEAK_CHECK
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}
}  // namespace ZxTest
