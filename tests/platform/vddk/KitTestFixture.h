// A stand-in kit laid out once per test suite under a temporary base home,
// initialised with log callbacks that collect the kit's lines, and one
// datastore folder per test.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/VixMntApi.h"
#include "platform/vddk/VddkControl.h"
#include "platform/vddk/client/KitLayout.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "platform/vdisk/VDisk.h"
#include "tests/support/TempDir.h"

namespace ZxVddkTest {

// Every function of both libraries, looked up by name as the library does.
struct KitApi {
// Declares one pointer per listed function, named like the function and typed by its _fn type.
// Until Load runs they are null.
#define ZXVDDKTEST_FIELD(name) name##_fn name = nullptr;
    ZXVDDK_DISKLIB_FUNCTIONS(ZXVDDKTEST_FIELD)
    ZXVMNT_FUNCTIONS(ZXVDDKTEST_FIELD)
#undef ZXVDDKTEST_FIELD
    void Load(const ZxVddkSim::VddkControlClient& disk, void* mount) {
// For VixDiskLib_Open this assigns the field of that name from the symbol "VixDiskLib_Open", cast
// to VixDiskLib_Open_fn. A wrong name in the list fails to compile, as the field and type would
// not fit.
#define ZXVDDKTEST_DISK(name) name = reinterpret_cast<name##_fn>(disk.Symbol(#name));
// The mount functions are looked up in their own library through its dlopen handle.
#define ZXVDDKTEST_MOUNT(name) name = reinterpret_cast<name##_fn>(dlsym(mount, #name));
        ZXVDDK_DISKLIB_FUNCTIONS(ZXVDDKTEST_DISK)
        ZXVMNT_FUNCTIONS(ZXVDDKTEST_MOUNT)
#undef ZXVDDKTEST_DISK
#undef ZXVDDKTEST_MOUNT
    }
};

// Lines the kit wrote through its log callbacks, with their level.
struct KitLog {
    // A static inside a function is created on first use, so the lock exists however early the kit
    // logs.
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    // Callers must hold Lock(). Nothing here empties the list, so it also holds lines of earlier
    // tests.
    static std::vector<std::pair<int, std::string>>& Lines() {
        static std::vector<std::pair<int, std::string>> lines;
        return lines;
    }
    // Formats before taking the lock, which keeps the lock short. Text beyond 2047 characters is
    // cut off.
    static void Add(int level, const char* fmt, va_list args) {
        char text[2048];
        vsnprintf(text, sizeof(text), fmt, args);
        std::lock_guard<std::mutex> hold(Lock());
        Lines().emplace_back(level, text);
    }
    // Levels are 1 for information, 0 for warnings and -1 for panics. A panic is recorded like the
    // others and does not stop the process.
    static void Log(const char* fmt, va_list args) { Add(1, fmt, args); }
    static void Warn(const char* fmt, va_list args) { Add(0, fmt, args); }
    static void Panic(const char* fmt, va_list args) { Add(-1, fmt, args); }
    // Matches the level exactly and the text by substring.
    static bool Contains(int level, const std::string& part) {
        std::lock_guard<std::mutex> hold(Lock());
        for (const auto& line : Lines())
            if (line.first == level && line.second.find(part) != std::string::npos) return true;
        return false;
    }
};

// Byte pattern that differs per position and seed.
inline std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> out(bytes);
    // The factor 131 alone repeats every 256 bytes, which would make all sectors alike; the term
    // with i >> 9 shifts each 512-byte block by 7. With seed 11, byte 0 is 11 and byte 512 is 18.
    // The pattern starts over after 256 blocks, or 128 KiB. Two different seeds differ at every
    // position.
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>((i * 131 + (i >> 9) * 7 + seed) & 0xFF);
    return out;
}

// The static members live as long as a test suite, the others as long as one test. Helpers that
// open something add it to m_connections or m_disks, which TearDown works through.
class KitTest : public ::testing::Test {
protected:
    static constexpr unsigned kVersion = 700;

    // Keeps its results in the static members for SetUp to check in every test. If the
    // installation fails, s_kit stays null and SetUp reports that there is no layout.
    static void SetUpTestSuite() {
        s_home = new ZxTest::TempDir();
        std::string error;
        if (!ZxVddkSim::KitLayout::Install(s_home->Path(), kVersion, ZxVddkSim::KitVariant::Full, true, &error))
            FAIL() << error;
        s_kit = new ZxVddkSim::VddkControlClient(ZxVddkSim::KitLayout::DiskLibraryPath(s_home->Path(), kVersion));
        s_mount = dlopen(ZxVddkSim::KitLayout::MountLibraryPath(s_home->Path(), kVersion).c_str(),
                         ZxVddkSim::KitDlopenFlags());
        s_api.Load(*s_kit, s_mount);
        std::string libDir = ZxVddkSim::KitLayout::InstallFolder(s_home->Path(), kVersion);
        s_initResult = s_api.VixDiskLib_InitEx(ZXVDDK_VERSION_MAJOR, ZXVDDK_VERSION_MINOR, &KitLog::Log,
                                               &KitLog::Warn, &KitLog::Panic, libDir.c_str(), nullptr);
    }

    static void TearDownTestSuite() {
        // Undoes the setup in reverse: the libraries are let go before their folder is deleted.
        // The pointers in s_api are not cleared and must not be called until the next Load.
        if (s_mount) dlclose(s_mount);
        s_mount = nullptr;
        delete s_kit;
        s_kit = nullptr;
        delete s_home;
        s_home = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(s_kit && s_kit->IsLoaded()) << (s_kit ? s_kit->LoadError() : "no layout");
        ASSERT_EQ(ZXVDDK_OK, s_initResult);
        // Reset comes before the registrations, so that each test starts with the same datastore,
        // server and account. The last two match the defaults in Params.
        Kit().Reset();
        m_ds = m_dir.Path() + "/ds1";
        std::filesystem::create_directories(m_ds + "/vm1");
        Kit().SetDatastore("ds1", m_ds);
        Kit().AddServer("vc.test");
        Kit().AddAccount("backup", "s3cret");
    }

    void TearDown() override {
        // Disks go before the connections they were opened on. After a failed SetUp gtest still
        // runs this, but both lists are empty then and nothing is called.
        for (auto handle : m_disks) Api().VixDiskLib_Close(handle);
        for (auto conn : m_connections) Api().VixDiskLib_Disconnect(conn);
    }

    static const ZxVddkSim::VddkControlClient& Kit() { return *s_kit; }
    static const KitApi& Api() { return s_api; }

    // Connect parameters of a user/password login to vc.test.
    struct Params {
        std::string server = "vc.test", user = "backup", password = "s3cret", vmxSpec = "moref=vm-42";
        VixDiskLibConnectParams record{};
        // Builds the record anew from zeros on each call. It points into this object's strings, so
        // the object must outlive the use of the record, and changing a string calls for another
        // Get.
        VixDiskLibConnectParams* Get() {
            record = VixDiskLibConnectParams{};
            record.vmxSpec = &vmxSpec[0];
            record.serverName = &server[0];
            record.credType = ZXVDDK_CRED_UID;
            record.creds.uid.userName = &user[0];
            record.creds.uid.password = &password[0];
            record.port = 443;
            return &record;
        }
    };

    // Null modes leave the choice of transport to the kit, and a null snapshot means none. A
    // failure is recorded and null returned, so the test goes on.
    VixDiskLibConnection Connect(const char* modes = nullptr, const char* snapshot = nullptr, bool readOnly = false) {
        Params params;
        VixDiskLibConnection conn = nullptr;
        EXPECT_EQ(ZXVDDK_OK, Api().VixDiskLib_ConnectEx(params.Get(), readOnly, snapshot, modes, &conn));
        if (conn) m_connections.push_back(conn);
        return conn;
    }

    VixDiskLibConnection ConnectLocal() {
        // An empty record names no server, which the kit takes as a local connection.
        VixDiskLibConnectParams empty{};
        VixDiskLibConnection conn = nullptr;
        EXPECT_EQ(ZXVDDK_OK, Api().VixDiskLib_Connect(&empty, &conn));
        if (conn) m_connections.push_back(conn);
        return conn;
    }

    // Returns the error instead of checking it, so tests can expect failures. Successful handles
    // are listed for TearDown.
    VixError Open(VixDiskLibConnection conn, const std::string& path, uint32_t flags, VixDiskLibHandle* handle) {
        *handle = nullptr;
        VixError err = Api().VixDiskLib_Open(conn, path.c_str(), flags, handle);
        if (err == ZXVDDK_OK) m_disks.push_back(*handle);
        return err;
    }

    // Takes the handle off the list before closing it. A handle that is not listed is still passed
    // on, so tests can try to close one twice.
    VixError Close(VixDiskLibHandle handle) {
        for (auto it = m_disks.begin(); it != m_disks.end(); ++it)
            if (*it == handle) {
                m_disks.erase(it);
                break;
            }
        return Api().VixDiskLib_Close(handle);
    }

    // A base disk in the datastore (rel e.g. "vm1/disk.vmdk") holding
    // `content` from byte 0.
    std::string MakeDisk(const std::string& rel, uint64_t capacity, const std::vector<uint8_t>& content,
                         uint64_t at = 0) {
        std::string path = m_ds + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ZxVDisk::CreateOptions options;
        options.ullCapacityBytes = capacity;
        EXPECT_TRUE(ZxVDisk::CreateDisk(path, options).ok());
        // Without content nothing is written, and the disk stays unallocated.
        if (!content.empty()) WriteDisk(path, at, content);
        return path;
    }

    // Works on the files directly, as a running guest would. ASSERT needs a void function and
    // leaves this helper alone, not the calling test. The disk is closed on return.
    static void WriteDisk(const std::string& path, uint64_t at, const std::vector<uint8_t>& content) {
        std::unique_ptr<ZxVDisk::VDisk> disk;
        ASSERT_TRUE(ZxVDisk::VDisk::Open(path, ZxVDisk::OpenOptions(), &disk).ok());
        ASSERT_TRUE(disk->Write(at, content.data(), content.size()).ok());
    }

    static std::vector<uint8_t> ReadDisk(const std::string& path, uint64_t at, size_t bytes) {
        std::vector<uint8_t> out(bytes);
        std::unique_ptr<ZxVDisk::VDisk> disk;
        ZxVDisk::OpenOptions options;
        options.bReadOnly = true;
        // EXPECT, since ASSERT cannot be used where a value is returned. If the open fails, the
        // result is zeros of the requested length.
        EXPECT_TRUE(ZxVDisk::VDisk::Open(path, options, &disk).ok());
        if (disk) {
            EXPECT_TRUE(disk->Read(at, out.data(), bytes).ok());
        }
        return out;
    }

    ZxTest::TempDir m_dir;
    std::string m_ds;
    std::vector<VixDiskLibConnection> m_connections;
    std::vector<VixDiskLibHandle> m_disks;

    static inline ZxTest::TempDir* s_home = nullptr;
    static inline ZxVddkSim::VddkControlClient* s_kit = nullptr;
    static inline void* s_mount = nullptr;
    static inline KitApi s_api;
    // Starts as a failure, so SetUp stops the tests if the kit was never initialised.
    static inline VixError s_initResult = ZXVDDK_E_FAIL;
};

}  // namespace ZxVddkTest
