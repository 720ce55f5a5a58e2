// The shared-library loader.
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/loader/CWqLibrary.h"
#include "tests/support/TempDir.h"

namespace {

// The path of the C library this process runs with, found through a function
// no sanitizer runtime intercepts (an intercepted one resolves to the program).
std::string LibcPath() {
    Dl_info info{};
    // dladdr returns 0 on failure, the reverse of most C calls. The empty string returned then
    // contains no slash, so the caller's first assertion stops the test.
    if (dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info) == 0 || !info.dli_fname) return std::string();
    return info.dli_fname;
}

TEST(CWqLibrary, LoadsAndFindsEntries) {
    std::string path = LibcPath();
    // Load refuses a bare file name, so the path must include a folder.
    ASSERT_NE(std::string::npos, path.find('/')) << path;
    CWqLibrary library(false);
    EXPECT_FALSE(library.IsLoaded());
    ASSERT_FALSE(library.Load(path, true).IsError());
    EXPECT_TRUE(library.IsLoaded());
    void* address = nullptr;
    ASSERT_FALSE(library.GetAddress("strlen", &address).IsError());
    EXPECT_NE(nullptr, address);

    // address still holds the strlen result here; a failed lookup must reset it to null so that no
    // stale pointer gets called.
    CWqError missing = library.GetAddress("NoSuchEntryOfTheLibrary", &address);
    EXPECT_TRUE(missing.IsError());
    EXPECT_EQ(nullptr, address);
    EXPECT_NE(std::string::npos, missing.AsString().find("NoSuchEntryOfTheLibrary")) << missing.AsString();

    // One loader, one library.
    EXPECT_TRUE(library.Load(path, true).IsError());
}

TEST(CWqLibrary, Failures) {
    ZxTest::TempDir dir;
    std::string notALibrary = dir.Write("libZXBrokenInfo.so", "not an ELF file");
    // Each path goes with text its error must contain: the file's name when the file is absent or
    // is no library, or the complaint about a missing folder.
    struct SCase {
        std::string strPath;
        const char* pszFragment;
    } cases[] = {
        {dir.File("libZXMissingInfo.so"), "libZXMissingInfo.so"},
        {notALibrary, "libZXBrokenInfo.so"},
        {"", "names no folder"},
        {"libc.so.6", "names no folder"},  // never looked up along the search path
    };
    for (const SCase& c : cases) {
        // A fresh loader per case keeps one failed load from affecting the next.
        CWqLibrary library(true);
        CWqError error = library.Load(c.strPath, true);
        EXPECT_TRUE(error.IsError()) << c.strPath;
        EXPECT_NE(std::string::npos, error.AsString().find(c.pszFragment)) << error.AsString();
        EXPECT_FALSE(library.IsLoaded());
        // Starts from a non-null value, so the null check below passes only if GetAddress clears
        // the output even with nothing loaded.
        void* address = reinterpret_cast<void*>(0x1);
        EXPECT_TRUE(library.GetAddress("strlen", &address).IsError());
        EXPECT_EQ(nullptr, address);
    }
}

}  // namespace
