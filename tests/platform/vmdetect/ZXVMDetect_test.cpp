/*
 * Checks how a machine's identity strings are obtained, from a folder of DMI text files and
 * through an injected identity. The folder tests write small files into a temporary directory and
 * read it back. The last test swaps in an identity for the life of a scoped object, which also
 * counts the reads made through it.
 */
#include "platform/vmdetect/ZXVMDetect.h"

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

TEST(ZXVMDetect, ReadsTheDmiFilesOfAFolder) {
    ZxTest::TempDir dir;
    dir.Write("sys_vendor", "VMware, Inc.\n");
    dir.Write("product_name", "VMware Virtual Platform\n");
    dir.Write("product_serial", "VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8\n");
    dir.Write("product_uuid", "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8\n");
    SBiosIdentity id;
    ASSERT_TRUE(ZXVMDetect::ReadDmiFolder(dir.Path(), id));
    EXPECT_EQ("VMware, Inc.", id.strManufacturer);
    EXPECT_EQ("VMware Virtual Platform", id.strProductName);
    EXPECT_EQ("VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8", id.strSerialNumber);
    EXPECT_EQ("421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8", id.strUuid);
}

TEST(ZXVMDetect, AFolderWithoutSerialOrUuidGivesNoIdentity) {
    ZxTest::TempDir dir;
    dir.Write("sys_vendor", "Some Vendor\n");
    // A lone newline counts as no serial, and the vendor by itself is not enough for an identity.
    dir.Write("product_serial", "\n");
    SBiosIdentity id;
    // This marker shows that a failed read leaves the caller's fields untouched.
    id.strSerialNumber = "kept";
    EXPECT_FALSE(ZXVMDetect::ReadDmiFolder(dir.Path(), id));
    EXPECT_EQ("kept", id.strSerialNumber);
    EXPECT_FALSE(ZXVMDetect::ReadDmiFolder(dir.Path() + "/missing", id));
}

TEST(ZXVMDetect, InjectedIdentityReachesGetBiosInfoAndCountsReads) {
    std::string t1, scratch = "x", serial, uuid, t4;
    {
        ZXVMDetect::ScopedIdentity fake("VMware-00 11", "uuid-1");
        ASSERT_TRUE(ZXVMDetect::GetBiosInfo(t1, scratch, serial, uuid, t4));
        EXPECT_EQ("VMware-00 11", serial);
        EXPECT_EQ("uuid-1", uuid);
        // It started as "x", so a successful call also overwrites outputs it has no value for.
        EXPECT_TRUE(scratch.empty());
        EXPECT_EQ(1, fake.Reads());
    }
    {
        ZXVMDetect::ScopedIdentity none;
        serial = "before";
        // Without an identity the call fails and keeps the old serial, yet it still counts as one
        // read.
        EXPECT_FALSE(ZXVMDetect::GetBiosInfo(t1, scratch, serial, uuid, t4));
        EXPECT_EQ("before", serial);
        EXPECT_EQ(1, none.Reads());
    }
}
