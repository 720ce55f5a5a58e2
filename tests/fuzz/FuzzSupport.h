// Shared pieces of the fuzz targets: a log sink that drops every line and,
// for the targets that work on files, a private scratch folder.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/log/EvDebug.h"
#include "platform/file/CAtomicFileWriter.h"

namespace ZxFuzz {
class NullSink : public EvLogSink {
public:
    void Write(const EvLogLine&) override {}
};

inline std::string& ScratchPath() {
    static std::string path;
    return path;
}

// Removes the scratch folder and the files the target left in it.
inline void RemoveScratch() {
    const std::string& folder = ScratchPath();
    if (folder.empty()) return;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") unlink((folder + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(folder.c_str());
}

// Drops every log line and skips syncs to disk; once per process.
inline void Quiet() {
    static bool c_bDone = false;
    if (c_bDone) return;
    c_bDone = true;
    static NullSink sink;
    EvDebug::SetSink(&sink);
    CAtomicFileWriter::SetSyncToDisk(false);
}

inline const std::string& ScratchFolder() {
    if (ScratchPath().empty()) {
        Quiet();
        char tmpl[] = "/tmp/zxfuzz.XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        ScratchPath() = tmpl;
        atexit(RemoveScratch);
    }
    return ScratchPath();
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

inline std::string ReadFile(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Aborts, so that the fuzzer records the input, when a property fails.
#define ZX_FUZZ_CHECK(cond)                                                   \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            abort();                                                          \
        }                                                                     \
    } while (0)
}  // namespace ZxFuzz
