// The VMware reader of the snapshot backup metadata document: a hand-written
// document of the older version with the fields that other writers set,
// the de-duplication of datastores, and archive file ids that do not fit
// their records.
#include "snap/SnapMetadataDocument.h"

#include <gtest/gtest.h>

#include "frame/VMInfo.h"
#include "tests/support/TempDir.h"

namespace {

std::string Fixture(const std::string& name) {
    // The path starts at the ZX_SOURCE_DIR macro of the build, not at the working directory. The
    // macro is wrapped in a std::string first so that + joins the parts.
    return ZxTest::TempDir::Read(std::string(ZX_SOURCE_DIR) + "/tests/snap/fixtures/" + name);
}

// Returns the parser's result: 1 when the document was taken, 0 when it was refused. The context
// is const here and still carries results back: the parser sets its fields through the const
// reference and the tests read them afterwards.
int Read(const std::string& text, std::vector<VMInfoStructs::SDatastoreInfo>& out, const MountCtx& ctx) {
    return SnapMetadataDocument::ParseVMwareDocument(text, out, ctx, EvDebug(), &CVMInfo::isVVolSnap);
}

// A document of one backup with the datastores given as (UUID, archive
// file id) and the engine given.
std::string Document(unsigned int engine, const std::vector<std::pair<std::string, std::string>>& datastores) {
    // Values go into the attributes unescaped, so a caller must not pass quotes, ampersands or
    // angle brackets.
    std::string text = "<VMSnapBackup><backups><Backup version=\"11.0\" snapEngineId=\"" + std::to_string(engine) +
                       "\"><datastores><datastores>";
    int n = 0;
    for (const auto& ds : datastores) {
        // Numbers start at 1 and follow the position in the list, so the names ds1, ds2 and so on
        // tell which entries were kept even when their UUIDs or ids repeat.
        const std::string number = std::to_string(++n);
        // The id stays text, so a case can write values that an unsigned int cannot hold, such as
        // 4294967296 or -1. The machine's own id is a plain 5 and fits.
        text += "<VMDatastoreInfo name=\"ds" + number + "\" uuid=\"" + ds.first + "\" archiveFileId=\"" + ds.second +
                "\"><vms><vms><VMInfo vmName=\"vm" + number + "\" archiveFileId=\"5\"/></vms></vms></VMDatastoreInfo>";
    }
    return text + "</datastores></datastores></Backup></backups></VMSnapBackup>";
}

}  // namespace

TEST(SnapMetadataReader, AnOlderDocumentReadsWithTheFieldsOtherWritersSet) {
    const std::string text = Fixture("backup_snapshot_v9.xml");
    ASSERT_FALSE(text.empty());
    MountCtx ctx;
    std::vector<VMInfoStructs::SDatastoreInfo> list;
    // The capture has to exist before the read, since the log checks below look for lines written
    // while parsing.
    EvLogCapture log;
    ASSERT_EQ(1, Read(text, list, ctx));
    EXPECT_EQ("9.0", ctx.m_strSnapMetadataField64);
    EXPECT_EQ("SP32", ctx.m_strNasCheckField120);
    EXPECT_TRUE(ctx.m_bVMCentric);
    EXPECT_TRUE(ctx.m_bDiskBlockInfoCollected);
    EXPECT_TRUE(ctx.m_bCrashConsistent);
    EXPECT_TRUE(ctx.m_bCollectMetadata);
    EXPECT_EQ(3u, ctx.m_nSnapEngineID);
    EXPECT_EQ(1u, ctx.m_nField29);
    EXPECT_EQ(2u, ctx.m_nBackupLevel);
    EXPECT_EQ(2u, ctx.m_nMountMethod);
    // The id is logged as a signed 32-bit number: 3000000000 - 4294967296 = -1294967296.
    EXPECT_TRUE(log.Contains("Backup Job Id: [-1294967296]"));

    ASSERT_EQ(1u, list.size());
    const auto& ds = list[0];
    EXPECT_EQ("ds-gold", ds.strName);
    // The largest id that 32 bits hold is still accepted; one more, 4294967296, gets a document
    // refused in a later test.
    EXPECT_EQ(4294967295u, ds.nArchiveFileId);
    EXPECT_EQ(2000u, ds.llCapacity);
    EXPECT_EQ(500u, ds.llFreeSpace);
    ASSERT_EQ(1u, ds.vecLuns.size());
    EXPECT_EQ("naa.600601601", ds.vecLuns[0].strCanonicalName);
    EXPECT_EQ("50:06:01:60", ds.vecLuns[0].storageAdapter.strFCWWPN);
    EXPECT_EQ("FibreChannel", ds.vecLuns[0].storageAdapter.strAdapterType);

    ASSERT_EQ(2u, ds.vecVMs.size());
    const auto& web = ds.vecVMs[0];
    EXPECT_EQ(2u, web.nSnapshotCount);
    EXPECT_TRUE(web.bDiskUuidEnabled);
    EXPECT_EQ(0u, web.nPowerState);
    EXPECT_EQ(2u, web.llNumDisks);
    EXPECT_EQ("web01", web.strMetadataField10);
    EXPECT_EQ(17u, web.nClientId);
    // This is 0x0123456789ABCDEF, so a read that passed through 32 bits would lose the upper half
    // and fail here.
    EXPECT_EQ(81985529216486895ull, web.llMetadataField70);
    // A negative code is kept in an unsigned field, where -2 becomes 4294967294; the cast gives
    // the expected value the same form.
    EXPECT_EQ(static_cast<unsigned int>(-2), web.nSnapErrorCode);
    EXPECT_EQ(9001u, web.nJobId);
    EXPECT_EQ(501u, web.nAppId);
    EXPECT_EQ("sc-1", web.strContentGroupGuid);
    EXPECT_EQ("esx01", web.strHostName);
    EXPECT_EQ("/dc/vm", web.strInventoryPath);
    ASSERT_EQ(2u, web.vecNetworkCards.size());
    EXPECT_EQ("dvportgroup-3", web.vecNetworkCards[1].strField7);
    ASSERT_EQ(3u, web.fileLayout.vecFiles.size());
    EXPECT_EQ("[ds-gold] web01/web01-Snapshot1.vmsn", web.fileLayout.vecFiles[2].strFileName);
    ASSERT_EQ(2u, web.vecDisks.size());
    ASSERT_EQ(2u, web.fileLayout.vecDisks.size());
    const auto& d0 = web.vecDisks[0];
    EXPECT_EQ("scsi0-0-web01.vmdk", d0.strIndexName);
    EXPECT_EQ("52 1f 9c a2/12", d0.strChangeId);
    EXPECT_TRUE(d0.bLayoutInfoCollected);
    EXPECT_TRUE(d0.bField39);
    EXPECT_TRUE(d0.bPersistent);
    EXPECT_EQ("Hard disk 1", d0.strLabel);
    const auto& d1 = web.vecDisks[1];
    EXPECT_EQ(static_cast<DiskType_t>(10), d1.eDiskType);
    EXPECT_EQ("02000000006006016", d1.strLunUuid);
    EXPECT_TRUE(d1.bIndependent);
    EXPECT_EQ(1u, d1.nBusNumber);
    EXPECT_EQ(2u, d1.nUnitNumber);
    EXPECT_FALSE(d1.bLayoutInfoCollected);
    EXPECT_TRUE(log.Contains("Block Information: [1 1]"));
    EXPECT_TRUE(log.Contains("Block Information: [0 0]"));

    // One snapshot: no disk-UUID flag; an index record that is no record
    // reads as empty.
    const auto& db = ds.vecVMs[1];
    EXPECT_FALSE(db.bDiskUuidEnabled);
    EXPECT_TRUE(db.strHostName.empty());
    // A bad index record is logged and costs the machine its host name, but not the document: the
    // read above still returned 1 and the machine is in the list.
    EXPECT_TRUE(log.Contains("Failed to serialize to (XML). Code"));
}

TEST(SnapMetadataReader, TheFirstOfDuplicateDatastoresIsKept) {
    // The engine decides what makes two datastores the same. With 3 it is the archive file id, so
    // ids 7, 7, 8 keep ds1 and ds3, while one UUID under ids 7 and 8 keeps both. With 58 and 59 it
    // is the UUID, and the shared id 0 does not matter.
    const struct {
        const char* name;
        unsigned int engine;
        std::vector<std::pair<std::string, std::string>> datastores;
        std::vector<std::string> kept;  // datastore names
    } cases[] = {
        {"same id", 3, {{"u1", "7"}, {"u2", "7"}, {"u3", "8"}}, {"ds1", "ds3"}},
        {"same UUID, other ids", 3, {{"u1", "7"}, {"u1", "8"}}, {"ds1", "ds2"}},
        {"VVol: same UUID", 58, {{"u1", "0"}, {"u1", "0"}, {"u2", "0"}}, {"ds1", "ds3"}},
        {"VVol: same id, other UUIDs", 59, {{"u1", "0"}, {"u2", "0"}}, {"ds1", "ds2"}},
        {"ids apart by 2^32 are not the same", 3, {{"u1", "7"}, {"u2", "4294967303"}}, {}},
    };
    for (const auto& c : cases) {
        // Context and list are new for each case because the parser adds to the list it is given
        // and compares against what is already there.
        MountCtx ctx;
        std::vector<VMInfoStructs::SDatastoreInfo> list;
        const int rc = Read(Document(c.engine, c.datastores), list, ctx);
        // An empty kept list marks a document that must be refused. 4294967303 is 2^32 + 7: cut to
        // 32 bits it would equal the first id 7 and pass for a duplicate.
        if (c.kept.empty()) {
            EXPECT_EQ(0, rc) << c.name;
            continue;
        }
        ASSERT_EQ(1, rc) << c.name;
        // The sizes must agree before the loop below uses one index for both lists.
        ASSERT_EQ(c.kept.size(), list.size()) << c.name;
        for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(c.kept[i], list[i].strName) << c.name;
    }
    // The list given holds one already.
    MountCtx ctx;
    std::vector<VMInfoStructs::SDatastoreInfo> list(1);
    list[0].strName = "held";
    list[0].nArchiveFileId = 8;
    // The held record with id 8 counts as the first of its kind, so ds2 is dropped and ds1 is
    // appended behind it. The parser does not clear the list.
    ASSERT_EQ(1, Read(Document(3, {{"u1", "7"}, {"u2", "8"}}), list, ctx));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("held", list[0].strName);
    EXPECT_EQ("ds1", list[1].strName);
}

TEST(SnapMetadataReader, AnArchiveFileIdTooWideForItsRecordRefusesTheDocumentWhole) {
    // The first case puts a good datastore before the bad one, so an entry added too early would
    // show. The last case has a fitting datastore id and the wide one, 2^33, on the machine.
    const std::string cases[] = {
        Document(3, {{"u1", "7"}, {"u2", "4294967296"}}),
        Document(3, {{"u1", "-1"}}),
        "<VMSnapBackup><backups><Backup snapEngineId=\"3\" version=\"11.0\"><datastores><datastores>"
        "<VMDatastoreInfo name=\"ds1\" archiveFileId=\"7\"><vms><vms><VMInfo vmName=\"vm\" "
        "archiveFileId=\"8589934592\"/></vms></vms></VMDatastoreInfo></datastores></datastores></Backup>"
        "</backups></VMSnapBackup>",
    };
    for (const std::string& text : cases) {
        MountCtx ctx;
        // The text and the single list entry are marks: if the parser wrote anything before
        // refusing, the checks below would find them changed. The engine id must stay 0 although
        // the documents say 3.
        ctx.m_strSnapMetadataField64 = "before";
        std::vector<VMInfoStructs::SDatastoreInfo> list(1);
        EvLogCapture log;
        EXPECT_EQ(0, Read(text, list, ctx));
        EXPECT_EQ(1u, list.size());
        EXPECT_EQ("before", ctx.m_strSnapMetadataField64);
        EXPECT_EQ(0u, ctx.m_nSnapEngineID);
        EXPECT_TRUE(log.Contains("does not fit its record"));
    }
}

TEST(SnapMetadataReader, TextThatIsNoDocumentReadsAsNothing) {
    // The four texts fail in different ways: nothing at all, no markup, a closed element of
    // another name, and the right root left unclosed. The same log message is expected for them
    // all.
    for (const std::string& text : {std::string(), std::string("not xml"), std::string("<VMConfig/>"),
                                   std::string("<VMSnapBackup><backups>")}) {
        MountCtx ctx;
        std::vector<VMInfoStructs::SDatastoreInfo> list;
        EvLogCapture log;
        EXPECT_EQ(0, Read(text, list, ctx)) << text;
        EXPECT_TRUE(list.empty());
        EXPECT_TRUE(log.Contains("Failed to unserialize (XML) VM metadata file list. Code")) << text;
    }
}
