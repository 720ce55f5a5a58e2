// Field access of messages and the class catalogue.
#include <gtest/gtest.h>

#include "platform/log/EvDebug.h"
#include "platform/xml/EVGuiVMInventoryInfo.h"
#include "platform/xml/VirtualServerVMConfig.h"
#include "tests/platform/xml/TestMessages.h"

using XmlTest::Holder;
using XmlTest::Leaf;

TEST(XmlMessageClass, EveryRegisteredClassIsUsableAndUnique)
{
    ASSERT_TRUE(XmlTest::RegisterTestClasses());
    // The catalogue is searched by the pair of class numbers or by the element name, and both must
    // lead to the one object that Class() returns.
    EXPECT_EQ(&VirtualServer::VMConfig::Class(), CXmlMessageRegistry::Find(26, 85));
    EXPECT_EQ(&EVGui::VMInventoryInfo::Class(), CXmlMessageRegistry::FindByElement("VMInventoryInfo"));
    EXPECT_EQ(&Holder::Class(), CXmlMessageRegistry::Find(900, 2));
    // Walks the whole catalogue, so a faulty table added later fails here with its own description
    // of the problem.
    for (const CXmlMessageClass* c : CXmlMessageRegistry::All())
        EXPECT_TRUE(c->IsValid()) << c->QualifiedName() << ": " << c->Problem();
    EXPECT_TRUE(CXmlMessageRegistry::Conflicts().empty());
}

TEST(XmlMessageClass, FaultyTablesAreFlagged)
{
    // Each table breaks one rule: tag 1 used twice, index 1 used twice, the name "a" used twice, a
    // blank in a field name, and an element name that starts with a digit.
    const CXmlMessageClass dupTag(901, 1, "T::A", "A", 0, {XmlText(1, 1, "a"), XmlText(2, 1, "b")});
    const CXmlMessageClass dupIndex(901, 2, "T::B", "B", 0, {XmlText(1, 1, "a"), XmlInt64(1, 2, "b")});
    const CXmlMessageClass dupName(901, 3, "T::C", "C", 0, {XmlText(1, 1, "a"), XmlInt64(2, 2, "a")});
    const CXmlMessageClass badName(901, 4, "T::D", "D", 0, {XmlText(1, 1, "a b")});
    const CXmlMessageClass badElement(901, 5, "T::E", "1E", 0, {XmlText(1, 1, "a")});
    for (const CXmlMessageClass* c : {&dupTag, &dupIndex, &dupName, &badName, &badElement})
        EXPECT_FALSE(c->IsValid()) << c->QualifiedName();
    // A faulty class cannot be written.
    CNMessageBase m(dupTag);
    // Filled beforehand to show that a failed write empties the output.
    std::string text = "x";
    EXPECT_EQ(kXmlErrNoClass, m.serialize(text, false));
    EXPECT_TRUE(text.empty());
    // Nor can a class that is already taken be registered again under its numbers.
    ASSERT_TRUE(XmlTest::RegisterTestClasses());
    // Static, because the catalogue takes a plain function, and a lambda can only become one if it
    // captures nothing.
    static const CXmlMessageClass c_clash(900, 1, "XmlTest::Clash", "Clash", 0, {XmlText(1, 1, "a")});
    EXPECT_FALSE(CXmlMessageRegistry::Register([]() -> const CXmlMessageClass& { return c_clash; }));
    EXPECT_EQ(&Leaf::Class(), CXmlMessageRegistry::Find(900, 1));
}

TEST(CNMessageBase, ScalarsByIndexAndTag)
{
    Holder h;
    // A field that was never set reads as an empty text or 0, so only isSet tells it from one that
    // holds such a value.
    EXPECT_FALSE(h.isSet(1));
    EXPECT_EQ("", h.getstring(1, 1));
    EXPECT_EQ(0, h.getint64(5));

    EXPECT_EQ(kXmlOk, h.setstring(1, 1, "abc"));
    EXPECT_EQ(kXmlOk, h.setint64(2, 5, -42));
    EXPECT_TRUE(h.isSet(1));
    EXPECT_TRUE(h.isSet(2));
    EXPECT_EQ("abc", h.getstring(1, 1));
    EXPECT_EQ(-42, h.getint64(5));
    // An empty text is still a set field.
    EXPECT_EQ(kXmlOk, h.setstring(1, 1, ""));
    EXPECT_TRUE(h.isSet(1));
    EXPECT_EQ(kXmlOk, h.clearfield(1));
    EXPECT_FALSE(h.isSet(1));
}

TEST(CNMessageBase, CallsThatNameNoFieldChangeNothing)
{
    EvLogCapture log;
    Holder h;
    // The calls run while the array is being filled, all on the same message. The results are
    // compared afterwards, and the fields are checked last, when every call has had its chance to
    // change something.
    struct Case {
        const char* what;
        int rc;
    } cases[] = {
        {"unknown index", h.setstring(9, 1, "x")},
        {"index and tag of two fields", h.setstring(1, 5, "x")},
        {"int64 into a text field", h.setint64(1, 1, 5)},
        {"text into an int64 field", h.setstring(2, 5, "x")},
        {"wrong class key", h.setstring(1, 1, "x", 78, 11)},
        {"wrong field key", h.setint64(2, 5, 1, 77, 11)},
        {"list into an object field", h.setlistobject(3, 6, CNMessageList())},
    };
    // In the same order as the cases above. The key cases fail because the class key is 77, not
    // 78, and because 11 is the key of "title" while "count" has 12.
    const int expected[] = {kXmlErrUnknownField, kXmlErrUnknownField, kXmlErrWrongKind, kXmlErrWrongKind,
                            kXmlErrKeyMismatch,  kXmlErrKeyMismatch,  kXmlErrWrongKind};
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) EXPECT_EQ(expected[i], cases[i].rc) << cases[i].what;
    // Covers all six fields of Holder, not just those named in the calls.
    for (int index = 1; index <= 6; ++index) EXPECT_FALSE(h.isSet(index)) << index;
    EXPECT_TRUE(log.Contains("has no field [9/1]"));
    // Matching keys, and no key at all, are accepted.
    EXPECT_EQ(kXmlOk, h.setstring(1, 1, "x", 77, 11));
    EXPECT_EQ(kXmlOk, h.setint64(2, 5, 3, 0, 0));
    EXPECT_EQ(3, h.getint64(5, 77, 12));
    // A getter has no return code, so a wrong key reads as 0 although the field holds 3.
    EXPECT_EQ(0, h.getint64(5, 77, 99));

    // No class is registered under these numbers, so the message has no table to check a field
    // against, and both setting and writing fail.
    CNMessageBase none(4242, 1);
    EXPECT_EQ(nullptr, none.GetClass());
    EXPECT_EQ(kXmlErrNoClass, none.setstring(1, 1, "x"));
    std::string text;
    EXPECT_EQ(kXmlErrNoClass, none.serialize(text, false));
}

TEST(CNMessageBase, ListsAndObjects)
{
    Holder h;
    // Reading a missing list gives an empty one and does not create it. The form that returns a
    // pointer gives null unless its last argument asks for creation.
    EXPECT_TRUE(h.getlistobject(4, 7).empty());
    EXPECT_EQ(nullptr, h.getlistobject(4, 7, 0, 0, false));
    EXPECT_FALSE(h.isSet(4));
    CNMessageList* list = h.getlistobject(4, 7, 0, 0, true);
    ASSERT_NE(nullptr, list);
    EXPECT_TRUE(h.isSet(4));  // a created list is set, even while empty
    Leaf a;
    a.setstring(1, 1, "a");
    // The pointer leads to the list inside the message, so the item is stored without another set
    // call.
    list->push_back(a);
    EXPECT_EQ(1u, h.getlistobject(4, 7).size());
    EXPECT_EQ("a", h.getlistobject(4, 7)[0].getstring(1, 1));

    // Items of another class are refused and the list stays as it was.
    CNMessageList wrong{Holder()};
    EXPECT_EQ(kXmlErrWrongItemClass, h.setlistobject(4, 7, wrong));
    EXPECT_EQ(1u, h.getlistobject(4, 7).size());

    EXPECT_EQ(nullptr, h.getobject(3, 6));
    // The first argument allows the object to be created. Without it a missing object gives null.
    EXPECT_EQ(nullptr, h.getObjectAccessor(false, true, 3, 6, 0, 0, 900, 1));
    EXPECT_EQ(nullptr, h.getObjectAccessor(true, true, 3, 6, 0, 0, 900, 2));  // not the field's class
    CNMessageBase* single = h.getObjectAccessor(true, true, 3, 6, 0, 0, 900, 1);
    ASSERT_NE(nullptr, single);
    single->setint64(2, 5, 7);
    // Shows that the accessor returned the stored object and not a copy, as the number written
    // through it is found in the message.
    EXPECT_EQ(7, h.getobject(3, 6)->getint64(5));
    EXPECT_EQ(kXmlErrWrongItemClass, h.setobject(3, 6, Holder()));

    EXPECT_EQ(kXmlOk, h.setliststring(5, 8, {"x", "y"}));
    // Adds to the stored list, while setliststring above replaces it as a whole.
    h.getliststring(5, 8, 0, 0, true)->push_back("z");
    EXPECT_EQ((std::vector<std::string>{"x", "y", "z"}), h.getliststring(5, 8));
}

TEST(CNMessageBase, CopiesAreDeep)
{
    Holder h;
    CNMessageList leaves(2, Leaf());
    leaves[1].setstring(1, 1, "second");
    h.setlistobject(4, 7, leaves);
    // Only the second leaf of the copy is changed below. If the two messages shared their list,
    // the original would change with it.
    Holder copy(h);
    EXPECT_EQ(h, copy);
    (*copy.getlistobject(4, 7, 0, 0, false))[1].setstring(1, 1, "changed");
    EXPECT_EQ("second", h.getlistobject(4, 7)[1].getstring(1, 1));
    EXPECT_NE(h, copy);
    // The class travels with a message stored as its base.
    CNMessageBase base = copy;
    EXPECT_EQ(&Holder::Class(), base.GetClass());
}
