// Another process on the proxy holding the hot-add mutex: a forked child
// takes the named mutex and keeps it until the holder is released or
// destroyed. The mutex's lock file lies in the temp folder of the settings in
// force when the holder starts.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/ZxLocks.h"

namespace ZxTest {

class HotAddMutexHolder {
public:
    HotAddMutexHolder() {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        fflush(stdout);
        fflush(stderr);
        m_pid = fork();
        if (m_pid == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            FXNamedMutex mutex("GlobalMutexHotaddDiskOperation");
            mutex.Lock();
            char c = 'L';
            if (write(fromChild[1], &c, 1) != 1) _exit(2);
            // Held until the parent writes or goes away.
            if (read(toChild[0], &c, 1) < 0) _exit(3);
            mutex.Unlock();
            _exit(0);
        }
        close(toChild[0]);
        close(fromChild[1]);
        m_toChild = toChild[1];
        char c = 0;
        m_bHeld = read(fromChild[0], &c, 1) == 1 && c == 'L';
        close(fromChild[0]);
        EXPECT_TRUE(m_bHeld) << "the other process could not take the mutex";
    }
    ~HotAddMutexHolder() { Release(); }
    HotAddMutexHolder(const HotAddMutexHolder&) = delete;
    HotAddMutexHolder& operator=(const HotAddMutexHolder&) = delete;

    // The other process lets the mutex go and ends.
    void Release() {
        if (m_pid <= 0) return;
        char c = 'U';
        if (write(m_toChild, &c, 1) != 1) ADD_FAILURE() << "cannot reach the holding process";
        close(m_toChild);
        int status = 0;
        waitpid(m_pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "holder status " << status;
        m_pid = -1;
    }
    bool Held() const { return m_bHeld; }

private:
    pid_t m_pid = -1;
    int m_toChild = -1;
    bool m_bHeld = false;
};

}  // namespace ZxTest
