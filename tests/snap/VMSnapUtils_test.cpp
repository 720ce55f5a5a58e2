// The snapshot helper's small services: disk maps, the text forms of
// network adapters, key pairs and security groups, the metadata buffer
// split, the backup-copy test and the names of the metadata documents.
#include "snap/VMSnapUtils.h"

#include <gtest/gtest.h>

#include "platform/log/EvEvent.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "tests/snap/SnapMetadataRecords.h"

namespace {

// GoogleTest builds a new fixture for each TEST_F, so tests do not share a util. The event must
// stay declared above util: members are constructed in declaration order, and util is handed the
// event.
struct SnapUtilTest : ::testing::Test {
    EvEvent event;
    CVMSnapUtil util{event};
};

VMInfoStructs::SVMNetworkCard Card(const std::string& label, const std::string& network,
                                   const std::string& seventh = std::string()) {
    VMInfoStructs::SVMNetworkCard c;
    c.strLabel = label;
    c.strNetworkName = network;
    c.strField7 = seventh;
    return c;
}

}  // namespace

// The lists start with an entry to show how a miss treats them. GetTagMap empties the caller's
// list for an unknown disk, while GetAdditionalDiskMetadata returns false and leaves the list as
// it was.
TEST_F(SnapUtilTest, TagMapCreatesAnEmptyEntryButAdditionalMetadataDoesNot) {
    std::vector<VMInfoStructs::SDiskMetadataInfo> tags = {SnapTest::Meta("stale", "")};
    util.GetTagMap("disk-1", tags);
    EXPECT_TRUE(tags.empty());
    util.SetTagMap("disk-1", {SnapTest::Meta("owner", "ops")});
    util.GetTagMap("disk-1", tags);
    ASSERT_EQ(1u, tags.size());
    EXPECT_EQ("ops", tags[0].strValue);

    std::vector<VMInfoStructs::SDiskMetadataInfo> extra = {SnapTest::Meta("kept", "as is")};
    EXPECT_FALSE(util.GetAdditionalDiskMetadata("disk-1", extra));
    ASSERT_EQ(1u, extra.size());
    EXPECT_EQ("kept", extra[0].strKey);
    // Nothing was created: the disk's pairs stay without extra entries.
    VMInfoStructs::SDisk disk;
    disk.strDiskGuid = "disk-1";
    CNMessageList tuples;
    // Only the guid is set on this disk, so the call must succeed with no tuples. The owner tag
    // stored above under the same guid must not appear either.
    EXPECT_EQ(1, util.GetDiskTuples(disk, tuples));
    EXPECT_TRUE(tuples.empty());
}

TEST_F(SnapUtilTest, DiskTuplesComeInTheirOrderThenTheAdditionalPairs) {
    VMInfoStructs::SDisk disk;
    disk.strDiskGuid = "disk-2";
    disk.bCloudField46 = true;
    disk.strCloudField45 = "gp3";
    disk.strCloudField48 = "in-use";
    disk.strNewFilePath = "/dev/sdf";
    disk.nCloudField49 = 3000;
    disk.bCloudField50 = true;
    disk.strCloudField51 = "key-1";
    disk.strCloudField55 = "rg-1";
    util.SetAdditionalDiskMetadata("disk-2", {SnapTest::Meta("Zone", "b")});
    // The blank tuple shows that GetDiskTuples replaces its output: 8 fixed pairs plus 1
    // additional pair make 9, and appending would give 10. The comparison goes by position, so a
    // moved tuple fails as well.
    CNMessageList tuples = {VirtualServer::XenTuple()};
    util.GetDiskTuples(disk, tuples);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"DeleteOnTermination", "true"}, {"VolumeType", "gp3"}, {"Status", "in-use"}, {"DeviceName", "/dev/sdf"},
        {"Iops", "3000"}, {"Encrypted", "true"}, {"EncryptionKeyId", "key-1"}, {"ResourceGroup", "rg-1"},
        {"Zone", "b"}};
    ASSERT_EQ(expected.size(), tuples.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, tuples[i].getstring(1, 1));
        EXPECT_EQ(expected[i].second, tuples[i].getstring(2, 5));
    }
}

// The number is the adapter's one-based place in the whole list, not a count of the unlabelled
// ones. Behind eth0 and eth1 the third adapter becomes "3"; counting empty labels alone would give
// "1".
TEST(SnapNetworkText, EmptyLabelsAreNumberedByTheirPlaceInTheList) {
    const std::vector<VMInfoStructs::SVMNetworkCard> cases[] = {
        {Card("", "a"), Card("", "b")},
        {Card("eth0", "a"), Card("eth1", "b"), Card("", "c")},
    };
    const std::vector<std::string> labels[] = {{"1", "2"}, {"eth0", "eth1", "3"}};
    for (size_t i = 0; i < 2; ++i) {
        std::vector<VMInfoStructs::SVMNetworkCard> back;
        ASSERT_TRUE(UnserializeVmNetwork(SerializeVmNetwork(cases[i]), back));
        ASSERT_EQ(labels[i].size(), back.size());
        for (size_t k = 0; k < back.size(); ++k) EXPECT_EQ(labels[i][k], back[k].strLabel);
    }
}

TEST(SnapNetworkText, AdaptersComeBackFieldForField) {
    VMInfoStructs::SVMNetworkCard card = Card("Network adapter 1", "VM Network", "dvportgroup-7");
    card.strMacAddress = "00:50:56:01:02:03";
    card.bField14 = true;
    VMInfoStructs::SVMNetworkCard plain = Card("Network adapter 2", "Backup <net> & \"x\"");
    // The reader appends: the entry already present stays at index 0 and the two adapters read
    // follow at 1 and 2. A caller that wants the parsed adapters alone must pass an empty list.
    std::vector<VMInfoStructs::SVMNetworkCard> back = {Card("kept", "kept")};
    ASSERT_TRUE(UnserializeVmNetwork(SerializeVmNetwork({card, plain}), back));
    ASSERT_EQ(3u, back.size());
    EXPECT_EQ("kept", back[0].strLabel);
    EXPECT_EQ(card.strLabel, back[1].strLabel);
    EXPECT_EQ(card.strNetworkName, back[1].strNetworkName);
    EXPECT_EQ(card.strField7, back[1].strField7);
    EXPECT_EQ(card.strMacAddress, back[1].strMacAddress);
    EXPECT_TRUE(back[1].bField14);
    EXPECT_EQ(plain.strNetworkName, back[2].strNetworkName);
    EXPECT_TRUE(back[2].strField7.empty());
    EXPECT_FALSE(back[2].bField14);
}

// Semicolons part the adapters and equals signs part the pieces inside one. Two pieces give label
// and network, three add the seventh text, and four, as in e=f=g=h, leave it empty. An adapter
// without an equals sign is skipped.
TEST(SnapNetworkText, TheOlderFlatFormReadsPieceByPiece) {
    const struct {
        const char* text;
        std::vector<std::vector<std::string>> adapters;  // label, network, seventh text
    } cases[] = {
        {"eth0=VM Network;eth1=Backup=dvportgroup-9", {{"eth0", "VM Network", ""}, {"eth1", "Backup", "dvportgroup-9"}}},
        {"noequals;eth2=net", {{"eth2", "net", ""}}},
        // Quotes keep a separator for the level that reads them.
        {"\"a;b=c\"=d;e=f=g=h", {{"a;b", "c", "d"}, {"e", "f", ""}}},
        {"eth0=\\\"quoted\\\"", {{"eth0", "quoted", ""}}},
        {"eth0=net;eth1=bad\\escape;eth2=never", {{"eth0", "net", ""}}},
        {"", {}},
    };
    // The expected rows follow from two levels of reading, each using up its own quotes and
    // escapes. "a;b=c"=d loses its quotes at the semicolon level and then splits into a;b, c and
    // d. The unknown escape \e ends the reading: eth0 is kept, eth1 and eth2 are not, and the
    // result is still true.
    for (const auto& c : cases) {
        std::vector<VMInfoStructs::SVMNetworkCard> back;
        EXPECT_TRUE(UnserializeVmNetwork(c.text, back));
        ASSERT_EQ(c.adapters.size(), back.size()) << c.text;
        for (size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(c.adapters[i][0], back[i].strLabel) << c.text;
            EXPECT_EQ(c.adapters[i][1], back[i].strNetworkName) << c.text;
            EXPECT_EQ(c.adapters[i][2], back[i].strField7) << c.text;
        }
    }
}

TEST(SnapNetworkText, AListWithoutItsFieldGivesNoAdapters) {
    std::string empty;
    // A bare message gives a well-formed document without an adapter list. That counts as success
    // with zero adapters, not as an error.
    ASSERT_EQ(kXmlOk, CNMessageBase(101, 99).serialize(empty, false));
    std::vector<VMInfoStructs::SVMNetworkCard> back;
    EXPECT_TRUE(UnserializeVmNetwork(empty, back));
    EXPECT_TRUE(back.empty());
}

TEST_F(SnapUtilTest, KeyPairsAndSecurityGroupsComeBackAndGarbageIsRefused) {
    using SnapTest::Pair;
    std::vector<VMInfoStructs::SKeyPairInfo> pairs = {Pair<VMInfoStructs::SKeyPairInfo>("first-1", "second-1"),
                                                      Pair<VMInfoStructs::SKeyPairInfo>("first-2", "")};
    std::vector<VMInfoStructs::SKeyPairInfo> pairsBack;
    ASSERT_TRUE(util.UnSerializeKeyPair(util.SerializeKeyPair(pairs), pairsBack));
    EXPECT_EQ(SnapTest::PairsText(pairs), SnapTest::PairsText(pairsBack));
    std::vector<VMInfoStructs::SSecurityGroupInfo> groups = {Pair<VMInfoStructs::SSecurityGroupInfo>("sg-1", "web")};
    std::vector<VMInfoStructs::SSecurityGroupInfo> groupsBack;
    ASSERT_TRUE(util.UnSerializeSecurityGroup(util.SerializeSecurityGroup(groups), groupsBack));
    EXPECT_EQ(SnapTest::PairsText(groups), SnapTest::PairsText(groupsBack));

    EXPECT_FALSE(util.UnSerializeKeyPair("not a document", pairsBack));
    // This text is a well-formed document of the wrong kind, so the reader has to check which
    // document it got and not just its syntax.
    EXPECT_FALSE(util.UnSerializeSecurityGroup(util.SerializeKeyPair(pairs), groupsBack));
    // The one group left from the round trip above shows that a refused text neither clears nor
    // extends the output.
    EXPECT_EQ(1u, groupsBack.size());
    // A text the layer cannot carry gives the empty text.
    EXPECT_EQ("", util.SerializeKeyPair({Pair<VMInfoStructs::SKeyPairInfo>("bad \x01 byte", "x")}));
}

TEST_F(SnapUtilTest, MetadataBufferSplitsAtTheFirstEquals) {
    _StructMetadata entry;
    // Preset to tell two failures apart: a null buffer leaves the error text alone, a text without
    // a separator overwrites it.
    std::string error = "untouched";
    EXPECT_EQ(0, util.ParseMetaData(nullptr, entry, error));
    EXPECT_EQ("untouched", error);
    EXPECT_EQ(0, util.ParseMetaData("no separator", entry, error));
    EXPECT_EQ("Invalid Metadata Buffer", error);
    ASSERT_EQ(1, util.ParseMetaData("snapshot=snap-12=a=b", entry, error));
    EXPECT_EQ("snapshot", entry.strKey);
    EXPECT_EQ("snap-12=a=b", entry.strValue);
    // A lone separator is valid and gives an empty key and value. The entry still holds the
    // previous result, so both fields must really be written.
    ASSERT_EQ(1, util.ParseMetaData("=", entry, error));
    EXPECT_EQ("", entry.strKey);
    EXPECT_EQ("", entry.strValue);
}

// A row changes one thing on a context that starts as a backup copy. The four flags of other job
// kinds and a cleared m_bBackupCopy turn the answer to false; m_bLiveMountField101 does not.
TEST(SnapUtilBackupCopy, OnlyASnapshotSourceWithoutAnotherKindIsABackupCopy) {
    const struct {
        const char* name;
        void (*set)(MountCtx&);
        bool expected;
    } cases[] = {
        {"plain backup copy", [](MountCtx&) {}, true},
        {"snap restore", [](MountCtx& c) { c.m_bSnapMount = true; }, false},
        {"live-browse restore", [](MountCtx& c) { c.m_bLiveBrowseRestore = true; }, false},
        {"snapshot backup", [](MountCtx& c) { c.m_bSnapBackup = true; }, false},
        {"live browse", [](MountCtx& c) { c.m_bLiveBrowse = true; }, false},
        {"live mount stays a backup copy here", [](MountCtx& c) { c.m_bLiveMountField101 = true; }, true},
        {"no snapshot source", [](MountCtx& c) { c.m_bBackupCopy = false; }, false},
    };
    for (const auto& c : cases) {
        MountCtx ctx;
        ctx.m_bBackupCopy = true;
        c.set(ctx);
        EXPECT_EQ(c.expected, CVMSnapUtil::IsBackupCopyJob(ctx)) << c.name;
    }
}

TEST_F(SnapUtilTest, NamesAndFoldersOfTheMetadataDocuments) {
    MountCtx ctx;
    ctx.m_nSnapshotJobID = 812;
    ctx.m_strVMGuid = "4210-abcd";
    ctx.m_strMetadataFolder = "/jobs/results";
    EXPECT_EQ("backup_77.xml", CVMSnapUtil::GetSnapMetadataFileName("77"));
    EXPECT_EQ("backup_812.xml", util.GetSnapMetadataFileName(ctx));
    ctx.m_bVMCentric = true;
    EXPECT_EQ("backup_812_4210-abcd.xml", util.GetSnapMetadataFileName(ctx));
    EXPECT_EQ("backup_812_4210-abcd.xml", CVMSnapUtil::GetVMSnapBackupMetadataFileName(ctx));
    EXPECT_EQ("/jobs/results/Metadata/812", util.GetSnapMetadataFolderForSnapJob(ctx));
    EXPECT_EQ("/jobs/results/Metadata/812/vm-7", util.GetSnapMetadataFolderForVM(ctx, "vm-7"));
    // The second argument leaves no trace in the result. This path ends in a slash, unlike the two
    // folders above.
    EXPECT_EQ("/jobs/results/4210-abcd/", CVMSnapUtil::GetSnapVMStagingPath(ctx, "ignored"));
    // A local mount path replaces the whole folder: neither Metadata/812 nor vm-7 is added to it.
    ctx.m_strLocalMountPath = "/copy/metadata";
    EXPECT_EQ("/copy/metadata", util.GetSnapMetadataFolderForVM(ctx, "vm-7"));
}

// The guid becomes part of file and folder names, so one that could lead out of the folder or end
// a name early must give empty names. VM-centric mode is switched on because the file name would
// otherwise be backup_1.xml, without the guid.
TEST_F(SnapUtilTest, AGuidThatIsNoPlainNameNamesNoFileOrFolder) {
    // The explicit length 5 keeps the zero byte and the x in the string; from the literal alone it
    // would stop at "nul".
    for (const std::string& guid : {std::string(), std::string("."), std::string("../etc"), std::string("a/b"), std::string("x..y"),
                                   std::string("nul\0x", 5)}) {
        MountCtx ctx;
        ctx.m_nSnapshotJobID = 1;
        ctx.m_bVMCentric = true;
        ctx.m_strVMGuid = guid;
        ctx.m_strMetadataFolder = "/jobs";
        EXPECT_FALSE(CVMSnapUtil::IsSafeNameGuid(guid));
        EXPECT_EQ("", util.GetSnapMetadataFileName(ctx));
        EXPECT_EQ("", CVMSnapUtil::GetVMSnapBackupMetadataFileName(ctx));
        EXPECT_EQ("", CVMSnapUtil::GetSnapVMStagingPath(ctx, ""));
        EXPECT_EQ("", util.GetSnapMetadataFolderForVM(ctx, guid));
        std::vector<VMInfoStructs::SDatastoreInfo> list;
        EXPECT_EQ(0, util.ReadSnapMetadataXML(list, ctx));
    }
    // The counterpart of the loop: without it, a check that refused every guid would pass the
    // cases above.
    EXPECT_TRUE(CVMSnapUtil::IsSafeNameGuid("4210aaaa-0000-0000-0000-000000000001"));
}
