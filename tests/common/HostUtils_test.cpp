#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "common/HostUtils.h"
#include "platform/log/EvDebug.h"

TEST(HostUtils, AddressTextsAreRecognised) {
    struct Case {
        const char* text;
        bool any;
        bool v6;
    } cases[] = {
        {"10.1.2.3", true, false}, {"fe80::1", true, true},     {"::1", true, true},
        {"2001:db8::8:1", true, true}, {"vc01.corp.local", false, false}, {"10.1.2", false, false},
        {"10.1.2.300", false, false},  {"fe80::g", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.any, IsValidIPAddress(c.text)) << c.text;
        EXPECT_EQ(c.v6, IsValidIPv6Address(c.text)) << c.text;
    }
    EvLogCapture log;
    EXPECT_FALSE(IsValidIPAddress(""));
    EXPECT_FALSE(IsValidIPv6Address(""));
    EXPECT_TRUE(log.Contains("Input parameter not set"));
    IsValidIPAddress("10.1.2.3");
    IsValidIPAddress("esx-01");
    EXPECT_TRUE(log.Contains("Input [10.1.2.3] is a valid address"));
    EXPECT_TRUE(log.Contains("Input [esx-01] is not a valid IPv4 or IPv6 address"));
}

TEST(HostUtils, SubnetIsTheAddressUnderTheMask) {
    struct Case {
        const char* address;
        const char* mask;
        const char* subnet;
    } cases[] = {
        {"192.168.10.7", "255.255.255.0", "192.168.10.0"},
        {"10.20.30.40", "255.255.0.0", "10.20.0.0"},
        {"0.0.0.0", "255.255.255.0", ""},
        {"not-an-address", "255.255.255.0", ""},
        {"192.168.10.7", "bad", ""},
        {"255.255.255.255", "255.255.255.0", "255.255.255.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.subnet, GetIPAddressSubnet(c.address, c.mask)) << c.address;
}

TEST(HostUtils, ShortHostName) {
    struct Case {
        const char* name;
        const char* shortName;
    } cases[] = {
        {"esx01.corp.example.com", "esx01"}, {"esx01", "esx01"}, {"10.1.2.3", "10.1.2.3"},
        {".corp.example", ".corp.example"},  {"fe80::1", "fe80::1"}, {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.shortName, GetShortHostName(c.name)) << c.name;
}

TEST(HostUtils, WindowsVersionTextIsThreeNumbers) {
    unsigned major = 1, minor = 1, build = 1;
    EXPECT_TRUE(TokenizeWindowsOSVersion("6.3.9600", major, minor, build));
    EXPECT_EQ(6u, major);
    EXPECT_EQ(3u, minor);
    EXPECT_EQ(9600u, build);
    EvLogCapture log;
    EXPECT_FALSE(TokenizeWindowsOSVersion("10.0", major, minor, build));
    EXPECT_TRUE(log.Contains("Failed to tokenize version string [10.0]"));
    EXPECT_FALSE(TokenizeWindowsOSVersion("10.0.1.2", major, minor, build));
    EXPECT_FALSE(TokenizeWindowsOSVersion("", major, minor, build));
    EXPECT_TRUE(log.Contains("Empty version string"));
}

TEST(HostUtils, WindowsReleaseTests) {
    using Test = bool (*)(const std::string&);
    const Test tests[] = {IsOSWindows2008r2OrHigher, IsOSWindows2008r2SP1OrHigher, IsOSWindows2012OrHigher,
                          IsOSWindows2012r2OrHigher, IsOSWindows2016OrHigher,      IsOSWindows1709OrHigher,
                          IsOSWindows2019OrHigher};
    // Expected answers in the order of the tests above.
    struct Case {
        const char* version;
        bool expected[7];
    } cases[] = {
        {"6.0.6002", {false, false, false, false, false, false, false}},
        {"6.1.7600", {true, false, false, false, false, false, false}},
        {"6.1.7601", {true, true, false, false, false, false, false}},
        {"6.2.9200", {true, true, true, false, false, false, false}},
        {"6.3.9600", {true, true, true, true, false, false, false}},
        {"10.0.14393", {true, true, true, true, true, false, false}},
        {"10.0.16298", {true, true, true, true, true, false, false}},
        {"10.0.16299", {true, true, true, true, true, true, false}},
        {"10.0.17134", {true, true, true, true, true, true, false}},
        {"10.0.17763", {true, true, true, true, true, true, true}},
        {"10.1.0", {true, true, true, true, true, true, true}},
        {"11.0.0", {true, true, true, true, true, true, true}},
        {"10.0", {false, false, false, false, false, false, false}},
    };
    for (const Case& c : cases)
        for (int i = 0; i < 7; ++i) EXPECT_EQ(c.expected[i], tests[i](c.version)) << c.version << " test " << i;
}

TEST(HostUtils, WindowsOnlyQueriesAnswerFalse) {
    std::string text = "keep";
    EXPECT_FALSE(IsOSWindows());
    EXPECT_FALSE(GetCurrentProcessDir(text));
    EXPECT_FALSE(QueryRegValue("HKLM\\Software", "Path", text));
    EXPECT_EQ("keep", text);
}

TEST(HostUtils, ResolveHostnameToIP) {
    std::string address;
    ASSERT_FALSE(ResolveHostnameToIP("127.0.0.1", address).IsError());
    EXPECT_EQ("127.0.0.1", address);
    ASSERT_FALSE(ResolveHostnameToIP("localhost", address).IsError());
    EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
    CWqError err = ResolveHostnameToIP("", address);
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ("", address) << "the name stays on failure";
}

TEST(HostUtils, PingAnswersWhetherThePortAccepts) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    ASSERT_EQ(0, listen(fd, 4));
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
    unsigned short port = ntohs(a.sin_port);
    EXPECT_TRUE(PingIPAddressAndPort("127.0.0.1", port));
    close(fd);
    EXPECT_FALSE(PingIPAddressAndPort("127.0.0.1", port));
    EXPECT_FALSE(PingIPAddressAndPort("", port));
}

TEST(HostUtils, LocalAddressesIncludeLoopback) {
    std::vector<std::pair<std::string, std::string>> list = {{"kept", "kept"}};
    EXPECT_TRUE(GetLocalIPAddressInfo(list));
    EXPECT_EQ("kept", list.front().first) << "entries are appended";
    EXPECT_NE(list.end(), std::find(list.begin(), list.end(), std::make_pair(std::string("127.0.0.1"),
                                                                            std::string("255.0.0.0"))));
    for (const auto& entry : list) EXPECT_EQ(std::string::npos, entry.first.find(':')) << "IPv4 only";
}

TEST(HostUtils, ProcessNameOfLiveProcesses) {
    std::string name = "old";
    ASSERT_TRUE(GetProcessName(std::to_string(getpid()), name));
    std::string comm;
    FILE* f = fopen("/proc/self/comm", "r");
    char buf[64] = {};
    ASSERT_TRUE(f && fgets(buf, sizeof(buf), f));
    fclose(f);
    comm = buf;
    comm.erase(comm.find_last_not_of('\n') + 1);
    EXPECT_EQ(comm, name);
    EXPECT_TRUE(GetProcessName("self", name));
    EXPECT_EQ(comm, name);
}

TEST(HostUtils, ProcessNameOfAZombieOrMissingProcessIsFalse) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // Wait until the child has exited but leave it unreaped: a zombie.
    siginfo_t info {};
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));
    EvLogCapture log;
    std::string name = "old";
    std::string pid = std::to_string(child);
    EXPECT_FALSE(GetProcessName(pid, name));
    EXPECT_EQ("", name);
    EXPECT_TRUE(log.Contains("proc status for pid [" + pid + "] zombie"));
    waitpid(child, nullptr, 0);

    EXPECT_FALSE(GetProcessName("999999999", name));  // above any pid limit
    EXPECT_TRUE(log.Contains("path [/proc/999999999/status] does not exist"));
}

TEST(HostUtils, ProcessNameTakesOnlyProcessIds) {
    for (const char* pid : {"", "../1", "1/../self", "12a", "-1", "self/task", "01234567890"}) {
        std::string name = "old";
        EvLogCapture log;
        EXPECT_FALSE(GetProcessName(pid, name)) << pid;
        EXPECT_EQ("", name);
        EXPECT_TRUE(log.Contains("Invalid process id")) << pid;
        EXPECT_FALSE(log.Contains("/proc/")) << pid;
    }
}
