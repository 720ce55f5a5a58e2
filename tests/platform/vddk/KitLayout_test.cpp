// The stand-in libraries load through dlopen from the layout the library's
// loader searches, and export exactly what each variant promises.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "disk/VixMntApi.h"
#include "platform/vddk/VddkControl.h"
#include "platform/vddk/client/KitLayout.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "tests/support/TempDir.h"

using ZxVddkSim::KitLayout;
using ZxVddkSim::KitVariant;

namespace {

// Turns each name of a function list into a quoted string followed by a comma, so the lists below
// follow the headers without being kept by hand. The comma after the last entry is allowed in an
// initialiser.
#define ZXVDDKTEST_NAME(name) #name,
const std::vector<std::string> kDiskNames = {ZXVDDK_DISKLIB_FUNCTIONS(ZXVDDKTEST_NAME)};
const std::vector<std::string> kMountNames = {ZXVMNT_FUNCTIONS(ZXVDDKTEST_NAME)};
#undef ZXVDDKTEST_NAME

// A linear search is enough, as the omitted lists are short.
bool Omitted(const std::vector<std::string>& omitted, const std::string& name) {
    return std::find(omitted.begin(), omitted.end(), name) != omitted.end();
}

// Compares the lists with the counts the headers declare, so a name added in one place and
// forgotten in the other shows up. The first and last disk names pin the order.
TEST(KitLayoutTest, ListsHoldEveryLookedUpName) {
    EXPECT_EQ(size_t(ZXVDDK_DISKLIB_FUNCTION_COUNT), kDiskNames.size());
    EXPECT_EQ(size_t(ZXVMNT_FUNCTION_COUNT), kMountNames.size());
    EXPECT_EQ("VixDiskLib_InitEx", kDiskNames.front());
    EXPECT_EQ("VixDiskLib_AllocateConnectParams", kDiskNames.back());
}

struct VariantCase {
    KitVariant variant;
    // Names the folder: 602 is installed under VDDK602.
    unsigned version;
    // How many names the variant leaves out, over both libraries together.
    size_t omitted;
};

class KitVariantTest : public ::testing::TestWithParam<VariantCase> {};

// Installs a layout, checks both paths, loads both libraries and looks up every name. The
// comparison works in both directions: a promised name that is missing fails, and so does an
// omitted name that is still exported.
TEST_P(KitVariantTest, LoadsFromTheVersionFolderWithExactlyItsExports) {
    const VariantCase& c = GetParam();
    ZxTest::TempDir home;
    std::string error;
    ASSERT_TRUE(KitLayout::Install(home.Path(), c.version, c.variant, true, &error)) << error;
    const std::string lib64 = home.Path() + "/VMware/vddk/VDDK" + std::to_string(c.version) + "/lib64";
    EXPECT_EQ(lib64 + "/libvixDiskLib.so", KitLayout::DiskLibraryPath(home.Path(), c.version));
    EXPECT_EQ(lib64 + "/libvixMntapi.so", KitLayout::MountLibraryPath(home.Path(), c.version));

    void* disk = dlopen(KitLayout::DiskLibraryPath(home.Path(), c.version).c_str(), ZxVddkSim::KitDlopenFlags());
    void* mount = dlopen(KitLayout::MountLibraryPath(home.Path(), c.version).c_str(), ZxVddkSim::KitDlopenFlags());
    ASSERT_NE(nullptr, disk) << dlerror();
    ASSERT_NE(nullptr, mount) << dlerror();
    const auto omitted = KitLayout::OmittedNames(c.variant);
    // The size is checked by itself because the loops below trust the omitted list: if it named
    // too much and the libraries matched it, they would still pass.
    EXPECT_EQ(c.omitted, omitted.size());
    for (const auto& name : kDiskNames)
        EXPECT_EQ(!Omitted(omitted, name), dlsym(disk, name.c_str()) != nullptr) << name;
    for (const auto& name : kMountNames)
        EXPECT_EQ(!Omitted(omitted, name), dlsym(mount, name.c_str()) != nullptr) << name;
    // The mount library's calls reach the disk library beside it: one state.
    ZxVddkSim::VddkControlClient kit(KitLayout::DiskLibraryPath(home.Path(), c.version));
    ASSERT_TRUE(kit.IsLoaded()) << kit.LoadError();
    // The counter check below expects exactly one call, so counting has to start from zero.
    kit.Reset();
    auto closeSet = reinterpret_cast<VixMntapi_CloseDiskSet_fn>(dlsym(mount, "VixMntapi_CloseDiskSet"));
    // A null set is refused, but the call is still counted. The counter is read through the disk
    // library although the call went into the mount library, which shows they share state.
    EXPECT_EQ(VixError(ZXVDDKSIM_E_INVALID_HANDLE), closeSet(nullptr));
    EXPECT_EQ(1u, kit.Counter("VixMntapi_CloseDiskSet"));
    dlclose(mount);
    dlclose(disk);
}

INSTANTIATE_TEST_SUITE_P(Variants, KitVariantTest,
                         ::testing::Values(VariantCase{KitVariant::Full, 602, 0},
                                           VariantCase{KitVariant::Full, 701, 0},
                                           VariantCase{KitVariant::Partial, 673, 7}));

TEST(KitLayoutTest, LayoutWithoutTheMountLibrary) {
    ZxTest::TempDir home;
    // The fourth argument leaves the mount library out. The disk library must then load without
    // it.
    ASSERT_TRUE(KitLayout::Install(home.Path(), 652, KitVariant::Full, false));
    EXPECT_TRUE(std::filesystem::exists(KitLayout::DiskLibraryPath(home.Path(), 652)));
    EXPECT_FALSE(std::filesystem::exists(KitLayout::MountLibraryPath(home.Path(), 652)));
    ZxVddkSim::VddkControlClient kit(KitLayout::DiskLibraryPath(home.Path(), 652));
    EXPECT_TRUE(kit.IsLoaded()) << kit.LoadError();
}

TEST(KitLayoutTest, InstallingAgainOverALoadedLayoutKeepsTheLoadedOneWorking) {
    ZxTest::TempDir home;
    ASSERT_TRUE(KitLayout::Install(home.Path(), 602));
    ZxVddkSim::VddkControlClient kit(KitLayout::DiskLibraryPath(home.Path(), 602));
    ASSERT_TRUE(kit.IsLoaded());
    // Replaces the files while the first copy is still loaded. Its code is mapped from the old
    // file, so the installation must not disturb that mapping.
    ASSERT_TRUE(KitLayout::Install(home.Path(), 602, KitVariant::Partial));
    kit.Reset();
    EXPECT_EQ(0u, kit.Counter("opens"));
    // An unknown counter gives UINT64_MAX, so the zero above is a real answer from the loaded
    // library.
    EXPECT_EQ(UINT64_MAX, kit.Counter("no such counter"));
}

TEST(KitLayoutTest, MissingLibraryIsReportedNotLoaded) {
    ZxTest::TempDir home;
    // Nothing was installed in this home. Constructing the client does not throw; the failure is
    // kept for IsLoaded and LoadError, and counters answer UINT64_MAX, which cannot be taken for a
    // true zero.
    ZxVddkSim::VddkControlClient kit(KitLayout::DiskLibraryPath(home.Path(), 602));
    EXPECT_FALSE(kit.IsLoaded());
    EXPECT_FALSE(kit.LoadError().empty());
    EXPECT_EQ(UINT64_MAX, kit.Counter("opens"));
}

}  // namespace
