// Documents the reader must refuse, and the file form of messages.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "platform/xml/XMLDecoder.h"
#include "platform/xml/XMLSerializer.h"
#include "platform/xml/vsXMLFile.h"
#include "tests/platform/xml/TestMessages.h"
#include "tests/support/TempDir.h"

using XmlTest::Holder;

TEST(XmlRefusal, DoctypesAndEntitiesAreNeverRead)
{
    // The files really exist, so a reader that followed the references would have something to
    // load, and the refusal cannot come from a missing file.
    ZxTest::TempDir dir;
    const std::string secret = dir.Write("secret.txt", "TOP-SECRET");
    const std::string dtd = dir.Write("ext.dtd", "<!ENTITY e 'from-dtd'>");
    struct Case {
        const char* what;
        std::string doc;
        int code;
    } cases[] = {
        {"external entity", "<!DOCTYPE Holder [<!ENTITY x SYSTEM 'file://" + secret + "'>]><Holder title='&x;'/>",
         kXmlErrDoctypeRefused},
        {"external DTD", "<!DOCTYPE Holder SYSTEM 'file://" + dtd + "'><Holder title='&e;'/>", kXmlErrDoctypeRefused},
        {"entity expansion",
         "<!DOCTYPE Holder [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
         "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>]><Holder title='&c;'/>",
         kXmlErrDoctypeRefused},
        {"network DTD", "<!DOCTYPE Holder PUBLIC 'p' 'http://127.0.0.1:1/x.dtd'><Holder/>", kXmlErrDoctypeRefused},
        {"undeclared entity", "<Holder title='&x;'/>", kXmlErrMalformed},
    };
    for (const Case& c : cases) {
        Holder h;
        // A value set beforehand shows whether a failed decode has touched the target.
        h.setstring(1, 1, "before");
        XMLDecoder decoder;
        EXPECT_EQ(c.code, decoder.decode(c.doc, h)) << c.what;
        EXPECT_EQ("before", h.getstring(1, 1)) << c.what;  // unchanged on failure
        // The second way in, where the class is found from the root element, must refuse the same
        // documents and return no object.
        EXPECT_EQ(nullptr, XMLSerializer::unserialize(c.doc, false)) << c.what;
    }
}

TEST(XmlRefusal, MalformedAndForeignDocuments)
{
    // Each document has one fault. The byte C3 opens a two-byte UTF-8 character that never ends,
    // and the number with twenty nines is beyond the int64 maximum of 9223372036854775807. Texts
    // in a list must stand in "item" elements, so "file" is refused.
    struct Case {
        const char* doc;
        int code;
    } cases[] = {
        {"", kXmlErrEmptyDocument},
        {"not xml at all", kXmlErrMalformed},
        {"<Holder>", kXmlErrMalformed},
        {"<Holder title='a' title='b'/>", kXmlErrMalformed},
        {"<Holder></Leaf>", kXmlErrMalformed},
        {"<Holder/><Holder/>", kXmlErrMalformed},
        {"<Holder title='\xC3'/>", kXmlErrMalformed},
        {"<Leaf/>", kXmlErrWrongRoot},
        {"<Holder count='12x'/>", kXmlErrBadNumber},
        {"<Holder count='99999999999999999999'/>", kXmlErrBadNumber},
        {"<Holder count=''/>", kXmlErrBadNumber},
        {"<Holder>text</Holder>", kXmlErrUnexpectedText},
        {"<Holder><leaves><Holder/></leaves></Holder>", kXmlErrUnexpectedElement},
        {"<Holder><files><file>x</file></files></Holder>", kXmlErrUnexpectedElement},
        {"<Holder><files><item><b/></item></files></Holder>", kXmlErrUnexpectedElement},
        {"<Holder><leaves/><leaves/></Holder>", kXmlErrDuplicateField},
        {"<Holder><single/><single/></Holder>", kXmlErrDuplicateField},
    };
    for (const Case& c : cases) {
        Holder h;
        EXPECT_EQ(c.code, h.unserialize(c.doc)) << c.doc;
    }
    int rc = 0;
    // There is no target message here, so the root element has to name a known class. The reason
    // for the null result comes back through the last argument.
    EXPECT_EQ(nullptr, XMLSerializer::unserialize("<NoSuchClass/>", false, &rc));
    EXPECT_EQ(kXmlErrUnknownClass, rc);
}

TEST(XmlRefusal, SizeAndDepthLimits)
{
    Holder h;
    // 2000 characters make the document larger than the 1024 bytes allowed below, but well within
    // the default limit.
    h.setstring(1, 1, std::string(2000, 'x'));
    std::string text;
    ASSERT_EQ(kXmlOk, h.serialize(text, false));
    {
        // The limits hold until the end of the block. The same text is read again after it to show
        // that they are restored.
        XMLDecoder::ScopedLimits limits(SXmlLimits{1024, 256});
        Holder back;
        EXPECT_EQ(kXmlErrTooLarge, back.unserialize(text));

        ZxTest::TempDir dir;
        vsXMLFile file(dir.File("big.xml"));
        // The limit applies to reading only, so the large file can be saved but not loaded.
        ASSERT_EQ(1, file.Save(h));
        EXPECT_EQ(0, file.Load(back));
        EXPECT_EQ(kXmlErrTooLarge, file.GetLastError());
    }
    Holder back;
    EXPECT_EQ(kXmlOk, back.unserialize(text));

    // Nesting within and beyond the limit (the class nests itself).
    auto nested = [](int levels) {
        std::string doc;
        for (int i = 0; i < levels; ++i) doc += "<Holder><nested>";
        doc += "<Holder/>";
        for (int i = 0; i < levels; ++i) doc += "</nested></Holder>";
        return doc;
    };
    XMLDecoder::ScopedLimits limits(SXmlLimits{1u << 20, 64});
    // 30 levels reach a depth of 2 * 30 + 1 = 61, within the limit of 64, while 40 levels would
    // reach 81.
    EXPECT_EQ(kXmlOk, back.unserialize(nested(30)));
    EXPECT_EQ(kXmlErrTooDeep, back.unserialize(nested(40)));
    // Unknown elements are skipped, but they count.
    std::string skipped = "<Holder>";
    // These elements are never closed. The error must still be the depth and not the malformed
    // end, which shows that reading stops at the limit.
    for (int i = 0; i < 100000; ++i) skipped += "<a>";
    EXPECT_EQ(kXmlErrTooDeep, back.unserialize(skipped));
}

TEST(XmlRefusal, ElementCountLimit)
{
    // Makes a document with n items in one list, which is n + 2 elements with the root and the
    // list.
    auto doc = [](const std::string& list, const std::string& item, size_t n) {
        std::string d = "<Holder><" + list + ">";
        for (size_t i = 0; i < n; ++i) d += item;
        return d + "</" + list + "></Holder>";
    };
    {
        // The root and the list element count as well.
        XMLDecoder::ScopedLimits limits(SXmlLimits{1u << 20, 64, 100});
        struct Case {
            std::string doc;
            int code;
        } cases[] = {
            {doc("leaves", "<Leaf/>", 98), kXmlOk},
            {doc("leaves", "<Leaf/>", 99), kXmlErrTooManyElements},
            {doc("files", "<item>x</item>", 99), kXmlErrTooManyElements},
            {doc("later", "<x/>", 99), kXmlErrTooManyElements},  // skipped, but read
        };
        for (const Case& c : cases) {
            Holder h;
            EXPECT_EQ(c.code, h.unserialize(c.doc)) << c.doc.substr(0, 40);
        }
    }
    // The default bounds a small document that asks for very many messages.
    const std::string many = doc("leaves", "<Leaf/>", XMLDecoder::GetLimits().nMaxElements);
    // The document must stay below the byte limit, or that limit would refuse it first and the
    // element count would go untested.
    ASSERT_LT(many.size(), XMLDecoder::GetLimits().nMaxBytes);
    Holder h;
    EXPECT_EQ(kXmlErrTooManyElements, h.unserialize(many));
}

TEST(vsXMLFile, SaveLoadAndFailures)
{
    ZxTest::TempDir dir;
    Holder h;
    h.setstring(1, 1, "a & b");
    h.setliststring(5, 8, {"x"});

    vsXMLFile file(dir.File("doc.xml"));
    EXPECT_EQ(0, file.Exists());
    ASSERT_EQ(1, file.Save(h));
    EXPECT_EQ(1, file.Exists());
    Holder back;
    ASSERT_EQ(1, file.Load(back));
    EXPECT_EQ(h, back);

    // A second save replaces the file whole and leaves no temporary file.
    h.setstring(1, 1, "second");
    ASSERT_EQ(1, file.Save(h));
    ASSERT_EQ(1, file.Load(back));
    EXPECT_EQ("second", back.getstring(1, 1));
    std::vector<std::string> names;
    // Lists the folder to find anything left besides the document. Names that start with a dot are
    // passed over, which drops the entries for the folder itself and its parent.
    if (DIR* d = opendir(dir.Path().c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(std::vector<std::string>{"doc.xml"}, names);

    // The folder "none" does not exist, and saving does not create it, so both directions fail
    // with the file error.
    vsXMLFile missing(dir.File("none/doc.xml"));
    EXPECT_EQ(0, missing.Load(back));
    EXPECT_EQ(kXmlErrFile, missing.GetLastError());
    EXPECT_EQ(0, missing.Save(h));
    EXPECT_EQ(kXmlErrFile, missing.GetLastError());

    vsXMLFile garbage(dir.Write("garbage.xml", "<Holder"));
    // Emptied first, as it still holds the title from the last load and the check below needs an
    // unset field.
    back = Holder();
    EXPECT_EQ(0, garbage.Load(back));
    EXPECT_EQ(kXmlErrMalformed, garbage.GetLastError());
    EXPECT_FALSE(back.isSet(1));

    // A path that exists but is a folder does not count as a file.
    vsXMLFile folder(dir.Path());
    EXPECT_EQ(0, folder.Exists());
    EXPECT_EQ(0, folder.Load(back));

    // A message that cannot be written leaves the old file as it was.
    Holder bad;
    // XML 1.0 does not allow the control character 1 in any form, so the message cannot be written
    // as text.
    bad.setstring(1, 1, std::string("\x01", 1));
    EXPECT_EQ(0, file.Save(bad));
    EXPECT_EQ(kXmlErrInvalidText, file.GetLastError());
    ASSERT_EQ(1, file.Load(back));
    EXPECT_EQ("second", back.getstring(1, 1));
}
