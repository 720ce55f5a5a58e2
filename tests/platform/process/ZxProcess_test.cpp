/*
 * Runs real programs through ZxProcess::system and checks the exit code and both captured streams,
 * then swaps the runs for scripted answers. The last argument turns on the path search for a bare
 * program name, and the one before it is a time limit, given as 0 where none is needed. A
 * ScopedScript diverts the calls until it goes out of scope.
 */
#include "platform/process/ZxProcess.h"

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace {

TEST(ZxProcess, CapturesOutputErrorAndExitCode) {
    std::string out, err;
    int rc = ZxProcess::system({"/bin/sh", "-c", "echo hello; echo oops >&2; exit 3"}, out, err, 0, false);
    EXPECT_EQ(3, rc);
    EXPECT_EQ("hello\n", out);
    EXPECT_EQ("oops\n", err);
}

TEST(ZxProcess, ArgumentsReachTheProgramUninterpreted) {
    ZxTest::TempDir dir;
    const std::string marker = dir.File("marker");
    std::string out, err;
    // Shell syntax in an argument is just text for the program.
    const std::string arg = "x; touch " + marker + " $(id) `id` | cat";
    // printf echoes its argument, so equal output shows that the semicolon, $(id) and the
    // backticks arrived as one unchanged string.
    int rc = ZxProcess::system({"printf", "%s", arg}, out, err, 0, true);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(arg, out);
    EXPECT_EQ("", ZxTest::TempDir::Read(marker));
}

TEST(ZxProcess, LargeOutputOnBothStreamsDoesNotBlock) {
    std::string out, err;
    // Output is 2000 lines of 40 digits and a newline, 82,000 bytes, and the error lines have one
    // character more, 84,000 bytes. Both exceed the usual 64 KiB pipe buffer on Linux, so reading
    // one stream to its end before the other would leave the child stuck in a write.
    int rc = ZxProcess::system(
        {"/bin/sh", "-c", "i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; "
                          "echo e0123456789012345678901234567890123456789 >&2; i=$((i+1)); done"},
        out, err, 0, false);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(2000u * 41u, out.size());
    EXPECT_EQ(2000u * 42u, err.size());
}

TEST(ZxProcess, StartFailures) {
    std::string out = "stale", err = "stale";
    // A program that cannot be started gives 127, as in a shell, and the caller's old output is
    // still cleared.
    EXPECT_EQ(127, ZxProcess::system({"/nonexistent/program"}, out, err, 0, false));
    EXPECT_EQ("", out);
    // Without the path search a bare name is not found.
    EXPECT_EQ(127, ZxProcess::system({"true"}, out, err, 0, false));
    EXPECT_EQ(0, ZxProcess::system({"true"}, out, err, 0, true));
    EXPECT_EQ(-1, ZxProcess::system({}, out, err, 0, true));
}

TEST(ZxProcess, TimeOutKillsTheChild) {
    std::string out, err;
    // exec makes sleep take the shell's place, so the kill hits the process that holds the pipes
    // and no grandchild keeps them open.
    int rc = ZxProcess::system({"/bin/sh", "-c", "echo started; exec sleep 30"}, out, err, 1, false);
    // 128 plus the signal number, here 9 for SIGKILL. Output written before the kill is kept.
    EXPECT_EQ(128 + 9, rc);
    EXPECT_EQ("started\n", out);
}

TEST(ZxProcess, ScriptAnswersAndRecords) {
    {
        ZxProcess::ScopedScript script;
        // Answers are handed out in the order of the calls, whatever the command is.
        script.Add(1, "out1", "err1");
        script.Add(0, "out2");
        std::string out, err;
        EXPECT_EQ(1, ZxProcess::system({"a", "b"}, out, err, 0, true));
        EXPECT_EQ("out1", out);
        EXPECT_EQ("err1", err);
        EXPECT_EQ(0, ZxProcess::system({"c"}, out, err, 0, true));
        EXPECT_EQ(0, ZxProcess::system({"d"}, out, err, 0, true));  // last answer repeats
        EXPECT_EQ("out2", out);
        ASSERT_EQ(3u, script.Commands().size());
        EXPECT_EQ((std::vector<std::string>{"a", "b"}), script.Commands()[0]);
    }
    // Gone with the script: real runs again.
    std::string out, err;
    EXPECT_EQ(0, ZxProcess::system({"/bin/sh", "-c", "echo real"}, out, err, 0, false));
    EXPECT_EQ("real\n", out);
}

}  // namespace
