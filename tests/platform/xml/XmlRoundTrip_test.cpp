// Writing messages as XML and reading them back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/xml/EVGuiVMInventoryInfo.h"
#include "platform/xml/VirtualServerVMConfig.h"
#include "platform/xml/XMLDecoder.h"
#include "platform/xml/XMLSerializer.h"
#include "tests/platform/xml/TestMessages.h"

using XmlTest::Holder;
using XmlTest::Leaf;

namespace {
// Texts that stress the escaping: markup characters, quotes, white-space
// controls that a parser would normalise, UTF-8 of two to four bytes.
const std::vector<std::string> kTexts = {
    "",
    "plain",
    "a < b && c > d \"quoted\" 'single'",
    "<tag attr=\"v\">&amp;</tag>]]>",
    "line1\nline2\r\nline3\rend\ttab",
    "  leading and trailing blanks  ",
    "\xC3\xA4\xC3\xB6\xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
    "[datastore 1] vm/vm_1.vmdk",
};

// Sets fields 1 to 6 of a Holder as the reference value for the tests below. The inner Holder in
// field 6 sets only fields 1 and 6, and its own list stays empty, so a comparison also covers the
// difference between an unset field and one that is set but empty. The two numbers in each call
// are the field's index and its tag.
Holder MakeHolder()
{
    Holder h;
    h.setstring(1, 1, kTexts[2]);
    // One end of the 64-bit range; the Leaf below takes the other. INT64_MIN has no positive
    // counterpart, so a reader that parsed the digits as a signed number and then negated it would
    // overflow.
    h.setint64(2, 5, INT64_MIN);
    Leaf single;
    single.setstring(1, 1, kTexts[4]);
    single.setint64(2, 5, INT64_MAX);
    h.setobject(3, 6, single);
    CNMessageList leaves;
    for (const std::string& t : kTexts) {
        Leaf l;
        l.setstring(1, 1, t);
        // The empty first text gives a Leaf with an empty string and 0, both set, which must not
        // be dropped as defaults.
        l.setint64(2, 5, static_cast<long long>(t.size()));
        leaves.push_back(l);
    }
    h.setlistobject(4, 7, leaves);
    h.setliststring(5, 8, kTexts);
    Holder inner;
    inner.setstring(1, 1, kTexts[6]);
    inner.getlistobject(6, 9, 0, 0, true);  // an empty list that is set
    h.setlistobject(6, 9, CNMessageList{inner});
    return h;
}
}  // namespace

TEST(XmlRoundTrip, EveryFieldKindComesBack)
{
    const Holder h = MakeHolder();
    // Indenting puts white space between the elements; the comparison with h holds only if the
    // reader does not take it for content.
    for (bool indent : {false, true}) {
        std::string text;
        ASSERT_EQ(kXmlOk, h.serialize(text, indent));
        // Position 0 matters, because XML allows the declaration nowhere but at the very start.
        EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
        Holder back;
        ASSERT_EQ(kXmlOk, back.unserialize(text)) << text;
        EXPECT_EQ(h, back) << text;
        // Presence survives: the empty inner list is set, unset fields stay unset.
        const CNMessageBase& inner = back.getlistobject(6, 9)[0];
        EXPECT_TRUE(inner.isSet(6));
        EXPECT_FALSE(inner.isSet(2));
        EXPECT_FALSE(inner.isSet(4));
    }
}

TEST(XmlRoundTrip, EmptyMessageAndEmptyTexts)
{
    Holder empty;
    std::string text;
    ASSERT_EQ(kXmlOk, empty.serialize(text, false));
    EXPECT_NE(std::string::npos, text.find("<Holder/>"));
    // Filled first, so that a field left over from before would break the comparison with the
    // empty message.
    Holder back = MakeHolder();
    ASSERT_EQ(kXmlOk, back.unserialize(text));
    EXPECT_EQ(empty, back);  // unserialize replaces, it does not merge

    Holder e;
    e.setstring(1, 1, "");
    e.setliststring(5, 8, {"", ""});
    // With indentation the two empty items sit among white space; they must still come back as two
    // empty strings, not as one, none or blanks.
    ASSERT_EQ(kXmlOk, e.serialize(text, true));
    Holder back2;
    ASSERT_EQ(kXmlOk, back2.unserialize(text));
    EXPECT_TRUE(back2.isSet(1));
    EXPECT_EQ((std::vector<std::string>{"", ""}), back2.getliststring(5, 8));
}

TEST(XmlRoundTrip, VMConfigWithAllSubMessages)
{
    VirtualServer::VMConfig cfg;
    // The counter walks through the eight texts over twelve string fields and wraps: index 1 gets
    // the empty kTexts[0], index 13 gets kTexts[7], and index 15 starts again with kTexts[0].
    int text = 0;
    for (auto [index, tag] : std::vector<std::pair<int, int>>{{1, 1}, {2, 5}, {3, 9}, {4, 13}, {5, 17}, {6, 21}, {7, 25},
                                                              {13, 34}, {15, 42}, {16, 46}, {20, 53}, {21, 57}})
        ASSERT_EQ(kXmlOk, cfg.setstring(index, tag, kTexts[text++ % kTexts.size()]));
    ASSERT_EQ(kXmlOk, cfg.setint64(8, 29, 16384));
    ASSERT_EQ(kXmlOk, cfg.setint64(9, 30, 8));
    ASSERT_EQ(kXmlOk, cfg.setint64(17, 50, 1));
    CNMessageList disks, cards, tags, groups;
    for (int i = 0; i < 3; ++i) {
        VirtualServer::VMConfig_Disk d;
        d.setstring(1, 1, kTexts[(i + 3) % kTexts.size()]);
        d.setstring(2, 5, "6000C29" + std::to_string(i));
        d.setstring(3, 9, "scsi");
        // Values 2^30, 2^31 and 2^32: the last two do not fit a signed 32-bit integer, and the LL
        // suffix keeps the shift itself in 64 bits.
        d.setint64(4, 13, 1LL << (30 + i));
        d.setint64(5, 14, i % 2);
        disks.push_back(d);
        VirtualServer::VMConfig_NetworkCard c;
        c.setstring(1, 1, "Network adapter " + std::to_string(i + 1));
        c.setstring(2, 5, kTexts[6]);
        c.setstring(3, 9, "00:50:56:aa:bb:0" + std::to_string(i));
        c.setint64(4, 13, 1);
        c.setstring(5, 14, "");
        cards.push_back(c);
        VirtualServer::VMConfig_Tag t;
        t.setstring(1, 1, "tag" + std::to_string(i));
        t.setstring(2, 5, kTexts[2]);
        tags.push_back(t);
        VirtualServer::VMConfig_SecurityGroup g;
        g.setstring(1, 1, "sg-" + std::to_string(i));
        g.setstring(2, 5, kTexts[4]);
        groups.push_back(g);
    }
    ASSERT_EQ(kXmlOk, cfg.setlistobject(10, 31, disks));
    ASSERT_EQ(kXmlOk, cfg.setlistobject(11, 32, cards));
    ASSERT_EQ(kXmlOk, cfg.setlistobject(12, 33, tags));
    ASSERT_EQ(kXmlOk, cfg.setlistobject(18, 51, groups));

    std::string xml;
    ASSERT_EQ(kXmlOk, cfg.serialize(xml, false));
    VirtualServer::VMConfig back;
    ASSERT_EQ(kXmlOk, back.unserialize(xml)) << xml;
    EXPECT_EQ(cfg, back);
    ASSERT_EQ(3u, back.getlistobject(10, 31).size());
    EXPECT_EQ(1LL << 31, back.getlistobject(10, 31)[1].getint64(13));
    EXPECT_EQ(kTexts[3], back.getlistobject(10, 31)[0].getstring(1, 1));

    // The generic reader finds the class from the root element.
    int rc = -1;
    std::unique_ptr<CNMessageBase> any = XMLSerializer::unserialize(xml, false, &rc);
    ASSERT_EQ(kXmlOk, rc);
    ASSERT_NE(nullptr, any);
    EXPECT_EQ(85, any->getId());
    EXPECT_EQ(cfg, *any);
}

TEST(XmlRoundTrip, InventoryInfoWithCheckValuesAndNesting)
{
    using namespace EVGui;
    VMInventoryInfo root;
    // The final true makes the getter create the list in a message that has none yet. The pointer
    // leads into root, so the items pushed below belong to it without a set call.
    CNMessageList* items = root.getlistobject(6, 12, kVMInventoryInfoKey, kVMInventoryInfoChildrenKey, true);
    ASSERT_NE(nullptr, items);
    for (int i = 0; i < 2; ++i) {
        VMInventoryInfo item;
        item.setstring(1, 1, "Tag <" + std::to_string(i) + ">", kVMInventoryInfoKey, kVMInventoryInfoNameKey);
        item.setstring(3, 6, "urn:vmomi:InventoryServiceTag:" + std::to_string(i), kVMInventoryInfoKey,
                       kVMInventoryInfoIdKey);
        item.setint64(2, 5, 34, kVMInventoryInfoKey, kVMInventoryInfoTypeKey);
        items->push_back(item);
    }
    std::string xml;
    ASSERT_EQ(kXmlOk, root.serialize(xml, true));
    VMInventoryInfo back;
    ASSERT_EQ(kXmlOk, back.unserialize(xml)) << xml;
    EXPECT_EQ(root, back);
    EXPECT_FALSE(back.isSet(1));
    EXPECT_EQ(34, back.getlistobject(6, 12)[1].getint64(5, kVMInventoryInfoKey, kVMInventoryInfoTypeKey));
    EXPECT_EQ("Tag <1>", back.getlistobject(6, 12)[1].getstring(1, 1));

    // An empty root list is written and read back as set.
    VMInventoryInfo emptyRoot;
    emptyRoot.setlistobject(6, 12, CNMessageList());
    ASSERT_EQ(kXmlOk, emptyRoot.serialize(xml, false));
    VMInventoryInfo emptyBack;
    ASSERT_EQ(kXmlOk, emptyBack.unserialize(xml));
    EXPECT_TRUE(emptyBack.isSet(6));
    EXPECT_TRUE(emptyBack.getlistobject(6, 12).empty());
}

TEST(XmlRoundTrip, ForeignDocumentsReadWhatTheyCan)
{
    // Other encodings, comments, processing instructions, CDATA and unknown
    // attributes and elements of a later version.
    const std::string doc =
        "<?xml version='1.0' encoding='ISO-8859-1'?>\n<!-- c -->\n<?pi x?>"
        "<Holder title='\xE4' future='1'>\n  <later><x/></later>\n"
        "  <files><item><![CDATA[<raw>&]]></item><item>a&#10;b</item></files>\n</Holder>";
    Holder h;
    // By default the reader passes over the unknown attribute and the unknown element with
    // everything inside it, and still reads the fields it knows.
    ASSERT_EQ(kXmlOk, h.unserialize(doc));
    // The byte E4 is a-umlaut in ISO-8859-1; the text comes back as UTF-8, where that letter takes
    // the two bytes C3 A4.
    EXPECT_EQ("\xC3\xA4", h.getstring(1, 1));
    EXPECT_EQ((std::vector<std::string>{"<raw>&", "a\nb"}), h.getliststring(5, 8));
    // Strict reading refuses what it does not know.
    XMLDecoder decoder;
    Holder strict;
    EXPECT_EQ(kXmlErrUnexpectedElement, decoder.decode(doc, strict, true));
}

TEST(XmlSerializer, TextsXmlCannotCarryAreRefused)
{
    // The explicit length 8 keeps the bytes behind the NUL. The others are a control character
    // that XML 1.0 forbids, a two-byte UTF-8 sequence cut short, an overlong form of the slash,
    // the encoded surrogate U+D800, and U+FFFF, which XML excludes although its UTF-8 is well
    // formed.
    for (const std::string& bad : {std::string("nul\0byte", 8), std::string("bell\x07"), std::string("\xC3"),
                                   std::string("\xC0\xAF"), std::string("\xED\xA0\x80"), std::string("\xEF\xBF\xBF")}) {
        Holder h;
        h.setstring(1, 1, "fine");
        h.setliststring(5, 8, {bad});
        // The old content shows that a failed write clears the output instead of leaving it, or
        // half a document, behind.
        std::string text = "old";
        EXPECT_EQ(kXmlErrInvalidText, h.serialize(text, false));
        EXPECT_TRUE(text.empty());
    }
}

TEST(XmlRoundTrip, ThreadsReadAndWriteAtOnce)
{
    const Holder h = MakeHolder();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // The threads share only h, which they read, and the atomic counter; text and back are
        // local to each pass. Failures are counted here and checked once after the joins.
        threads.emplace_back([&h, &failures] {
            for (int i = 0; i < 25; ++i) {
                std::string text;
                Holder back;
                if (h.serialize(text, (i % 2) != 0) != kXmlOk || back.unserialize(text) != kXmlOk || !(back == h))
                    ++failures;
            }
        });
    }
    // Both h and failures are captured by reference, so the threads must have ended before the
    // count is read and the locals go out of scope.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
}
