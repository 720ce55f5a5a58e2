// The mount library: disk sets, volumes and their records, scripted mount
// answers, all sharing the disk library's state.
#include <cstring>

#include "tests/platform/vddk/KitTestFixture.h"

namespace ZxVddkTest {
namespace {

using KitMountTest = KitTest;

// Follows one disk set through its whole life: open, list the volumes, mount, read the record,
// dismount, free and close. The handles are used until FreeVolumeHandles, so the dismount has to
// come before it.
TEST_F(KitMountTest, VolumesOfADiskSet) {
    MakeDisk("vm1/disk.vmdk", 1024 * 1024, {});
    VixDiskLibConnection conn = Connect("nbd");
    EXPECT_EQ(ZXVDDK_OK, Api().VixMntapi_Init(ZXVMNT_VERSION_MAJOR, ZXVMNT_VERSION_MINOR, &KitLog::Log,
                                              &KitLog::Warn, &KitLog::Panic, "/lib/dir", nullptr));
    EXPECT_EQ("/lib/dir", Kit().LastCall("VixMntapi_Init")["libDir"]);

    const char* missing[] = {"[ds1] vm1/none.vmdk"};
    VixDiskSetHandle set = nullptr;
    // One missing disk fails the open of the set.
    EXPECT_EQ(VixError(ZXVDDKSIM_E_FILE_NOT_FOUND), Api().VixMntapi_OpenDisks(conn, missing, 1, 0, &set));
    const char* names[] = {"[ds1] vm1/disk.vmdk"};
    ASSERT_EQ(ZXVDDK_OK, Api().VixMntapi_OpenDisks(conn, names, 1, 0, &set));

    // Two volumes without a link. Set before the handles are fetched, as that call reports them.
    Kit().SetVolumes(2, false);
    size_t count = 0;
    VixVolumeHandle* volumes = nullptr;
    ASSERT_EQ(ZXVDDK_OK, Api().VixMntapi_GetVolumeHandles(set, &count, &volumes));
    ASSERT_EQ(2u, count);
    // Carries extra bits above the error code; the whole value has to come back unchanged.
    const VixError mounted = (VixError(3) << 32) | ZXVDDK_E_VOLUME_ALREADY_MOUNTED;
    // No counts are given, and the failure hits one call: the first mount fails and the second one
    // passes.
    Kit().ScriptFailure("VixMntapi_MountVolume", "", mounted);
    EXPECT_EQ(mounted, Api().VixMntapi_MountVolume(volumes[0], 1));
    EXPECT_EQ(ZXVDDK_OK, Api().VixMntapi_MountVolume(volumes[1], 1));
    VixVolumeInfo* info = nullptr;
    ASSERT_EQ(ZXVDDK_OK, Api().VixMntapi_GetVolumeInfo(volumes[1], &info));
    EXPECT_EQ(1, info->isMounted);
    EXPECT_EQ(nullptr, info->symbolicLink);
    ASSERT_EQ(1u, info->numGuestMountPoints);
    // Belongs to the second volume, index 1; numbering in the path starts from one.
    EXPECT_STREQ("/volume2", info->inGuestMountPoints[0]);
    Api().VixMntapi_FreeVolumeInfo(info);
    EXPECT_EQ(ZXVDDK_OK, Api().VixMntapi_DismountVolume(volumes[1], 1));
    Api().VixMntapi_FreeVolumeHandles(volumes);
    EXPECT_EQ(ZXVDDK_OK, Api().VixMntapi_CloseDiskSet(set));
    // The set is gone after the first close, so its handle is refused like an unknown one.
    EXPECT_EQ(VixError(ZXVDDKSIM_E_INVALID_HANDLE), Api().VixMntapi_CloseDiskSet(set));
    Api().VixMntapi_Exit();
    EXPECT_EQ(1u, Kit().Counter("VixMntapi_Exit"));
}

// Makes no SetVolumes call, so the state left by the fixture's Reset applies: one volume that has
// a link and is mounted at the root in the guest.
TEST_F(KitMountTest, VolumeWithALink) {
    MakeDisk("vm1/disk.vmdk", 1024 * 1024, {});
    VixDiskLibConnection conn = Connect("nbd");
    const char* names[] = {"[ds1] vm1/disk.vmdk"};
    VixDiskSetHandle set = nullptr;
    ASSERT_EQ(ZXVDDK_OK, Api().VixMntapi_OpenDisks(conn, names, 1, 0, &set));
    size_t count = 0;
    VixVolumeHandle* volumes = nullptr;
    ASSERT_EQ(ZXVDDK_OK, Api().VixMntapi_GetVolumeHandles(set, &count, &volumes));
    ASSERT_EQ(1u, count);
    VixVolumeInfo* info = nullptr;
    ASSERT_EQ(ZXVDDK_OK, Api().VixMntapi_GetVolumeInfo(volumes[0], &info));
    // An ASSERT, as the comparison after it reads through the pointer.
    ASSERT_NE(nullptr, info->symbolicLink);
    // The literal is four characters once unescaped: two backslashes, a dot and a backslash, the
    // prefix of a Windows device path.
    EXPECT_EQ(0, strncmp(info->symbolicLink, "\\\\.\\", 4));
    EXPECT_STREQ("/", info->inGuestMountPoints[0]);
    Api().VixMntapi_FreeVolumeInfo(info);
    Api().VixMntapi_FreeVolumeHandles(volumes);
    EXPECT_EQ(ZXVDDK_OK, Api().VixMntapi_CloseDiskSet(set));
}

}  // namespace
}  // namespace ZxVddkTest
