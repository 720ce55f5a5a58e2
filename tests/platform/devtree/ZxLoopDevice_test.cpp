/*
 * Checks that ZxLoop::Attach binds an open file to a free loop device and returns a descriptor for
 * that device, with its path and an error text as outputs. The tests work on real kernel devices,
 * so each one first skips itself when /dev/loop-control is not writable. Bound devices are
 * released with Unbind on the returned descriptor.
 */
#include "platform/devtree/ZxLoopDevice.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

bool LoopsAvailable() { return access("/dev/loop-control", W_OK) == 0; }

// A backing file of the test, open for the bind (closed at scope exit).
using File = std::unique_ptr<FILE, int (*)(FILE*)>;
// The mode opens the file for reading and writing without truncating what was just written, and
// keeps the descriptor from programs started later. A failed open gives an empty File, which
// callers test before use.
File OpenBacking(const ZxTest::TempDir& dir, const std::string& name, const std::string& content) {
    return File(fopen(dir.Write(name, content).c_str(), "r+e"), &fclose);
}

// Closes the descriptor even when the release fails, so the caller must not use it again in either
// case.
bool Unbind(int fd) {
    const bool ok = ioctl(fd, LOOP_CLR_FD, 0) == 0;
    close(fd);
    return ok;
}

TEST(ZxLoopDevice, TheBoundDeviceReadsTheFileAndAReadOnlyBindRefusesWrites) {
    if (!LoopsAvailable()) GTEST_SKIP() << "No loop device control on this machine";
    ZxTest::TempDir dir;
    const std::string content(64 * 1024, 'q');
    File backing = OpenBacking(dir, "lun.img", content);
    ASSERT_TRUE(backing);

    std::string path, error;
    const int fd = ZxLoop::Attach(fileno(backing.get()), O_RDWR, 0, path, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(0u, path.find("/dev/loop"));
    EXPECT_TRUE(error.empty());
    std::string read(content.size(), '\0');
    EXPECT_EQ(static_cast<ssize_t>(read.size()), pread(fd, &read[0], read.size(), 0));
    EXPECT_EQ(content, read);
    EXPECT_TRUE(Unbind(fd));

    std::string readOnlyPath;
    // The backing file is writable and O_RDWR is asked for again, so only LO_FLAGS_READ_ONLY can
    // be the cause of the refused write.
    const int ro = ZxLoop::Attach(fileno(backing.get()), O_RDWR, LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR,
                                  readOnlyPath, error);
    ASSERT_GE(ro, 0) << error;
    EXPECT_LT(pwrite(ro, "x", 1, 0), 0);
    loop_info64 info{};
    ASSERT_EQ(0, ioctl(ro, LOOP_GET_STATUS64, &info));
    // Read back from the kernel, to show that the flag reached the binding itself.
    EXPECT_NE(0u, info.lo_flags & LO_FLAGS_AUTOCLEAR);
    EXPECT_TRUE(Unbind(ro));
}

TEST(ZxLoopDevice, AFileThatCannotBeBoundFailsWithTheReason) {
    if (!LoopsAvailable()) GTEST_SKIP() << "No loop device control on this machine";
    std::string path, error;
    EXPECT_EQ(-1, ZxLoop::Attach(-1, O_RDWR, 0, path, error));
    EXPECT_TRUE(path.empty());
    EXPECT_NE(std::string::npos, error.find("Cannot bind /dev/loop")) << error;
}

// Binds side by side, as test programs and the stand-ins of several
// processes do: the kernel names the same free device to several of them,
// and each must end on a device of its own.
TEST(ZxLoopDevice, BindsSideBySideAllSucceed) {
    if (!LoopsAvailable()) GTEST_SKIP() << "No loop device control on this machine";
    ZxTest::TempDir dir;
    const int kThreads = 8, kRounds = 10;
    std::atomic<int> failures{0};
    // One slot for each thread, so the texts need no lock; the failure counter is shared and
    // therefore atomic.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Every thread fills its file with its own letter, 'a' for thread 0 up to 'h' for
            // thread 7. The first byte read then tells whether the device is bound to this
            // thread's file or to another's.
            File backing = OpenBacking(dir, "lun" + std::to_string(t) + ".img", std::string(4096, char('a' + t)));
            for (int round = 0; round < kRounds; ++round) {
                std::string path;
                const int fd = backing ? ZxLoop::Attach(fileno(backing.get()), O_RDWR, 0, path, errors[t]) : -1;
                char first = 0;
                // The tests run left to right, so Unbind is reached only after the right byte was
                // read. A thread stops at its first failure and so counts at most once.
                if (fd < 0 || pread(fd, &first, 1, 0) != 1 || first != 'a' + t || !Unbind(fd)) {
                    ++failures;
                    return;
                }
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, failures.load());
    for (const std::string& error : errors) EXPECT_TRUE(error.empty()) << error;
}

}  // namespace
