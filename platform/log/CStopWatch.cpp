/*
 * Sums the milliseconds between Start and Stop and reports the mean per run in seconds. The
 * scope-bound variant starts in its constructor and decides in its destructor whether to print.
 */
#include "platform/log/CStopWatch.h"

#include "platform/base/ZxEnv.h"
#include "platform/log/EvDebug.h"

void CCounterBase::Init(const char* name, int flags) {
    m_strName = name ? name : "";
    m_nFlags = flags;
}

void CStopWatch::Start() {
    m_ullStartMs = ZxEnv::MonotonicMs();
    m_bRunning = true;
}

void CStopWatch::Stop() {
    if (!m_bRunning) return;
    uint64_t now = ZxEnv::MonotonicMs();
    // A clock reading before the start adds nothing; the unsigned difference would otherwise wrap
    // to a huge total.
    m_ullTotalMs += now >= m_ullStartMs ? now - m_ullStartMs : 0;
    ++m_ullRuns;
    m_bRunning = false;
}

void CStopWatch::Reset() {
    m_ullRuns = 0;
    m_ullTotalMs = 0;
    m_bRunning = false;
}

double CStopWatch::Time() const {
    if (m_ullRuns == 0) return 0.0;
    // Two runs totalling 3000 ms give 3000 / 2 / 1000 = 1.5 s.
    return static_cast<double>(m_ullTotalMs) / static_cast<double>(m_ullRuns) / 1000.0;
}

void CStopWatch::Print() const {
    if (!IsLoggingEnabled()) return;
    EvDebug fallback;
    const EvDebug& log = m_pLogger ? *m_pLogger : fallback;
    log.Debug(__PRETTY_FUNCTION__, "Counter [%s]: runs [%llu], mean [%.3f] s", m_strName.c_str(),
              static_cast<unsigned long long>(m_ullRuns), Time());
}

CAutoMonitorStopWatch::CAutoMonitorStopWatch(const char* name, unsigned threshold)
    : CStopWatch(nullptr), m_nThreshold(threshold) {
    Init(name, 0);
    Start();
}

CAutoMonitorStopWatch::~CAutoMonitorStopWatch() {
    Stop();
    // With one run and threshold 2, 2.000 s stays quiet and 2.001 s is logged.
    if (Time() > static_cast<double>(m_nThreshold)) {
        EnableLogging();
        Print();
    }
    Reset();
}
