// A child process for tests of what processes share: it runs a function that
// reports one byte to the parent when it is ready and may then wait for the
// parent's word; the function's result is the child's exit code.
#pragma once

#include <sys/types.h>

#include <functional>

namespace ZxTest {
class ChildProcess {
public:
    // The child's side of the pipes.
    class Link {
    public:
        Link(int up, int down) : m_nUp(up), m_nDown(down) {}
        void Report(char c);
        // Returns when the parent calls Finish (or goes away).
        void WaitForParent();

    private:
        int m_nUp;
        int m_nDown;
    };

    explicit ChildProcess(const std::function<int(Link&)>& body);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    // The child's report; 0 when it ended without one.
    char WaitReport();
    // Lets the child go on and waits for its end: its exit code, -1 when it
    // did not exit normally.
    int Finish();

private:
    pid_t m_pid = -1;
    int m_nFromChild = -1;
    int m_nToChild = -1;
};
}  // namespace ZxTest
