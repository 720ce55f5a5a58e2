/*
 * Builds the lookup maps of a message class from its field list and keeps the process-wide
 * catalogue of classes. The constructor checks the list while filling the maps and keeps the first
 * problem as text instead of throwing. The catalogue stores pointers in two maps behind one mutex,
 * and its lookups go through Ready, which has the library's classes registered before it hands out
 * the registry.
 */
#include "platform/xml/XmlMessageClass.h"

#include <mutex>

#include "platform/xml/XmlMessageClasses.h"
#include "platform/xml/XmlText.h"

CXmlMessageClass::CXmlMessageClass(int family, int id, const char* qualifiedName, const char* element,
                                   uint32_t key, std::initializer_list<SXmlFieldDef> fields)
    : m_nFamily(family),
      m_nId(id),
      m_strQualifiedName(qualifiedName ? qualifiedName : ""),
      m_strElement(element ? element : ""),
      m_nKey(key),
      m_fields(fields)
{
    if (!ZxXmlText::IsXmlName(m_strElement)) m_strProblem = "class without usable element name";
    // Stops at the first problem, so the maps of an invalid class lack that field or later ones,
    // and a lookup giving -1 means little unless IsValid() holds.
    for (size_t i = 0; i < m_fields.size() && m_strProblem.empty(); ++i) {
        const SXmlFieldDef& f = m_fields[i];
        const std::string name = f.pszName ? f.pszName : "";
        const bool needsClass = f.eKind == EXmlFieldKind::Object || f.eKind == EXmlFieldKind::ObjectList;
        // "item" is reserved for the entries of text lists. The emplace calls below leave an
        // existing key alone and report false, so a second field with index 3 gives "duplicate
        // field index 3".
        if (!ZxXmlText::IsXmlName(name) || name == "item")
            m_strProblem = "field " + std::to_string(f.nIndex) + " has no usable name";
        else if (needsClass != (f.pItemClass != nullptr))
            m_strProblem = "field " + name + " has a wrong item class";
        else if (!m_byIndex.emplace(f.nIndex, static_cast<int>(i)).second)
            m_strProblem = "duplicate field index " + std::to_string(f.nIndex);
        else if (!m_byTag.emplace(f.nTag, static_cast<int>(i)).second)
            m_strProblem = "duplicate field tag " + std::to_string(f.nTag);
        else if (!m_byName.emplace(name, static_cast<int>(i)).second)
            m_strProblem = "duplicate field name " + name;
    }
}

int CXmlMessageClass::FindByIndex(int index) const
{
    auto it = m_byIndex.find(index);
    return it == m_byIndex.end() ? -1 : it->second;
}

int CXmlMessageClass::FindByTag(int tag) const
{
    auto it = m_byTag.find(tag);
    return it == m_byTag.end() ? -1 : it->second;
}

int CXmlMessageClass::FindByName(const std::string& name) const
{
    auto it = m_byName.find(name);
    return it == m_byName.end() ? -1 : it->second;
}

namespace {
// The lock guards all three containers. The class pointers are not owned, so a registered class
// must live as long as the catalogue is used.
struct SRegistry {
    std::mutex lock;
    std::map<std::pair<int, int>, const CXmlMessageClass*> byId;
    std::map<std::string, const CXmlMessageClass*> byElement;
    std::vector<std::string> conflicts;
};

SRegistry& Registry()
{
    static SRegistry c_registry;
    return c_registry;
}

bool Add(SRegistry& r, XmlClassGetter cls)
{
    // The getter runs before the lock is taken, so a class built on this first call is not built
    // under the mutex.
    const CXmlMessageClass& c = cls();
    std::lock_guard<std::mutex> guard(r.lock);
    auto id = r.byId.find({c.Family(), c.Id()});
    auto el = r.byElement.find(c.Element());
    // Registering the same class again succeeds. Another class is refused whole if either key is
    // taken: with {26, 3} in use, a second {26, 3} fails even under a new element name.
    if ((id != r.byId.end() && id->second != &c) || (el != r.byElement.end() && el->second != &c)) {
        r.conflicts.push_back(c.QualifiedName());
        return false;
    }
    r.byId[{c.Family(), c.Id()}] = &c;
    r.byElement[c.Element()] = &c;
    return true;
}

// The registry with the library's classes in it.
SRegistry& Ready()
{
    CXmlMessageRegistry::RegisterLibraryClasses();
    return Registry();
}
}  // namespace

void CXmlMessageRegistry::RegisterLibraryClasses()
{
    static std::once_flag c_once;
    std::call_once(c_once, [] {
        // Uses Registry() because Ready() would enter this call_once from within itself. A refused
        // class does not stop the loop; it shows up in Conflicts().
        for (XmlClassGetter cls : ZxXml::LibraryMessageClasses()) Add(Registry(), cls);
    });
}

bool CXmlMessageRegistry::Register(XmlClassGetter cls)
{
    // Library classes are in place first, so in a clash the caller's class is the one refused.
    return Add(Ready(), cls);
}

const CXmlMessageClass* CXmlMessageRegistry::Find(int family, int id)
{
    SRegistry& r = Ready();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.byId.find({family, id});
    return it == r.byId.end() ? nullptr : it->second;
}

const CXmlMessageClass* CXmlMessageRegistry::FindByElement(const std::string& element)
{
    SRegistry& r = Ready();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.byElement.find(element);
    return it == r.byElement.end() ? nullptr : it->second;
}

std::vector<const CXmlMessageClass*> CXmlMessageRegistry::All()
{
    SRegistry& r = Ready();
    std::lock_guard<std::mutex> guard(r.lock);
    std::vector<const CXmlMessageClass*> all;
    // The map's order makes the result sorted by family, then id.
    for (const auto& e : r.byId) all.push_back(e.second);
    return all;
}

std::vector<std::string> CXmlMessageRegistry::Conflicts()
{
    SRegistry& r = Ready();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.conflicts;
}
