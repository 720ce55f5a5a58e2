/*
 * Checks the names given to mounted datastores and registered machines, and the look-ups that lead
 * from a datastore name back to a job's records. Both name builders keep the generated job part
 * whole and shorten the source name to fit a byte limit, except when the generated part alone is
 * over the limit. The two look-ups differ in their rules: the archive file look-up ignores case
 * and leaves its output alone on failure, while the mounted datastore look-up matches case and
 * empties it. No vCenter is needed, as the objects work on their arguments and on records filled
 * in here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/EvDebug.h"
#include "vmware/VMWareInfo.h"

namespace {
class NamesObject : public CVMWareInfo {
public:
    using CVMWareInfo::m_vecSnapDatastores;
};

std::string Bytes(size_t n, char c = 'a') { return std::string(n, c); }
}  // namespace

// The part _QY_BACKUP_1234_2_77 takes 20 bytes, which leaves 42 - 20 = 22 for the source. An extra
// part "5" takes two more and leaves 20. At exactly 42 generated bytes the source vanishes; at 43
// it is kept whole, so that name runs to 46 bytes.
TEST(SnapMountNames, DatastoreNamesKeepFortyTwoBytes) {
    struct Case {
        std::string source, job, cell, file, extra;
        std::string expected;
    };
    const std::string s36 = Bytes(36);
    const std::string twoByte = "\xc3\xa9";  // one character of two bytes
    const std::vector<Case> cases{
        {"ds1", "1234", "2", "77", "", "ds1_QY_BACKUP_1234_2_77"},
        // reserved 20: the source keeps 22 bytes.
        {s36, "1234", "2", "77", "", Bytes(22) + "_QY_BACKUP_1234_2_77"},
        {Bytes(22), "1234", "2", "77", "", Bytes(22) + "_QY_BACKUP_1234_2_77"},
        {Bytes(23), "1234", "2", "77", "", Bytes(22) + "_QY_BACKUP_1234_2_77"},
        // An extra part reserves its length and an underscore.
        {s36, "1234", "2", "77", "5", Bytes(20) + "_QY_BACKUP_1234_2_77_5"},
        // The cut counts bytes, also inside a character.
        {Bytes(21) + twoByte, "1234", "2", "77", "", Bytes(21) + "\xc3_QY_BACKUP_1234_2_77"},
        // Generated parts of exactly 42 bytes leave no room for the source.
        {"ds1", Bytes(20, '1'), "2", Bytes(8, '7'), "", "_QY_BACKUP_" + Bytes(20, '1') + "_2_" + Bytes(8, '7')},
        // Generated parts alone longer than the limit: the source stays whole.
        {"ds1", Bytes(21, '1'), "2", Bytes(8, '7'), "", "ds1_QY_BACKUP_" + Bytes(21, '1') + "_2_" + Bytes(8, '7')},
    };
    CVMWareInfo obj;
    for (const auto& c : cases) {
        std::string out;
        EvLogCapture log;
        EXPECT_TRUE(obj.GetdatastoreNameForMounting(c.source, c.job, c.cell, c.file, out, c.extra));
        EXPECT_EQ(c.expected, out) << c.source.size() << " " << c.job;
        EXPECT_TRUE(log.Contains("Datastore Mount Name:[" + c.expected + "]"));
    }
}

// The same scheme with a limit of 80: _123456_QY_BACKUP takes 17 bytes and leaves 63 for the
// machine name, and the number 12 with its underscore lowers that to 60. A job text of 69 bytes
// fills all 80 and drops the name, while 70 bytes go over the limit and keep it whole.
TEST(SnapMountNames, RegisteredVMNamesKeepEightyBytes) {
    struct Case {
        std::string vm, job;
        int number;  // < 0: the form without a number
        std::string expected;
    };
    const std::vector<Case> cases{
        {"vm01", "123456", -1, "vm01_123456_QY_BACKUP"},
        {Bytes(100), "123456", -1, Bytes(63) + "_123456_QY_BACKUP"},
        {Bytes(63), "123456", -1, Bytes(63) + "_123456_QY_BACKUP"},
        {Bytes(100), "123456", 12, Bytes(60) + "_123456_12_QY_BACKUP"},
        {"vm01", "123456", 12, "vm01_123456_12_QY_BACKUP"},
        {Bytes(61), "123456", 12, Bytes(60) + "_123456_12_QY_BACKUP"},
        {"vm", Bytes(69, '9'), -1, "_" + Bytes(69, '9') + "_QY_BACKUP"},
        {"vm", Bytes(70, '9'), -1, "vm_" + Bytes(70, '9') + "_QY_BACKUP"},
        {"vm", Bytes(68, '9'), 1, "vm_" + Bytes(68, '9') + "_1_QY_BACKUP"},
    };
    CVMWareInfo obj;
    for (const auto& c : cases) {
        std::string out;
        EvLogCapture log;
        // A negative number selects the overload without one, so the table covers both forms.
        const bool made = c.number < 0 ? obj.GetVMNameForRegistration(c.vm, c.job, out)
                                       : obj.GetVMNameForRegistration(c.vm, c.job, c.number, out);
        EXPECT_TRUE(made);
        EXPECT_EQ(c.expected, out) << c.vm.size() << " " << c.job.size();
        EXPECT_TRUE(log.Contains("VM Mount Name:[" + c.expected + "]"));
    }
}

TEST(SnapMountNames, ArchiveFileOfAJobDatastoreIgnoresCase) {
    NamesObject obj;
    for (const auto& n : std::vector<std::pair<std::string, unsigned int>>{{"DS1", 11}, {"ds1", 12}, {"ds2", 13}}) {
        VMInfoStructs::SDatastoreInfo ds;
        ds.strName = n.first;
        ds.nArchiveFileId = n.second;
        obj.m_vecSnapDatastores.push_back(ds);
    }
    UINT64 id = 99;
    EvLogCapture log;
    // The first record that matches without case wins: DS1 with file 11 is taken, although ds1
    // with file 12 is the exact spelling.
    EXPECT_TRUE(obj.GetarchiveFileIDFromDSName("ds1", id));
    EXPECT_EQ(11u, id);
    EXPECT_TRUE(log.Contains("DS1:[ds1] DS2:[DS1]"));
    EXPECT_TRUE(log.Contains("Archive File ID:[11]"));
    EXPECT_FALSE(obj.GetarchiveFileIDFromDSName("ds3", id));
    // A failed look-up leaves the output as it was, so callers must go by the return value and not
    // by the id.
    EXPECT_EQ(11u, id);
}

TEST(SnapMountNames, MountedDatastoreOfASourceMatchesCase) {
    SMVolSnapInfo record;
    for (const auto& v : std::vector<std::pair<std::string, std::string>>{
             {"DS1", "DS1_QY_BACKUP_1_2_3"}, {"ds2", ""}, {"ds1", "ds1_QY_BACKUP_1_2_4"}}) {
        SMVolumeInfo volume;
        volume.setSourceDevice(v.first);
        volume.setMountDevice(v.second);
        record.addVolume(volume, false);
    }
    CVMWareInfo obj;
    std::string mounted = "stale";
    // DS1 stands first in the record but differs in case, so the search goes on to the third
    // volume.
    EXPECT_NE(0, obj.GetMountedDatastoreFromVolSnapInfo("ds1", record, mounted));
    EXPECT_EQ("ds1_QY_BACKUP_1_2_4", mounted);
    EvLogCapture log;
    // Found but not mounted, and not found at all.
    for (const std::string source : {"ds2", "Ds1", "ds9"}) {
        // The output is refilled before each call, so that the empty string checked below can only
        // come from that call.
        mounted = "stale";
        EXPECT_EQ(0, obj.GetMountedDatastoreFromVolSnapInfo(source, record, mounted)) << source;
        EXPECT_EQ("", mounted) << source;
    }
    EXPECT_TRUE(log.Contains("Failed to get the mounted datastore name"));
}
