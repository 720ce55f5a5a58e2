#include "platform/log/EvDebug.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/base/Portability.h"
#include "platform/config/ZXPlatformInfo.h"

namespace {
std::mutex g_sinkLock;
EvLogSink* g_sink = nullptr;

// Appends lines to "<log folder>/<module>.log".
class FileSink : public EvLogSink {
public:
    void Write(const EvLogLine& line) override {
        ZXPlatformInfo info;
        unsigned int maxLevel = 2;
        info.getNumber("Platform", "nDebugLevel", &maxLevel);
        if (line.level > static_cast<int>(maxLevel)) return;
        std::string dir = ZXPI_Base().getLogDirectory();
        mkdir(dir.c_str(), 0750);
        std::string path = dir + "/" + (line.module.empty() ? "VirtualServer" : line.module) + ".log";
        FILE* f = fopen(path.c_str(), "a");
        if (!f) return;
        time_t now = time(nullptr);
        struct tm tmv {};
        localtime_r(&now, &tmv);
        char stamp[32];
        strftime(stamp, sizeof(stamp), "%m/%d %H:%M:%S", &tmv);
        fprintf(f, "%ld %lx %s %s%s: %s\n", GetCurrentProcessId(), GetCurrentThreadId(), stamp,
                line.level == 0 ? "### " : "", line.signature.c_str(), line.text.c_str());
        fclose(f);
    }
};

FileSink g_fileSink;
}  // namespace

EvDebug::EvDebug() : m_strModule("VirtualServer") {}
EvDebug::EvDebug(const std::string& moduleName) : m_strModule(moduleName) {}
EvDebug::EvDebug(const EvDebug& other) = default;
EvDebug& EvDebug::operator=(const EvDebug& other) = default;

bool EvDebug::Init(EvDebugFileInstance* instance, long long jobId, const std::string& name) {
    m_llJobId = jobId;
    if (!name.empty()) m_strModule = name;
    if (instance) {
        instance->m_llJobId = jobId;
        if (!name.empty()) instance->m_strName = name;
    }
    m_bInitialized = true;
    return true;
}

std::string EvDebug::getApplicationName() const {
    std::string name;
    ZXPlatformInfo().getString("Platform", "sApplicationName", name);
    return name.empty() ? std::string("VirtualServer") : name;
}

void EvDebug::Debug(const char* signature, const char* fmt, ...) const {
    va_list ap;
    va_start(ap, fmt);
    Write(1, signature, fmt, ap);
    va_end(ap);
}

void EvDebug::Error(const char* signature, const char* fmt, ...) const {
    va_list ap;
    va_start(ap, fmt);
    Write(0, signature, fmt, ap);
    va_end(ap);
}

void EvDebug::DebugLvl(int level, const char* signature, const char* fmt, ...) const {
    va_list ap;
    va_start(ap, fmt);
    Write(level, signature, fmt, ap);
    va_end(ap);
}

void EvDebug::Write(int level, const char* signature, const char* fmt, va_list ap) const {
    EvLogLine line;
    line.level = level;
    line.module = m_strModule;
    line.signature = signature ? signature : "";
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt ? fmt : "", copy);
    va_end(copy);
    if (n > 0) {
        line.text.assign(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(&line.text[0], line.text.size(), fmt, ap);
        line.text.resize(static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> g(g_sinkLock);
    (g_sink ? g_sink : &g_fileSink)->Write(line);
}

void EvDebug::SetSink(EvLogSink* sink) {
    std::lock_guard<std::mutex> g(g_sinkLock);
    g_sink = sink;
}

void EvDebug::setDefaultLogFileSize(unsigned long long size) {
    if (IsInitialized()) m_logger.SetDefaultLogFileSize(size);
}
void EvDebug::setDefaultMaxVersion(int n) {
    if (!IsInitialized()) return;
    m_logger.SetDefaultMaxVersions(n);
    setDefaultVersionReg(n);
}
unsigned long long EvDebug::getDefaultLogFileSize() const {
    return IsInitialized() ? m_logger.GetDefaultLogFileSize() : 0;
}
int EvDebug::getDefaultMaxVersion() const { return IsInitialized() ? m_logger.GetDefaultMaxVersions() : 0; }

EvLogCapture::EvLogCapture() { EvDebug::SetSink(this); }
EvLogCapture::~EvLogCapture() { EvDebug::SetSink(nullptr); }
void EvLogCapture::Write(const EvLogLine& line) {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.push_back(line);
}
std::vector<EvLogLine> EvLogCapture::Lines() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines;
}
bool EvLogCapture::Contains(const std::string& fragment) const {
    std::lock_guard<std::mutex> g(m_lock);
    for (const EvLogLine& l : m_lines)
        if (l.text.find(fragment) != std::string::npos) return true;
    return false;
}
std::string EvLogCapture::All() const {
    std::lock_guard<std::mutex> g(m_lock);
    std::string out;
    for (const EvLogLine& l : m_lines) out += l.signature + ": " + l.text + "\n";
    return out;
}
void EvLogCapture::Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.clear();
}
