// Counters and stop watches of the logging library. Times come from the
// process's steady clock (ZxEnv), so tests can drive them.
#pragma once

#include <cstdint>
#include <string>

class EvDebug;

class CCounterBase {
public:
    virtual ~CCounterBase() = default;
    void Init(const char* name, int flags);
    void EnableLogging() { m_bLogging = true; }
    bool IsLoggingEnabled() const { return m_bLogging; }
    const std::string& Name() const { return m_strName; }

protected:
    std::string m_strName;
    int m_nFlags = 0;
    bool m_bLogging = false;
};

// Measures runs; the unit of Time() is seconds.
class CStopWatch : public CCounterBase {
public:
    explicit CStopWatch(EvDebug* logger = nullptr) : m_pLogger(logger) {}
    void Start();
    void Stop();
    void Reset();
    // Mean run time in seconds; 0 when nothing was measured.
    double Time() const;
    uint64_t Runs() const { return m_ullRuns; }
    // Logs the counter when its logging is enabled.
    void Print() const;

private:
    EvDebug* m_pLogger;
    uint64_t m_ullRuns = 0;
    uint64_t m_ullTotalMs = 0;
    uint64_t m_ullStartMs = 0;
    bool m_bRunning = false;
};

// Times the scope it stands in and logs only when the run took longer than the
// threshold (seconds).
class CAutoMonitorStopWatch : public CStopWatch {
public:
    CAutoMonitorStopWatch(const char* name, unsigned threshold);
    ~CAutoMonitorStopWatch() override;

private:
    unsigned m_nThreshold;
};
