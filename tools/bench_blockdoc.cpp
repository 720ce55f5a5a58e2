// Time and peak memory of a disk block document written and read back
// through the XML message layer, for growing extent counts up to 1 M. Each
// size runs in a child of its own, so its peak resident size is its own; the
// figures per extent show whether both grow linearly.
//
// bench_blockdoc [folder] [max extents]: runs in a new folder under [folder]
// (the document, the settings and the logs), removed at the end.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "disk/DiskBlockInfoDocument.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/xml/VirtualServerDiskBlockInfo.h"
#include "platform/xml/vsXMLFile.h"

namespace {
using Clock = std::chrono::steady_clock;

// A document with `extents` block map extents on one LUN and as many
// allocated and changed extents.
SDiskBlockInfoDocument Document(const std::string& path, size_t extents) {
    SDiskBlockInfoDocument doc;
    doc.strPath = path;
    doc.blockInfo.llDiskSize = static_cast<UINT64>(extents) * 2 * 65536;
    VMInfoStructs::SDiskBlockMapInfo map;
    map.strName = "naa.600a0b80005a1b2c/1";
    map.vecExtents.resize(extents);
    doc.allocated.vecExtents.resize(extents);
    doc.changed.vecExtents.resize(extents);
    for (size_t i = 0; i < extents; ++i) {
        const UINT64 at = static_cast<UINT64>(i) * 2 * 65536;
        map.vecExtents[i].llLength = 65536;
        map.vecExtents[i].llLogicalStart = at;
        map.vecExtents[i].llPhysicalStart = (1ULL << 20) + at;
        doc.allocated.vecExtents[i].llStart = doc.changed.vecExtents[i].llStart = at;
        doc.allocated.vecExtents[i].llLength = doc.changed.vecExtents[i].llLength = 65536;
    }
    doc.blockInfo.vecBlockMaps.push_back(map);
    doc.changed.llLength = doc.blockInfo.llDiskSize;
    return doc;
}

// Writes and reads back one document in this process; 0 on success.
int RunOne(const std::string& path, size_t extents) {
    const Clock::time_point start = Clock::now();
    {
        VirtualServer::DiskBlockInfo root;
        BuildDiskBlockInfoMessage(Document(path, extents), root);
        if (vsXMLFile(path).Save(root) != 1) return 1;
    }
    const double written = std::chrono::duration<double>(Clock::now() - start).count();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    SDiskBlockInfoDocument back;
    if (ParseDiskBlockInfoDocument(text.str(), back) != 0) return 2;
    if (back.blockInfo.vecBlockMaps.size() != 1 || back.blockInfo.vecBlockMaps[0].vecExtents.size() != extents ||
        back.changed.vecExtents.size() != extents)
        return 3;
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%10zu extents  write %7.3f s  write+read %7.3f s  %7.3f us/extent", extents, written, total,
                total * 1e6 / static_cast<double>(extents));
    std::fflush(stdout);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    const size_t most = argc > 2 ? static_cast<size_t>(std::strtoull(argv[2], nullptr, 10)) : 1000000;
    std::string dir = folder + "/bench_blockdoc.XXXXXX";
    if (!mkdtemp(&dir[0])) {
        std::perror("mkdtemp");
        return 1;
    }
    // Whatever the XML layer logs goes to the run's own folder.
    std::ofstream(dir + "/settings.ini") << "[Platform]\ndLogDirectory=" << dir << "/logs\n";
    ZXPlatformStore::SetSettingsFile(dir + "/settings.ini");
    const std::string path = dir + "/blocks.xml";
    int rc = 0;
    for (size_t extents = most / 8; extents <= most && extents > 0; extents *= 2) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) _exit(RunOne(path, extents));
        int status = 0;
        struct rusage usage {};
        if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::printf("\nrun of %zu extents failed (%d)\n", extents, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            rc = 1;
            break;
        }
        const double peakMiB = static_cast<double>(usage.ru_maxrss) / 1024;
        std::printf("  peak %8.1f MiB  %6.1f bytes/extent\n", peakMiB,
                    peakMiB * 1024 * 1024 / static_cast<double>(extents));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
