// zxassert: reports a broken programming assumption to the log and lets the
// process go on (callers handle the case after it).
#pragma once

namespace ZxAssert {
void Report(const char* expression, const char* file, int line);
// Number of reports so far in this process (for tests).
unsigned long Count();
}  // namespace ZxAssert

#define zxassert(expr) ((expr) ? (void)0 : ZxAssert::Report(#expr, __FILE__, __LINE__))
