/*
 * Describes two message classes as tables of fields, each with an index, a tag and a name, and
 * enters both in the catalogue.
 */
#include "tests/platform/xml/TestMessages.h"

namespace XmlTest {

const CXmlMessageClass& Leaf::Class()
{
    static const CXmlMessageClass c_class(900, 1, "XmlTest::Leaf", "Leaf", 0, {
        XmlText(1, 1, "name"),
        XmlInt64(2, 5, "number"),
    });
    return c_class;
}

const CXmlMessageClass& Holder::Class()
{
    // Nested classes are given as functions, so Holder can name itself while its own table is
    // still being built.
    static const CXmlMessageClass c_class(900, 2, "XmlTest::Holder", "Holder", 77, {
        XmlText(1, 1, "title", 11),
        XmlInt64(2, 5, "count", 12),
        XmlObject(3, 6, "single", &Leaf::Class),
        XmlObjectList(4, 7, "leaves", &Leaf::Class),
        XmlTextList(5, 8, "files"),
        XmlObjectList(6, 9, "nested", &Holder::Class),
    });
    return c_class;
}

bool RegisterTestClasses()
{
    return CXmlMessageRegistry::Register(&Leaf::Class) && CXmlMessageRegistry::Register(&Holder::Class);
}

}  // namespace XmlTest
