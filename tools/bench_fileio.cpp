// Throughput of the positioned chunked transfers (WriteFileAt, ReadFileAt)
// against plain pwrite/pread of the same requests, on a scratch file.
//
//   bench_fileio [folder] [total MiB] [request MiB] [rounds]
//
// Defaults: /tmp, 512 MiB, 16 MiB requests, 3 rounds. The file is removed at
// the end. Reads are served from the page cache after the write, so the
// figures show the overhead of the chunked path rather than the disk.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "platform/file/CWqFile.h"

namespace {
using Clock = std::chrono::steady_clock;

// Being steady, the clock keeps a change of the system time during a pass from distorting the
// result.
double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Walks the file from offset 0 in steps of one buffer, passing an absolute offset each time; 512
// MiB in 16 MiB requests makes 32 calls. The clock starts after the open, so opening is not
// counted.
bool ChunkedPass(const std::string& path, std::vector<char>& buffer, unsigned long long total, bool write,
                 double& seconds) {
    CWqFile file;
    CWqError err = file.Open(path, write ? (O_RDWR | O_CREAT) : O_RDONLY, 0600);
    if (err.IsError()) {
        fprintf(stderr, "open: %s\n", err.AsString().c_str());
        return false;
    }
    const unsigned int request = static_cast<unsigned int>(buffer.size());
    Clock::time_point start = Clock::now();
    for (unsigned long long off = 0; off < total; off += request) {
        unsigned int done = 0;
        err = write ? WriteFileAt(file, static_cast<long long>(off), SEEK_SET, buffer.data(), request, &done)
                    : ReadFileAt(file, static_cast<long long>(off), SEEK_SET, buffer.data(), request, &done);
        if (err.IsError()) {
            fprintf(stderr, "%s: %s\n", write ? "write" : "read", err.AsString().c_str());
            return false;
        }
    }
    // Flushing inside the timed span makes the write figure include it, matching the fsync in
    // PlainPass; move both or neither.
    if (write) file.Sync();
    seconds = Seconds(start);
    return true;
}

bool PlainPass(const std::string& path, std::vector<char>& buffer, unsigned long long total, bool write,
               double& seconds) {
    int fd = open(path.c_str(), write ? (O_RDWR | O_CREAT) : O_RDONLY, 0600);
    if (fd < 0) return false;
    const size_t request = buffer.size();
    Clock::time_point start = Clock::now();
    bool ok = true;
    for (unsigned long long off = 0; off < total && ok; off += request) {
        size_t moved = 0;
        // pwrite and pread may move fewer bytes than asked, so the rest is requested again from
        // where the last call stopped. A return of 0, such as end of file on a read, fails the
        // pass like an error does.
        while (moved < request) {
            ssize_t n = write ? pwrite(fd, buffer.data() + moved, request - moved, static_cast<off_t>(off + moved))
                              : pread(fd, buffer.data() + moved, request - moved, static_cast<off_t>(off + moved));
            if (n <= 0) {
                ok = false;
                break;
            }
            moved += static_cast<size_t>(n);
        }
    }
    if (write) fsync(fd);
    seconds = Seconds(start);
    close(fd);
    return ok;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    const unsigned long long totalMiB = argc > 2 ? strtoull(argv[2], nullptr, 10) : 512;
    const unsigned long long requestMiB = argc > 3 ? strtoull(argv[3], nullptr, 10) : 16;
    const int rounds = argc > 4 ? atoi(argv[4]) : 3;
    // Text that is not a number parses as 0 and is refused here too. A zero request would leave
    // the passes' offset standing still; the upper bound gives at most 2146435072 bytes, which
    // fits the unsigned int in ChunkedPass.
    if (!totalMiB || !requestMiB || requestMiB > 2047 || rounds <= 0) {
        fprintf(stderr, "usage: %s [folder] [total MiB] [request MiB < 2048] [rounds]\n", argv[0]);
        return 2;
    }
    const unsigned long long total = totalMiB << 20;
    std::vector<char> buffer(static_cast<size_t>(requestMiB << 20));
    // The multiplier is odd, so the bytes run through all 256 values before repeating: 0, 131, 6
    // and so on.
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 131);
    // The process id keeps runs sharing a folder on separate files.
    const std::string path = folder + "/bench_fileio." + std::to_string(getpid()) + ".dat";

    printf("file %s, %llu MiB in requests of %llu MiB, %d rounds\n", path.c_str(), totalMiB, requestMiB, rounds);
    printf("%-22s %10s %10s\n", "path", "write MiB/s", "read MiB/s");
    double best[2][2] = {{0, 0}, {0, 0}};  // [chunked/plain][write/read]
    for (int r = 0; r < rounds; ++r) {
        for (int kind = 0; kind < 2; ++kind) {
            // Writing has to come first, because the read pass opens the file without O_CREAT and
            // needs its data.
            for (int dir = 0; dir < 2; ++dir) {
                double s = 0;
                bool ok = kind == 0 ? ChunkedPass(path, buffer, total, dir == 0, s)
                                    : PlainPass(path, buffer, total, dir == 0, s);
                if (!ok) {
                    unlink(path.c_str());
                    return 1;
                }
                // 512 MiB in 0.25 s gives 2048 MiB/s. The fastest round is kept, so one disturbed
                // round does not lower the figure.
                double rate = static_cast<double>(totalMiB) / s;
                if (rate > best[kind][dir]) best[kind][dir] = rate;
            }
        }
    }
    unlink(path.c_str());
    printf("%-22s %10.0f %10.0f\n", "WriteFileAt/ReadFileAt", best[0][0], best[0][1]);
    printf("%-22s %10.0f %10.0f\n", "pwrite/pread", best[1][0], best[1][1]);
    return 0;
}
