// Throughput of the debug logger's file path against a plain append of the
// same lines with one write each, from several threads at once.
//
//   bench_log [lines per thread] [threads]
//
// Defaults: 20000 lines, 8 threads. The logs go to a new folder under /tmp
// named by a settings file there (as an operator's file names the log
// folder); the folder is removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/Portability.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"

namespace {
using Clock = std::chrono::steady_clock;
const char kSignature[] = "int CVMWareInfo::Bench(const std::string&, int)";

double RunThreads(int threads, int lines, void (*body)(int, int, int), int fd) {
    Clock::time_point start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(body, t, lines, fd);
    for (std::thread& th : pool) th.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void LibraryLines(int thread, int lines, int) {
    EvDebug log("BenchLog");
    for (int i = 0; i < lines; ++i) log.Debug(kSignature, "Line [%d] of thread [%d] for VM [%s]", i, thread, "vm-01");
}

// What the logger writes for a line, formatted the same way, one write each.
void PlainLines(int thread, int lines, int fd) {
    for (int i = 0; i < lines; ++i) {
        time_t now = time(nullptr);
        struct tm tmv {};
        localtime_r(&now, &tmv);
        char stamp[32];
        strftime(stamp, sizeof(stamp), "%m/%d %H:%M:%S", &tmv);
        char line[512];
        int n = snprintf(line, sizeof(line), "%ld %lx %s %s: Line [%d] of thread [%d] for VM [%s]\n",
                         GetCurrentProcessId(), GetCurrentThreadId(), stamp, kSignature, i, thread, "vm-01");
        if (n <= 0 || write(fd, line, static_cast<size_t>(n)) != n) return;
    }
}
}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? atoi(argv[1]) : 20000;
    const int threads = argc > 2 ? atoi(argv[2]) : 8;
    if (lines <= 0 || threads <= 0) {
        fprintf(stderr, "usage: %s [lines per thread] [threads]\n", argv[0]);
        return 2;
    }
    std::string folder = "/tmp/bench_log.XXXXXX";
    if (!mkdtemp(&folder[0])) return 1;
    {
        std::ofstream settings(folder + "/settings.ini");
        settings << "[Platform]\ndLogDirectory=" << folder << "/logs\nnDebugLevel=2\n";
    }
    ZXPlatformStore::SetSettingsFile(folder + "/settings.ini");

    const double library = RunThreads(threads, lines, LibraryLines, -1);
    const std::string plainPath = folder + "/plain.log";
    int fd = open(plainPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    const double plain = RunThreads(threads, lines, PlainLines, fd);
    close(fd);

    const double total = static_cast<double>(lines) * threads;
    printf("%d threads x %d lines\n", threads, lines);
    printf("%-14s %12.0f lines/s\n", "EvDebug", total / library);
    printf("%-14s %12.0f lines/s\n", "plain write", total / plain);
    printf("ratio library/plain time: %.2f\n", library / plain);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
