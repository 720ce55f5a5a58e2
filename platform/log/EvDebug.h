// The in-house debug logger. Every line carries a level, the full signature of
// the function that wrote it and the text. Lines go to "<module>.log" in the
// folder the configuration store names ("Platform"/"dLogDirectory"); lines
// above the configured level ("Platform"/"nDebugLevel", default 2) are not
// written. The files stay open between lines (see the file sink). Tests
// capture every line with EvLogCapture.
#pragma once

#include <mutex>
#include <string>
#include <vector>

struct EvLogLine {
    int level;          // 0 error, 1 debug, n for DebugLvl(n)
    std::string module;
    std::string signature;
    std::string text;
};

class EvLogSink {
public:
    virtual ~EvLogSink() = default;
    virtual void Write(const EvLogLine& line) = 0;
};

// Describes one log file of the logging library.
struct EvDebugFileInstance {
    int m_nLogId = -1;
    int m_nEnabled = 1;
    int m_nVersionsEnabled = 1;
    long long m_llJobId = 0;
    unsigned long long m_ullFileSize = 0;
    int m_nMaxVersions = 0;
    void* m_pReserved = nullptr;
    std::string m_strName;
    std::string m_strPath;
};

class CWqLogger {
public:
    void SetDefaultLogFileSize(unsigned long long size) { m_ullSize = size; }
    void SetDefaultMaxVersions(int n) { m_nVersions = n; }
    unsigned long long GetDefaultLogFileSize() const { return m_ullSize; }
    int GetDefaultMaxVersions() const { return m_nVersions; }

private:
    unsigned long long m_ullSize = 10;
    int m_nVersions = 5;
};

class EvDebug {
public:
    EvDebug();
    explicit EvDebug(const std::string& moduleName);
    EvDebug(const EvDebug& other);
    EvDebug& operator=(const EvDebug& other);

    // Binds the logger to a file instance; afterwards it counts as initialised.
    bool Init(EvDebugFileInstance* instance, long long jobId, const std::string& name);
    bool IsInitialized() const { return m_bInitialized; }

    void Debug(const char* signature, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
    void Error(const char* signature, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
    void DebugLvl(int level, const char* signature, const char* fmt, ...) const
        __attribute__((format(printf, 4, 5)));

    std::string getModuleName() const { return m_strModule; }
    void setModuleName(const std::string& name) { m_strModule = name; }
    std::string getApplicationName() const;
    long long getJobId() const { return m_llJobId; }
    void setJobId(long long id) { m_llJobId = id; }

    void setDefaultLogFileSize(unsigned long long size);
    void setDefaultMaxVersion(int n);
    unsigned long long getDefaultLogFileSize() const;
    int getDefaultMaxVersion() const;
    void setDefaultVersionReg(int n) { m_nVersionReg = n; }

    // Process-wide sink; null restores the file sink.
    static void SetSink(EvLogSink* sink);

private:
    void Write(int level, const char* signature, const char* fmt, va_list ap) const;

    std::string m_strModule;
    long long m_llJobId = 0;
    bool m_bInitialized = false;
    int m_nVersionReg = 0;
    CWqLogger m_logger;
};

// Captures every line logged while it lives (all levels), for tests.
class EvLogCapture : public EvLogSink {
public:
    EvLogCapture();
    ~EvLogCapture() override;
    EvLogCapture(const EvLogCapture&) = delete;
    EvLogCapture& operator=(const EvLogCapture&) = delete;
    void Write(const EvLogLine& line) override;
    std::vector<EvLogLine> Lines() const;
    // True when some line's text contains the fragment.
    bool Contains(const std::string& fragment) const;
    // Every line as "signature: text", joined by new lines.
    std::string All() const;
    void Clear();

private:
    mutable std::mutex m_lock;
    std::vector<EvLogLine> m_lines;
};
