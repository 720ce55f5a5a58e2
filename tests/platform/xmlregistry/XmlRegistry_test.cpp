// A program that names no message class: it reaches them through the
// catalogue alone, as code that reads a document of any class does. Linked
// from the library's archives, it finds a class only when the class files
// are kept by the explicit registration, not by a static initialiser.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/xml/CNMessageBase.h"
#include "platform/xml/XMLSerializer.h"

// Looks each class up twice, by family and id and by element name, and then compares the size of
// the table with the catalogue. The table must therefore list each registered class exactly once:
// a new class without a row fails the count, and so does a row given twice.
TEST(XmlRegistry, LibraryClassesAreFoundWithoutBeingNamed)
{
    struct Case {
        int family, id;
        const char* element;
    } cases[] = {
        {13, 298, "VMInventoryInfo"},     {26, 85, "VMConfig"},         {26, 81, "VMConfig_Disk"},
        {26, 82, "VMConfig_NetworkCard"}, {26, 83, "VMConfig_Tag"},     {26, 84, "VMConfig_SecurityGroup"},
        {26, 90, "DiskBlockInfo"},        {26, 91, "DiskBlockInfo_BlockMap"},
        {26, 92, "DiskBlockInfo_MapExtent"}, {26, 93, "DiskBlockInfo_Areas"},
        {26, 94, "DiskBlockInfo_AreaExtent"}, {26, 95, "DiskBlockInfo_Metadata"},
        {26, 86, "VMArchivingData"},
        {26, 13, "VMSnapBackup"},         {26, 12, "Backup"},           {26, 11, "Backup_Datastores"},
        {26, 10, "VMDatastoreInfo"},      {26, 8, "VMDatastoreInfo_VMs"}, {26, 9, "VMDatastoreInfo_Extents"},
        {26, 7, "ExtentsInfo"},           {26, 6, "VMInfo"},            {26, 5, "vmDisk"},
        {26, 14, "XenTuple"},             {26, 121, "VMLoginKeyPair"},  {26, 122, "VMLoginKeyPairs"},
        {26, 123, "VMNetworkSecurityGroup"}, {26, 124, "VMNetworkSecurityGroups"},
        {26, 113, "VMWareMountSnapInfo"}, {26, 112, "VMWareMountSnapLunMapping"},
        {26, 133, "VMWareMountSnapDSInfoMapping"}, {26, 134, "OrigDSToMountedDSMapping"},
        {26, 135, "OrigLUNUUIDToMountedLUNUUIDMapping"}, {26, 136, "OrigLunNameToLocalDiskMapping"},
        {26, 137, "SourceToTargetHostNameMapping"},
        {101, 38, "VirtualServerIdxMetaData"}, {101, 99, "VMNetworks"}, {101, 98, "VMNetwork"},
        {9, 57, "LaunchOnDemandServiceDetails"}, {9, 60, "LaunchOnDemandServiceReq"},
        {20, 0, "UserPassword"},          {104, 1, "KBRDiskInfo"},      {104, 4, "KBRError"},
        {104, 27, "VMIPAddressOptions"},  {104, 28, "VSVMCustomizeReq"}, {104, 29, "VSVMCustomizeResp"},
    };
    for (const Case& c : cases) {
        const CXmlMessageClass* byId = CXmlMessageRegistry::Find(c.family, c.id);
        // ASSERT rather than EXPECT, because byId is dereferenced below.
        ASSERT_NE(nullptr, byId) << c.element;
        // Pointer equality: both lookups must lead to the same class object, not to two with equal
        // contents.
        EXPECT_EQ(byId, CXmlMessageRegistry::FindByElement(c.element));
        EXPECT_TRUE(byId->IsValid()) << byId->Problem();
    }
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), CXmlMessageRegistry::All().size());
    EXPECT_TRUE(CXmlMessageRegistry::Conflicts().empty());
}

TEST(XmlRegistry, MessagesByNumberWriteAndReadBack)
{
    // Built from family and id through the base class, so no header of a message class is needed.
    // GetClass shows that the numbers led to a class before a field is set.
    CNMessageBase vm(26, 85);
    ASSERT_NE(nullptr, vm.GetClass());
    ASSERT_EQ(kXmlOk, vm.setstring(3, 9, "web01"));
    CNMessageBase disk(26, 81);
    ASSERT_EQ(kXmlOk, disk.setstring(1, 1, "[ds1] web01/web01.vmdk"));
    ASSERT_EQ(kXmlOk, vm.setlistobject(10, 31, CNMessageList{disk}));
    std::string text;
    ASSERT_EQ(kXmlOk, vm.serialize(text, false));

    int rc = -1;
    // The text alone decides the class here: the reader gets no family or id. It returns a base
    // pointer owned by the caller and puts the outcome in rc.
    std::unique_ptr<CNMessageBase> back = XMLSerializer::unserialize(text, true, &rc);
    ASSERT_EQ(kXmlOk, rc) << text;
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(vm, *back);
    // The disk inside the list must come back too, with its field readable through the base class.
    EXPECT_EQ("[ds1] web01/web01.vmdk", back->getlistobject(10, 31)[0].getstring(1, 1));
}
