/*
 * Counts each failed assertion atomically, so that reports from several threads are not lost, then
 * logs the expression and its place as an error.
 */
#include "platform/base/ZxAssert.h"

#include <atomic>

#include "platform/log/EvDebug.h"

namespace ZxAssert {
namespace {
std::atomic<unsigned long> g_count{0};
}

void Report(const char* expression, const char* file, int line) {
    ++g_count;
    EvDebug log;
    log.Error(__PRETTY_FUNCTION__, "Assertion failed: [%s] at %s:%d", expression, file, line);
}

unsigned long Count() { return g_count.load(); }
}  // namespace ZxAssert
