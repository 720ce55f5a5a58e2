/*
 * Pins how a restore derives disk file names, using literal inputs on a CVMWareInfo that is never
 * connected to a server. The cases go from swapping the machine's name inside a file name, through
 * building a whole datastore path from it, to dropping a prefix and numbering a name that is
 * already taken.
 */
#include <gtest/gtest.h>

#include "platform/log/EvDebug.h"
#include "vmware/VMWareInfo.h"

TEST(VMWareInfoDiskNames, RenamesFirstOccurrence) {
    struct Row {
        const char* file;
        const char* from;
        const char* to;
        const char* out;
    } rows[] = {
        {"vm1_1.vmdk", "vm1", "vm2", "vm2_1.vmdk"},
        {"data_vm1.vmdk", "vm1", "vm2", "data_vm2.vmdk"},
        {"vm1-vm1.vmdk", "vm1", "vm2", "vm2-vm1.vmdk"},
        {"VM1.vmdk", "vm1", "vm2", "VM1.vmdk"},  // case counts
        {"vm1.vmdk", "", "vm2", "vm1.vmdk"},
        {"vm1.vmdk", "other", "vm2", "vm1.vmdk"},
    };
    CVMWareInfo obj;
    for (const auto& r : rows) {
        CWqString out;
        obj.GetVMDKRenamedDiskName(r.file, r.from, r.to, out);
        EXPECT_EQ(r.out, out.str()) << r.file;
    }
}

TEST(VMWareInfoDiskNames, GeneratesNewPath) {
    CVMWareInfo obj;
    CWqString out;
    obj.GenerateNewVMDKName("[ds1] vm1/vm1.vmdk", "vm1", "vm2", "ds2", "vm2", out);
    EXPECT_EQ("[ds2] vm2/vm2.vmdk", out.str());
    // With no old name to look for, the file name stays vm1_1.vmdk and only the datastore and
    // folder change.
    obj.GenerateNewVMDKName("[ds1] vm1/vm1_1.vmdk", "", "vm2", "ds2", "vm2", out);
    EXPECT_EQ("[ds2] vm2/vm1_1.vmdk", out.str());
    obj.GenerateNewVMDKName("vm1.vmdk", "vm1", "vm2", "ds2", "vm2", out);
    EXPECT_EQ("[ds2] vm2/vm2.vmdk", out.str());
    // A "/" of the machine's name cannot move the disk into another folder.
    obj.GenerateNewVMDKName("[ds1] vm1/vm1.vmdk", "vm1", "a/../b", "ds2", "f", out);
    EXPECT_EQ("[ds2] f/a%2f..%2fb.vmdk", out.str());
}

TEST(VMWareInfoDiskNames, StripsMounterPrefix) {
    CVMWareInfo obj;
    // The three dash-separated parts go only when lowercase "scsi" follows them; the cases below
    // each miss one condition and come back unchanged.
    EXPECT_EQ("scsi0-0.vmdk", obj.StripVCBMounterProxyName("a-b-c-scsi0-0.vmdk").str());
    EXPECT_EQ("a-b-scsi0.vmdk", obj.StripVCBMounterProxyName("a-b-scsi0.vmdk").str());
    EXPECT_EQ("a-b-c-d.vmdk", obj.StripVCBMounterProxyName("a-b-c-d.vmdk").str());
    EXPECT_EQ("a-b-c-SCSI0.vmdk", obj.StripVCBMounterProxyName("a-b-c-SCSI0.vmdk").str());
}

TEST(VMWareInfoDiskNames, ChangesUniqueNumber) {
    // A lone number stays part of the name, so vm2_1 with 2 becomes vm2_1_2; a second one is
    // replaced, so vm2_1_2 with 3 becomes vm2_1_3. An uppercase extension yields an empty result.
    struct Row {
        const char* path;
        int number;
        const char* out;
    } rows[] = {
        {"[ds] vm2/vm2.vmdk", 1, "[ds] vm2/vm2_1.vmdk"},
        {"[ds] vm2/vm2_1.vmdk", 2, "[ds] vm2/vm2_1_2.vmdk"},
        {"[ds] vm2/vm2_1_2.vmdk", 3, "[ds] vm2/vm2_1_3.vmdk"},
        {"[ds] vm2/vm2_1_a.vmdk", 3, "[ds] vm2/vm2_1_a_3.vmdk"},
        {"[ds] vm2/vm2_1_.vmdk", 4, "[ds] vm2/vm2_1_4.vmdk"},  // no digits at all count
        {"[ds] vm2/vm2.VMDK", 1, ""},
    };
    CVMWareInfo obj;
    for (const auto& r : rows) EXPECT_EQ(r.out, obj.ChangeVMDKUniqueNumber(r.path, r.number, "vm2").str()) << r.path;
    EvLogCapture log;
    // A path without a datastore part is logged as unparsable, yet the numbered name is still
    // returned.
    EXPECT_EQ("vm2_5.vmdk", obj.ChangeVMDKUniqueNumber("vm2.vmdk", 5, "vm2").str());
    EXPECT_TRUE(log.Contains("Failed to parse disk path [vm2.vmdk]"));
}
