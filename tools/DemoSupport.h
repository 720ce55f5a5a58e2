// Timing, the progress line and the file copy of the demo agent's transfers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "VMInfoExports.h"

namespace Demo {
using Clock = std::chrono::steady_clock;

inline double MiB(UINT64 bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

inline double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// One line per disk, redrawn at most ten times a second: bytes done, total
// and rate.
class ProgressLine {
public:
    ProgressLine(const std::string& name, UINT64 total) : m_name(name), m_total(total), m_start(Clock::now()) {}
    void Update(UINT64 done, bool last) {
        Clock::time_point now = Clock::now();
        if (!last && now - m_lastPrint < std::chrono::milliseconds(100)) return;
        m_lastPrint = now;
        double seconds = Seconds(m_start);
        printf("\r  %-36s %8.1f / %8.1f MiB  %8.1f MiB/s", m_name.c_str(), MiB(done), MiB(m_total),
               seconds > 0 ? MiB(done) / seconds : 0.0);
        if (last) printf("\n");
        fflush(stdout);
    }

private:
    std::string m_name;
    UINT64 m_total;
    Clock::time_point m_start;
    Clock::time_point m_lastPrint;
};

// Copies a whole file (created 0600 or emptied); bytes grows by its size.
inline bool CopyFile(const std::string& from, const std::string& to, UINT64& bytes) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    std::vector<char> buf(1 << 16);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (write(out, buf.data(), static_cast<size_t>(n)) != n) {
            ok = false;
            break;
        }
        bytes += static_cast<UINT64>(n);
    }
    close(in);
    return close(out) == 0 && ok;
}
}  // namespace Demo
