// Helpers shared by the configuration-file tests.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace ZxConfigTest {

std::string DataPath(const std::string& name);

inline std::string ReadData(const std::string& name) { return ZxTest::TempDir::Read(DataPath(name)); }

// Lets writes past limit bytes fail with EFBIG, as on a full disk, while it
// lives.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t limit) {
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        struct rlimit now = m_old;
        now.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &now);
    }
    ~ScopedFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        signal(SIGXFSZ, m_oldHandler);
    }

private:
    struct rlimit m_old;
    sighandler_t m_oldHandler;
};

// Names of the files in a folder, sorted.
std::vector<std::string> ListFolder(const std::string& folder);

// Builds snapshot-state files: a 12-byte header, 80-byte group entries and
// tags of flags, name length, name, 8-byte data size, 10 more bytes, data.
class VmsnBuilder {
public:
    struct Tag {
        std::string name;
        std::string data;
        uint64_t declaredSize;  // the size written into the tag
    };
    struct Group {
        std::string name;
        std::vector<Tag> tags;
        bool endMarker = true;        // a nameless tag after the last one
        int64_t sizeOverride = -1;    // the group entry's size field
        int64_t offsetOverride = -1;  // the group entry's first-tag offset
    };

    Group& AddGroup(const std::string& name) {
        m_groups.push_back(Group());
        m_groups.back().name = name;
        return m_groups.back();
    }
    static void AddTag(Group& g, const std::string& name, const std::string& data) {
        g.tags.push_back(Tag{name, data, data.size()});
    }
    // The file's bytes; cfgOffset gets the offset of the first byte of the
    // data of the tag "cfgFile" in the group "Snapshot".
    std::string Build(uint64_t* cfgOffset = nullptr) const;

private:
    std::vector<Group> m_groups;
};

}  // namespace ZxConfigTest
