// What the disk benchmarks share: the command line, a fresh folder for the
// run, and the plain pread/pwrite pass every figure is compared with.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ZxBench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// One pass of requests of buf's size with pread/pwrite straight on a file.
inline bool PlainPass(const std::string& file, uint64_t capacity, std::vector<char>& buf, bool write, double& seconds) {
    int fd = open(file.c_str(), write ? O_RDWR : O_RDONLY);
    if (fd < 0) return false;
    Clock::time_point start = Clock::now();
    bool ok = true;
    for (uint64_t off = 0; off < capacity && ok; off += buf.size()) {
        ssize_t n = write ? pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(off))
                          : pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
        ok = n == static_cast<ssize_t>(buf.size());
    }
    seconds = Seconds(start);
    close(fd);
    return ok;
}

// Repeats pass (which adds the bytes it moved) until at least minSeconds
// went by; the rate in MiB/s. False when a pass failed.
inline bool RateOver(double minSeconds, const std::function<bool(uint64_t& bytes)>& pass, double& mibPerSecond) {
    uint64_t bytes = 0;
    Clock::time_point start = Clock::now();
    double seconds = 0;
    do {
        if (!pass(bytes)) return false;
        seconds = Seconds(start);
    } while (seconds < minSeconds);
    mibPerSecond = static_cast<double>(bytes) / (1 << 20) / seconds;
    return true;
}

inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

inline double Minimum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

using BenchRun = std::function<int(const std::string& dir, uint64_t capacity, std::vector<char>& buf, int rounds)>;

// [folder] [disk MiB] [request KiB] [rounds], defaults /tmp, 256, 1024, 3:
// runs in a new folder under [folder], removed at the end.
inline int Main(int argc, char** argv, const char* name, const BenchRun& run) {
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    const uint64_t diskMiB = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;
    const uint64_t requestKiB = argc > 3 ? strtoull(argv[3], nullptr, 10) : 1024;
    const int rounds = argc > 4 ? atoi(argv[4]) : 3;
    if (!diskMiB || !requestKiB || (diskMiB << 10) % requestKiB != 0 || rounds <= 0) {
        fprintf(stderr, "usage: %s [folder] [disk MiB] [request KiB dividing the disk] [rounds]\n", argv[0]);
        return 2;
    }
    std::string tmpl = folder + "/" + name + ".XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
        perror("mkdtemp");
        return 1;
    }
    std::vector<char> buf(requestKiB << 10);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + 7);
    printf("disk of %llu MiB in %s, requests of %llu KiB, %d rounds\n", static_cast<unsigned long long>(diskMiB),
           tmpl.c_str(), static_cast<unsigned long long>(requestKiB), rounds);
    int rc = run(tmpl, diskMiB << 20, buf, rounds);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return rc;
}

}  // namespace ZxBench
