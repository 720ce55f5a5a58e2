/*
 * Checks how a virtual machine's tags travel through VMTags.xml: one call writes the tag list into
 * a folder, another reads it back and attaches the tags to a different machine. The fixture builds
 * a simulated vCenter holding two tags and two machines, and the tests connect a CVMWareInfo to
 * it, write, replace or omit the file in a temporary folder, then run the restore. Outcomes are
 * judged from return values, the captured log, and the tags and call counts kept by the simulated
 * world. The file has to exist before RestoreVMTags runs, as a missing one makes the restore
 * return false.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "platform/log/EvDebug.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "platform/xml/EVGuiVMInventoryInfo.h"
#include "platform/xml/vsXMLFile.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"

using namespace VSphereSim;

namespace {
const VirtualServerInstanceType kVCenter = static_cast<VirtualServerInstanceType>(101);

VMInfoStructs::SInventoryInfo Node(const std::string& name, const std::string& id, VMInfoStructs::EInventoryType type) {
    VMInfoStructs::SInventoryInfo n;
    n.strName = name;
    n.strId = id;
    n.eType = type;
    return n;
}

// Members are built in declaration order before the constructor body, so the scoped identity is in
// place before a CVMWareInfo is made. They are destroyed in reverse, so the server goes before the
// fixture's own hold on the world.
class TagFileTest : public ::testing::Test {
protected:
    TagFileTest() {
        // The local identity lives in static state that outlasts the fixture, so it is cleared
        // here and again in the destructor to keep tests independent of their order.
        CVMWareInfo::ResetLocalVMIdentityForTest();
        WorldBuilder b("vc.tags.test");
        b.Account("admin", "pw");
        b.Host("esx1");
        b.Datastore("ds1");
        b.Tag("Gold", "Tier");
        b.Tag("Nightly", "Schedule");
        b.VM("old", "esx1", "ds1");
        b.VM("new", "esx1", "ds1");
        world = b.Build();
        server.reset(new ScopedServer("vc.tags.test", world));
        // Held to the end of the constructor, so the tag walk and the machine lookup below both
        // read the world under its lock.
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        // Ids are looked up by tag name because the builder call takes only a name and a category;
        // tests then write ids["Gold"] instead of a fixed id.
        for (const auto& t : world->tags) ids[t.strName] = t.strId;
        std::string e;
        newMoref = world->FindVM("new", "", false, e)->strMoref;
    }
    ~TagFileTest() override { CVMWareInfo::ResetLocalVMIdentityForTest(); }

    std::unique_ptr<CVMWareInfo> Connected() {
        std::unique_ptr<CVMWareInfo> obj(new CVMWareInfo(kVCenter));
        // EXPECT is used because gtest's ASSERT macros need a void function. A failed connection
        // is recorded and the object is still returned to the caller, who owns it.
        EXPECT_NE(0, obj->GetBridge()->Connect("vc.tags.test", "admin", "pw"));
        return obj;
    }

    RestoreCtx Ctx() {
        RestoreCtx ctx;
        ctx.m_strConfigFolder = tmp.Path();
        ctx.m_newVMInfo.strMoref = newMoref;
        return ctx;
    }

    // Returns a copy made under the lock, so the caller can compare it after the lock is released.
    std::set<std::string> NewVMTags() {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        return world->FindVMByMoref(newMoref)->tags;
    }

    ZXVMDetect::ScopedIdentity identity;
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    std::map<std::string, std::string> ids;
    std::string newMoref;
    ZxTest::TempDir tmp;
};
}  // namespace

TEST_F(TagFileTest, TagFileRoundTripsAndTagsReachTheNewMachine) {
    auto obj = Connected();
    VMInfoStructs::SVMInfo vm;
    vm.strMoref = "vm-17";
    std::vector<VMInfoStructs::SInventoryInfo> tags = {
        Node("Gold", ids["Gold"], VMInfoStructs::INVENTORY_TYPE_TAG),
        Node("Tier", "cat-1", VMInfoStructs::INVENTORY_TYPE_UNKNOWN),  // not a tag: skipped
        Node("Nightly", ids["Nightly"], VMInfoStructs::INVENTORY_TYPE_TAG),
    };
    EvLogCapture log;
    // A fixed time in the past, so the modification time checked below can match only if the file
    // was stamped with it on purpose.
    const time_t backupTime = 1600000000;
    ASSERT_TRUE(obj->GenerateTagInfoFile(tmp.Path().c_str(), vm, tags, backupTime));
    EXPECT_TRUE(log.Contains("Found [2] tag(s) to backup for vm moref[vm-17]"));

    std::string path = tmp.File("VMTags.xml");
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(backupTime, st.st_mtime);

    // What was written reads back as the same message.
    EVGui::VMInventoryInfo expected, read;
    CNMessageList items;
    // Builds the expected message by hand: name under 1, id under 3 and the type value 34 under 2.
    // tags[1] is left out because it is not a tag.
    for (const auto& t : {tags[0], tags[2]}) {
        EVGui::VMInventoryInfo item;
        item.setstring(1, 1, t.strName);
        item.setstring(3, 6, t.strId);
        item.setint64(2, 5, 34);
        items.push_back(item);
    }
    expected.setlistobject(6, 12, items);
    ASSERT_EQ(1, vsXMLFile(path).Load(read));
    EXPECT_TRUE(read == expected);

    // The file was written for vm-17, yet the tags must land on newMoref, so the target comes from
    // the restore context and not from the backed-up machine.
    ASSERT_TRUE(obj->RestoreVMTags(Ctx()));
    EXPECT_TRUE(log.Contains("Found [2] tag(s) to attach to vm moref[" + newMoref + "]"));
    EXPECT_TRUE(log.Contains("Attaching [2] tag(s) to vm moref[" + newMoref + "]"));
    EXPECT_TRUE(log.Contains("Tag(s) attached successfully to vm moref[" + newMoref + "]"));
    EXPECT_EQ((std::set<std::string>{ids["Gold"], ids["Nightly"]}), NewVMTags());
}

TEST_F(TagFileTest, EmptyListsOtherItemsAndFailures) {
    auto obj = Connected();
    VMInfoStructs::SVMInfo vm;
    EvLogCapture log;

    EXPECT_FALSE(obj->RestoreVMTags(Ctx()));
    EXPECT_TRUE(log.Contains("VMTags file [" + tmp.File("VMTags.xml") + "] not found"));

    // No tag records: a file with an empty list, which attaches nothing.
    ASSERT_TRUE(obj->GenerateTagInfoFile(tmp.Path().c_str(), vm,
                                         {Node("Tier", "c", VMInfoStructs::INVENTORY_TYPE_FOLDER)}, 1600000000));
    EVGui::VMInventoryInfo root;
    ASSERT_EQ(1, vsXMLFile(tmp.File("VMTags.xml")).Load(root));
    // The list must be present though empty, unlike the next case, where the root has no list at
    // all.
    EXPECT_TRUE(root.isSet(6));
    EXPECT_TRUE(root.getlistobject(6, 12).empty());
    EXPECT_TRUE(obj->RestoreVMTags(Ctx()));
    // The true result above does not show that nothing was sent; the call count does.
    EXPECT_EQ(0, world->CallCount("AttachTagsToVM"));

    // A root without the list at all is fine too.
    ASSERT_EQ(1, vsXMLFile(tmp.File("VMTags.xml")).Save(EVGui::VMInventoryInfo()));
    EXPECT_TRUE(obj->RestoreVMTags(Ctx()));

    // Items whose type is not 34 are skipped.
    EVGui::VMInventoryInfo other;
    other.setstring(1, 1, "Gold");
    other.setint64(2, 5, 33);
    EVGui::VMInventoryInfo noType;
    noType.setstring(1, 1, "Gold");
    // Both items carry the name of a real tag. One has type 33 and the other no type, so the type
    // alone decides that they are skipped.
    root.setlistobject(6, 12, {other, noType});
    ASSERT_EQ(1, vsXMLFile(tmp.File("VMTags.xml")).Save(root));
    EXPECT_TRUE(obj->RestoreVMTags(Ctx()));
    EXPECT_TRUE(log.Contains("Found no tags to attach to vm moref[" + newMoref + "]"));
    EXPECT_EQ(0, world->CallCount("AttachTagsToVM"));
    EXPECT_TRUE(NewVMTags().empty());

    // A refused attachment is only a false result.
    ASSERT_TRUE(obj->GenerateTagInfoFile(tmp.Path().c_str(), vm,
                                         {Node("Unknown", "tag-none", VMInfoStructs::INVENTORY_TYPE_TAG)}, 1));
    // Read before the restore to show that a refused attachment leaves the object's last error as
    // it was.
    int errorBefore = static_cast<int>(obj->GetLastVMError());
    EXPECT_FALSE(obj->RestoreVMTags(Ctx()));
    EXPECT_EQ(errorBefore, static_cast<int>(obj->GetLastVMError()));

    // The file exists but does not parse, which must give a different message from the missing
    // file above.
    tmp.Write("VMTags.xml", "<not xml");
    EXPECT_FALSE(obj->RestoreVMTags(Ctx()));
    EXPECT_TRUE(log.Contains("Failed to read VMTags xml file [" + tmp.File("VMTags.xml") + "]"));

    EXPECT_FALSE(obj->GenerateTagInfoFile((tmp.Path() + "/missing").c_str(), vm, {}, 1));
    EXPECT_TRUE(log.Contains("Failed to save VMTags file"));

    EXPECT_EQ(1, obj->CollectMetadata(MountCtx()));
}

// Without a folder the file would be "/VMTags.xml", at the proxy's root.
TEST_F(TagFileTest, EmptyFolderIsRefused) {
    auto obj = Connected();
    VMInfoStructs::SVMInfo vm;
    EvLogCapture log;
    // The tag is a valid one, so a refusal can come only from the folder argument, whether empty
    // or null.
    const std::vector<VMInfoStructs::SInventoryInfo> tags{Node("Gold", ids["Gold"], VMInfoStructs::INVENTORY_TYPE_TAG)};
    EXPECT_FALSE(obj->GenerateTagInfoFile("", vm, tags, 1));
    EXPECT_FALSE(obj->GenerateTagInfoFile(nullptr, vm, tags, 1));
    RestoreCtx ctx = Ctx();
    ctx.m_strConfigFolder.clear();
    EXPECT_FALSE(obj->RestoreVMTags(ctx));
    EXPECT_TRUE(log.Contains("No folder given for VMTags file"));
    EXPECT_EQ(0, world->CallCount("AttachTagsToVM"));
}
