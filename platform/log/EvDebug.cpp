/*
 * Formats printf-style log calls into EvLogLine records and passes each to one process-wide sink,
 * by default one that appends to a file per module. Formatting happens before g_sinkLock is taken;
 * the sink's Write then runs under that lock, which also guards the sink pointer and the table of
 * open files. The mutex is not recursive, so a sink must not log through EvDebug or call SetSink
 * from its Write. Level filtering belongs to the file sink, so a replacement sink receives every
 * level.
 */
#include "platform/log/EvDebug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>

#include "platform/base/NoDestructor.h"
#include "platform/base/Portability.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"

namespace {
std::mutex g_sinkLock;
// Null selects the file sink. The pointer is not owned: whoever sets it must reset it before the
// sink is destroyed.
EvLogSink* g_sink = nullptr;

// Appends lines to "<log folder>/<module>.log". The files stay open; a file
// is opened again when the configured folder changes, and when it was
// removed or renamed (rotated) under the sink, which is looked at no more
// than once a second (steady clock of ZxEnv). Called under g_sinkLock.
class FileSink : public EvLogSink {
public:
    void Write(const EvLogLine& line) override {
        ZXPlatformInfo info;
        // The default lets levels 0, 1 and 2 through and drops 3.
        unsigned int maxLevel = 2;
        info.getNumber("Platform", "nDebugLevel", &maxLevel);
        if (line.level > static_cast<int>(maxLevel)) return;
        const std::string dir = ZXPI_Base().getLogDirectory();
        // Open files are keyed by full path, so entries of the old folder would linger with their
        // descriptors open.
        if (dir != m_strDir) {
            CloseAll();
            m_strDir = dir;
        }
        const std::string path = dir + "/" + (line.module.empty() ? "VirtualServer" : line.module) + ".log";
        SOpenLog* log = Find(path);
        if (!log) return;

        time_t now = time(nullptr);
        struct tm tmv {};
        localtime_r(&now, &tmv);
        char stamp[32];
        strftime(stamp, sizeof(stamp), "%m/%d %H:%M:%S", &tmv);
        char head[128];
        int n = snprintf(head, sizeof(head), "%ld %lx %s %s", GetCurrentProcessId(), GetCurrentThreadId(), stamp,
                         line.level == 0 ? "### " : "");
        // snprintf returns the length it wanted, which can exceed the buffer. The clamp to 127
        // keeps the copy inside head, and a failure gives an empty head.
        std::string text(head, n <= 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(head) - 1));
        // The 3 extra bytes are the colon, the space and the newline.
        text.reserve(text.size() + line.signature.size() + line.text.size() + 3);
        text += line.signature;
        text += ": ";
        text += line.text;
        text += '\n';
        // One write per line: O_APPEND keeps lines of other processes whole.
        size_t done = 0;
        // A short write goes on where it stopped and an interrupted one is repeated. Any other
        // failure drops the rest of the line without telling the caller.
        while (done < text.size()) {
            ssize_t w = ::write(log->fd, text.data() + done, text.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
    }

private:
    // Device and inode identify the file behind the descriptor, so a new file under the same name
    // can be told apart.
    struct SOpenLog {
        int fd = -1;
        dev_t dev = 0;
        ino_t ino = 0;
        uint64_t checkedMs = 0;
    };

    // The open file of the path, opened (again) when needed; null when the
    // file cannot be opened.
    SOpenLog* Find(const std::string& path) {
        auto it = m_files.find(path);
        if (it != m_files.end()) {
            SOpenLog& log = it->second;
            const uint64_t now = ZxEnv::MonotonicMs();
            // A clock reading before the last check forces a new check instead of wrapping the
            // subtraction. After a check at 5000 ms, a line at 5999 reuses the descriptor and one
            // at 6000 calls stat.
            if (now >= log.checkedMs && now - log.checkedMs < kCheckIntervalMs) return &log;
            log.checkedMs = now;
            struct stat st {};
            // The path is examined, not the descriptor: after a rename the descriptor still leads
            // to the old file, while the path is missing or has another inode.
            if (stat(path.c_str(), &st) == 0 && st.st_dev == log.dev && st.st_ino == log.ino) return &log;
            ::close(log.fd);
            m_files.erase(it);
        }
        // Makes only the last folder of the path. The result can be ignored, because a folder that
        // is still missing makes open fail.
        mkdir(m_strDir.c_str(), 0750);
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return nullptr;
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            ::close(fd);
            return nullptr;
        }
        // Entries of a std::map do not move when others are added, so the returned pointer holds
        // until this entry is erased.
        SOpenLog& log = m_files[path];
        log.fd = fd;
        log.dev = st.st_dev;
        log.ino = st.st_ino;
        log.checkedMs = ZxEnv::MonotonicMs();
        return &log;
    }

    void CloseAll() {
        for (auto& entry : m_files) ::close(entry.second.fd);
        m_files.clear();
    }

    static constexpr uint64_t kCheckIntervalMs = 1000;
    std::string m_strDir;
    std::map<std::string, SOpenLog> m_files;
};

// Never destroyed: lines may still come from other statics' destructors.
FileSink& TheFileSink() {
    static NoDestructor<FileSink> sink;
    return *sink.get();
}
}  // namespace

EvDebug::EvDebug() : m_strModule("VirtualServer") {}
EvDebug::EvDebug(const std::string& moduleName) : m_strModule(moduleName) {}
EvDebug::EvDebug(const EvDebug& other) = default;
EvDebug& EvDebug::operator=(const EvDebug& other) = default;

// The job id and a non-empty name go to both the logger and the instance. The instance pointer is
// not kept, and a null one still leaves the logger initialised.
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
    // vsnprintf uses up its argument list, so the measuring pass works on a copy and leaves ap for
    // the real one.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt ? fmt : "", copy);
    va_end(copy);
    // An empty or failed format leaves the text empty, yet the line is still passed on.
    if (n > 0) {
        // Room for the terminating null is added and then cut off: for "abc" n is 3, 4 bytes are
        // written and 3 kept.
        line.text.assign(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(&line.text[0], line.text.size(), fmt, ap);
        line.text.resize(static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> g(g_sinkLock);
    (g_sink ? g_sink : &TheFileSink())->Write(line);
}

void EvDebug::SetSink(EvLogSink* sink) {
    std::lock_guard<std::mutex> g(g_sinkLock);
    g_sink = sink;
}

// Ignored until Init has run; until then the matching getters return 0, not the defaults of
// CWqLogger.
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

// Ending a capture restores the file sink, not whichever sink was set before, so captures should
// not be nested.
EvLogCapture::EvLogCapture() { EvDebug::SetSink(this); }
EvLogCapture::~EvLogCapture() { EvDebug::SetSink(nullptr); }
void EvLogCapture::Write(const EvLogLine& line) {
    // Lines arriving through EvDebug already hold g_sinkLock; this lock protects against readers
    // on other threads, which do not take that one.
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
