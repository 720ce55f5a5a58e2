// Runs a program as a child process and collects what it writes. The command
// is an argument vector handed to exec as it stands: no shell reads it, so
// no text of the caller can change what runs. A caller that needs a shell
// pipeline of constant text runs "/bin/sh", "-c", text itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

class ZxProcess {
public:
    // Runs argv (argv[0] is the program) with standard input from /dev/null
    // and waits for it. Standard output and error are captured into out and
    // err. With timeoutSeconds above 0 the child is killed when it runs
    // longer. With searchPath set a program name without "/" is looked up
    // in PATH.
    // Answers the exit code; 128 + signal when the child was killed by a
    // signal (also on time-out), 127 when the program could not be started,
    // -1 when no child could be made (empty argv, no pipe, no fork).
    static int system(const std::vector<std::string>& argv, std::string& out, std::string& err,
                      unsigned int timeoutSeconds, bool searchPath);

    using Runner = std::function<int(const std::vector<std::string>& argv, std::string& out, std::string& err,
                                     unsigned int timeoutSeconds, bool searchPath)>;
    // Replaces the runner of the process; an empty function restores fork
    // and exec.
    static void SetRunner(Runner runner);

    // Test helper: for its lifetime every command is recorded and answered
    // from the script (in order; the last answer repeats; no answer at all
    // gives exit code 0 with empty output).
    class ScopedScript {
    public:
        struct SAnswer {
            int nExitCode;
            std::string strOut;
            std::string strErr;
        };
        ScopedScript();
        ~ScopedScript();
        ScopedScript(const ScopedScript&) = delete;
        ScopedScript& operator=(const ScopedScript&) = delete;
        void Add(int exitCode, const std::string& out = std::string(), const std::string& err = std::string());
        const std::vector<std::vector<std::string>>& Commands() const { return m_vecCommands; }

    private:
        std::vector<SAnswer> m_vecAnswers;
        size_t m_nNext;
        std::vector<std::vector<std::string>> m_vecCommands;
    };
};
