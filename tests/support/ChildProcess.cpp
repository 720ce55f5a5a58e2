#include "tests/support/ChildProcess.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/LeakCheck.h"

namespace ZxTest {
void ChildProcess::Link::Report(char c) {
    if (write(m_nUp, &c, 1) != 1) _exit(120);
}

void ChildProcess::Link::WaitForParent() {
    char c = 0;
    if (read(m_nDown, &c, 1) < 0) _exit(121);
}

ChildProcess::ChildProcess(const std::function<int(Link&)>& body) {
    // A child that has already ended closed its end of the pipe: Finish's
    // write must then fail with EPIPE, not kill the test program.
    static const bool c_bPipeSignalIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)c_bPipeSignalIgnored;
    int up[2], down[2];
    if (pipe(up) != 0) return;
    if (pipe(down) != 0) {
        close(up[0]);
        close(up[1]);
        return;
    }
    m_pid = fork();
    if (m_pid == 0) {
        close(up[0]);
        close(down[1]);
        Link link(up[1], down[0]);
        const int code = body(link);
        // No exit handlers or destructors of the parent's statics.
        _exit(ChildLeaked() && code == 0 ? 1 : code);
    }
    close(up[1]);
    close(down[0]);
    m_nFromChild = up[0];
    m_nToChild = down[1];
}

ChildProcess::~ChildProcess() {
    if (m_nToChild >= 0) close(m_nToChild);
    if (m_nFromChild >= 0) close(m_nFromChild);
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);  // a child not finished ends when its pipe closes
}

char ChildProcess::WaitReport() {
    char c = 0;
    return m_nFromChild >= 0 && read(m_nFromChild, &c, 1) == 1 ? c : 0;
}

int ChildProcess::Finish() {
    if (m_pid <= 0) return -1;
    char c = 'x';
    if (write(m_nToChild, &c, 1) != 1 && errno != EPIPE) return -1;
    int status = 0;
    pid_t pid = m_pid;
    m_pid = -1;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace ZxTest
