/*
 * Starts a child by fork and exec, gathers its output through two pipes until both end or time
 * runs out, then reaps it and turns its wait status into one number. A replaceable runner, kept in
 * one process-wide variable under a mutex, is asked first, and the scripted helper works by
 * installing itself there. Only one script can thus be in effect at a time, and its end clears the
 * runner instead of restoring an earlier one.
 */
#include "platform/process/ZxProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace {

std::mutex g_runnerLock;
ZxProcess::Runner g_runner;

// Closes a descriptor once.
struct SFd {
    int fd = -1;
    ~SFd() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        // -1 makes a second Close do nothing, and tells the read loop that this pipe has ended.
        fd = -1;
    }
};

int RunChild(const std::vector<std::string>& argv, std::string& out, std::string& err, unsigned int timeoutSeconds,
             bool searchPath) {
    out.clear();
    err.clear();
    if (argv.empty() || argv[0].empty()) return -1;

    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are made.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // exec finds the end of the arguments by this null.
    args.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the pipe ends out of programs started by other threads, where a stray
    // write end would hold back end of file.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return -1;
    SFd outRead{outPipe[0]}, outWrite{outPipe[1]};
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return -1;
    SFd errRead{errPipe[0]}, errWrite{errPipe[1]};
    SFd devNull{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    if (devNull.fd < 0) return -1;

    pid_t pid = ::fork();
    if (pid < 0) return -1;
    // The child's own process group is what kill(-pid) reaches later. exec returns only on
    // failure, so 127 covers that as well as a failed dup2.
    if (pid == 0) {
        ::setpgid(0, 0);
        if (::dup2(devNull.fd, 0) < 0 || ::dup2(outWrite.fd, 1) < 0 || ::dup2(errWrite.fd, 2) < 0) ::_exit(127);
        if (searchPath)
            ::execvp(args[0], args.data());
        else
            ::execv(args[0], args.data());
        ::_exit(127);
    }
    // With a write end still open here, the reads below would never see end of file.
    outWrite.Close();
    errWrite.Close();
    devNull.Close();

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    bool killed = false;
    char buffer[4096];
    // Both pipes are drained together, so a child filling one cannot block while the other is
    // being read.
    while (outRead.fd >= 0 || errRead.fd >= 0) {
        pollfd fds[2];
        nfds_t n = 0;
        if (outRead.fd >= 0) fds[n++] = {outRead.fd, POLLIN, 0};
        if (errRead.fd >= 0) fds[n++] = {errRead.fd, POLLIN, 0};
        int waitMs = -1;
        if (timeoutSeconds > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // The second kill reaches a child that has not set up its group yet.
            if (left <= 0) {
                // The whole process group, so that grandchildren holding the
                // pipes go too.
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
                killed = true;
                break;
            }
            waitMs = static_cast<int>(left);
        }
        int rc = ::poll(fds, n, waitMs);
        if (rc < 0) {
            // The next round works out the time left from the fixed deadline, so signals do not
            // lengthen the wait.
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // A closed write end may show as POLLHUP alone; the read then gets 0 and closes the
            // pipe, which keeps the loop from spinning.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            SFd& src = (fds[i].fd == outRead.fd) ? outRead : errRead;
            std::string& dst = (&src == &outRead) ? out : err;
            ssize_t got = ::read(src.fd, buffer, sizeof(buffer));
            if (got > 0)
                dst.append(buffer, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                src.Close();
        }
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return -1;
    // A child that exits just as the time runs out still counts as timed out: 128 + 9 = 137.
    if (WIFEXITED(status)) return killed ? 128 + SIGKILL : WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

int ZxProcess::system(const std::vector<std::string>& argv, std::string& out, std::string& err,
                      unsigned int timeoutSeconds, bool searchPath) {
    Runner runner;
    {
        std::lock_guard<std::mutex> hold(g_runnerLock);
        // The copy is called without the lock, so commands can run side by side and a runner may
        // itself call SetRunner.
        runner = g_runner;
    }
    if (runner) return runner(argv, out, err, timeoutSeconds, searchPath);
    return RunChild(argv, out, err, timeoutSeconds, searchPath);
}

void ZxProcess::SetRunner(Runner runner) {
    std::lock_guard<std::mutex> hold(g_runnerLock);
    g_runner = std::move(runner);
}

ZxProcess::ScopedScript::ScopedScript() : m_nNext(0) {
    // The lambda holds this object's address, so the destructor must take it out of the
    // process-wide runner.
    SetRunner([this](const std::vector<std::string>& argv, std::string& out, std::string& err, unsigned int,
                     bool) {
        m_vecCommands.push_back(argv);
        if (m_vecAnswers.empty()) {
            out.clear();
            err.clear();
            return 0;
        }
        // With two answers m_nNext goes 0, 1, 2 and stops; the third and later commands get index
        // 1 again.
        const SAnswer& answer = m_vecAnswers[m_nNext < m_vecAnswers.size() ? m_nNext : m_vecAnswers.size() - 1];
        if (m_nNext < m_vecAnswers.size()) ++m_nNext;
        out = answer.strOut;
        err = answer.strErr;
        return answer.nExitCode;
    });
}

ZxProcess::ScopedScript::~ScopedScript() { SetRunner(Runner()); }

void ZxProcess::ScopedScript::Add(int exitCode, const std::string& out, const std::string& err) {
    m_vecAnswers.push_back(SAnswer{exitCode, out, err});
}
