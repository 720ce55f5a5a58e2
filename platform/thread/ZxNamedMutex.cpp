/*
 * Excludes both threads and processes by pairing a lock on a file with an owner and a hold count
 * kept in the object. The constructor turns the name into a file in the lock folder and opens it
 * once. Both lock methods first settle the matter between threads through m_nOwner, then ask the
 * kernel with flock; unlock undoes this in reverse and wakes the threads waiting in the untimed
 * lock.
 */
#include "platform/thread/ZxNamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/base/Portability.h"
#include "platform/base/ZxEnv.h"
#include "platform/base/ZxException.h"
#include "platform/config/ZXPlatformInfo.h"

namespace {
const unsigned long c_pollMs = 10;
const size_t c_maxFileName = 200;

std::string SystemText(const char* what, const std::string& path, int err) {
    return std::string(what) + " [" + path + "]: " + strerror(err);
}

// The lock folder must be ours: a folder another user made (or a link) could
// let that user hold or swap our locks.
std::string LockDirectory() {
    std::string dir = ZXPI_Base().getVandorTempDirectory() + "/ZxNamedMutex";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw ZxException(SystemText("Cannot create lock folder", dir, errno));
    struct stat st {};
    // lstat does not follow a link, so a link in the folder's place fails the S_ISDIR test even
    // when it points to a folder.
    if (lstat(dir.c_str(), &st) != 0) throw ZxException(SystemText("Cannot read lock folder", dir, errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        throw ZxException("Lock folder [" + dir + "] is not a folder owned by this user");
    return dir;
}
}  // namespace

// Since '%' and '~' are themselves escaped, an escaped name cannot coincide with the "%" of the
// empty name or with a cut one. "a/b" gives "a%2Fb.lock" and ".x" gives "%2Ex.lock".
std::string ZxNamedMutex::LockFileName(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-' || (c == '.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    if (out.empty()) out = "%";
    if (out.size() > c_maxFileName) {
        // FNV-1a over the whole name keeps long names apart.
        unsigned long long h = 1469598103934665603ULL;
        for (unsigned char c : name) {
            h ^= c;
            h *= 1099511628211ULL;
        }
        char tail[24];
        snprintf(tail, sizeof(tail), "~%016llx", h);
        // The tail is '~' and 16 hex digits, 17 characters, so 183 of the escaped name stay and
        // the result is 205 long with ".lock".
        out = out.substr(0, c_maxFileName - strlen(tail)) + tail;
    }
    return out + ".lock";
}

ZxNamedMutex::ZxNamedMutex(const char* name)
    : m_strName(name ? name : ""), m_nFd(-1), m_nOwner(0), m_nLockCnt(0) {
    m_strPath = LockDirectory() + "/" + LockFileName(m_strName);
    // Close on exec: a command started while the lock is held must not keep
    // it after this process ends.
    m_nFd = open(m_strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_nFd < 0) throw ZxException(SystemText("Cannot open lock file", m_strPath, errno));
}

ZxNamedMutex::~ZxNamedMutex() {
    // Closing the descriptor drops a hold that is left.
    if (m_nFd >= 0) close(m_nFd);
}

bool ZxNamedMutex::lock(unsigned long ms) {
    const long me = GetCurrentThreadId();
    const uint64_t start = ZxEnv::MonotonicMs();
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_nOwner == me && m_nLockCnt > 0) {
                ++m_nLockCnt;
                return true;
            }
            // flock belongs to the open file, so a second thread asking on the same descriptor
            // would be granted it too; m_nOwner is what keeps threads apart.
            if (m_nOwner == 0) {
                if (flock(m_nFd, LOCK_EX | LOCK_NB) == 0) {
                    m_nOwner = me;
                    m_nLockCnt = 1;
                    return true;
                }
                if (errno != EWOULDBLOCK && errno != EINTR)
                    throw ZxException(SystemText("Cannot lock", m_strPath, errno));
            }
        }
        uint64_t elapsed = ZxEnv::MonotonicMs() - start;
        if (elapsed >= ms) return false;
        // An unlock in another process cannot signal m_cond, hence the polling. With ms = 25 the
        // tries come at about 0, 10, 20 and 25 ms.
        WQSLEEP(std::min<uint64_t>(ms - elapsed, c_pollMs));
    }
}

void ZxNamedMutex::lock() {
    const long me = GetCurrentThreadId();
    {
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_nOwner == me && m_nLockCnt > 0) {
            ++m_nLockCnt;
            return;
        }
        m_cond.wait(guard, [this] { return m_nOwner == 0; });
        // Reserved for this thread while it waits for the other processes.
        m_nOwner = me;
    }
    // Blocks without m_lock, so other threads can still call the timed lock and run into their
    // limit. Until m_nLockCnt becomes 1, the reservation does not count as a hold.
    while (flock(m_nFd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Saved because the calls below may change errno.
        int err = errno;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_nOwner = 0;
        }
        m_cond.notify_all();
        throw ZxException(SystemText("Cannot lock", m_strPath, err));
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_nLockCnt = 1;
}

bool ZxNamedMutex::isHeldByCurrentThread() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_nLockCnt > 0 && m_nOwner == GetCurrentThreadId();
}

bool ZxNamedMutex::unlock() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_nLockCnt <= 0 || m_nOwner != GetCurrentThreadId()) return false;
        if (--m_nLockCnt > 0) return true;
        // The kernel lock is dropped before the owner is cleared, both under m_lock; otherwise a
        // thread that had just taken the mutex could lose its flock to this call.
        flock(m_nFd, LOCK_UN);
        m_nOwner = 0;
    }
    m_cond.notify_all();
    return true;
}
