// Declarative description of a message class: its family and id, the name of
// its element and one entry per field (index, tag, kind, XML name). Messages
// of the class (CNMessageBase) are read and written through this table only,
// so adding a class means writing one table (see VirtualServerVMConfig.cpp)
// and naming it in XmlMessageClasses.cpp; README.md gives the naming rules.
//
// XML form of a message: one element named after the class; text and integer
// fields are attributes; an object field is a child element named after the
// field holding the object's own attributes and children; a list of objects
// is a child element named after the field holding one element per item,
// named after the item's class; a list of texts is a child element named
// after the field holding one <item> element per text. Fields that were
// never set are not written; unknown attributes and elements are skipped on
// reading, so later versions can add fields.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

enum class EXmlFieldKind { Text, Int64, Object, ObjectList, TextList };

class CXmlMessageClass;
using XmlClassGetter = const CXmlMessageClass& (*)();

struct SXmlFieldDef {
    int nIndex;               // field number
    int nTag;                 // storage slot; unique within the class
    EXmlFieldKind eKind;
    const char* pszName;      // attribute or element name
    XmlClassGetter pItemClass;  // class of the object or list items, else null
    uint32_t nKey;            // check value the generated code passes; 0 = none
};

// Table entries.
inline SXmlFieldDef XmlText(int index, int tag, const char* name, uint32_t key = 0)
{
    return SXmlFieldDef{index, tag, EXmlFieldKind::Text, name, nullptr, key};
}
inline SXmlFieldDef XmlInt64(int index, int tag, const char* name, uint32_t key = 0)
{
    return SXmlFieldDef{index, tag, EXmlFieldKind::Int64, name, nullptr, key};
}
inline SXmlFieldDef XmlObject(int index, int tag, const char* name, XmlClassGetter cls, uint32_t key = 0)
{
    return SXmlFieldDef{index, tag, EXmlFieldKind::Object, name, cls, key};
}
inline SXmlFieldDef XmlObjectList(int index, int tag, const char* name, XmlClassGetter cls, uint32_t key = 0)
{
    return SXmlFieldDef{index, tag, EXmlFieldKind::ObjectList, name, cls, key};
}
inline SXmlFieldDef XmlTextList(int index, int tag, const char* name, uint32_t key = 0)
{
    return SXmlFieldDef{index, tag, EXmlFieldKind::TextList, name, nullptr, key};
}

class CXmlMessageClass {
public:
    CXmlMessageClass(int family, int id, const char* qualifiedName, const char* element, uint32_t key,
                     std::initializer_list<SXmlFieldDef> fields);
    CXmlMessageClass(const CXmlMessageClass&) = delete;
    CXmlMessageClass& operator=(const CXmlMessageClass&) = delete;

    int Family() const { return m_nFamily; }
    int Id() const { return m_nId; }
    const std::string& QualifiedName() const { return m_strQualifiedName; }
    const std::string& Element() const { return m_strElement; }
    uint32_t Key() const { return m_nKey; }
    const std::vector<SXmlFieldDef>& Fields() const { return m_fields; }

    // Position of the field in Fields(), or -1.
    int FindByIndex(int index) const;
    int FindByTag(int tag) const;
    int FindByName(const std::string& name) const;

    // False when the table has a duplicate index, tag or name, an empty name,
    // or an object field without item class; Problem() says which.
    bool IsValid() const { return m_strProblem.empty(); }
    const std::string& Problem() const { return m_strProblem; }

private:
    int m_nFamily;
    int m_nId;
    std::string m_strQualifiedName;
    std::string m_strElement;
    uint32_t m_nKey;
    std::vector<SXmlFieldDef> m_fields;
    std::map<int, int> m_byIndex;
    std::map<int, int> m_byTag;
    std::map<std::string, int> m_byName;
    std::string m_strProblem;
};

// Process-wide catalogue of the classes, by family and id and by element
// name (the root element of a document names its class). The library's own
// classes are registered explicitly, from the list in XmlMessageClasses.cpp,
// not by static initialisers, which a static link drops with any class file
// that nothing names. Every call below registers them first, so a class is
// found through the catalogue alone.
class CXmlMessageRegistry {
public:
    // Registers the library's classes; once per process, later calls do
    // nothing. Every call below makes it first; a start-up path may call it
    // to have the work done early.
    static void RegisterLibraryClasses();
    // Adds a class of the caller's (tests, plug-ins). False (and the class is
    // not added) when the family and id or the element name is taken by
    // another class; Conflicts() lists such cases.
    static bool Register(XmlClassGetter cls);
    static const CXmlMessageClass* Find(int family, int id);
    static const CXmlMessageClass* FindByElement(const std::string& element);
    static std::vector<const CXmlMessageClass*> All();
    static std::vector<std::string> Conflicts();
};
