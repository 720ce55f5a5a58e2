/*
 * Keeps the values of one message in a vector that runs parallel to the field table of its class,
 * so a position in the table is also the position of the value. The typed getters and setters go
 * through Resolve first, which turns index and tag into that position and checks kind and check
 * values, and touch the value only when it succeeds. A flag beside each value tells a field that
 * was set to 0 or empty text from one never set. Conversion to and from XML is handed to the
 * serializer and the decoder.
 */
#include "platform/xml/CNMessageBase.h"

#include "platform/log/EvDebug.h"
#include "platform/xml/XMLDecoder.h"
#include "platform/xml/XMLSerializer.h"
#include "platform/xml/XmlMessageAccess.h"

namespace {
// Built on first use, so a message created while other static objects are still being initialised
// can already log.
const EvDebug& Log()
{
    static const EvDebug c_log;
    return c_log;
}

const char* KindName(EXmlFieldKind kind)
{
    switch (kind) {
    case EXmlFieldKind::Text: return "text";
    case EXmlFieldKind::Int64: return "int64";
    case EXmlFieldKind::Object: return "object";
    case EXmlFieldKind::ObjectList: return "object list";
    case EXmlFieldKind::TextList: return "text list";
    }
    // Reached only by a value outside the enumerators; without a default label the compiler can
    // warn when a new kind is not handled above.
    return "?";
}
}  // namespace

// Only the address of the class is kept, so the class object must outlive the message; the static
// objects behind the Class() functions do.
CNMessageBase::CNMessageBase(const CXmlMessageClass& cls) : m_pClass(&cls), m_values(cls.Fields().size()) {}

// When the lookup finds nothing, the value vector stays empty, and the null class pointer is what
// keeps later calls from indexing into it.
CNMessageBase::CNMessageBase(int family, int id) : m_pClass(CXmlMessageRegistry::Find(family, id))
{
    if (m_pClass)
        m_values.resize(m_pClass->Fields().size());
    else
        Log().Error(__PRETTY_FUNCTION__, "No message class [%d, %d]", family, id);
}

// The header only forward-declares SFieldValue, so the members that copy, move or destroy the
// vector are defined here, where the type is complete. A moved-from message keeps its class
// pointer but loses its values: assign to it or destroy it, nothing else.
CNMessageBase::CNMessageBase(const CNMessageBase& other) = default;
CNMessageBase::CNMessageBase(CNMessageBase&& other) noexcept = default;
CNMessageBase& CNMessageBase::operator=(const CNMessageBase& other) = default;
CNMessageBase& CNMessageBase::operator=(CNMessageBase&& other) noexcept = default;
CNMessageBase::~CNMessageBase() = default;

int CNMessageBase::getFamily() const { return m_pClass ? m_pClass->Family() : 0; }
// An id of 0 does not prove a missing class, since Common::UserPassword is registered as 20, 0;
// GetClass() tells the two apart.
int CNMessageBase::getId() const { return m_pClass ? m_pClass->Id() : 0; }

// Classes are compared by address, which relies on there being one object per class.
bool CNMessageBase::operator==(const CNMessageBase& other) const
{
    return m_pClass == other.m_pClass && m_values == other.m_values;
}

int CNMessageBase::Resolve(int index, int tag, EXmlFieldKind kind, uint32_t classKey, uint32_t fieldKey,
                           int& err, const char* op) const
{
    err = kXmlOk;
    if (!m_pClass) {
        err = kXmlErrNoClass;
        Log().Error(__PRETTY_FUNCTION__, "%s on a message without class", op);
        return -1;
    }
    // With both numbers given they must lead to the same position. In VMInventoryInfo, index 2
    // with tag 5 names "type", but index 2 with tag 6 finds "type" and "id", so the call fails.
    // Two negative numbers end as an unknown field.
    const int byIndex = index >= 0 ? m_pClass->FindByIndex(index) : -1;
    const int byTag = tag >= 0 ? m_pClass->FindByTag(tag) : -1;
    int pos = -1;
    if (index >= 0 && tag >= 0)
        pos = (byIndex == byTag) ? byIndex : -1;
    else
        pos = index >= 0 ? byIndex : byTag;
    if (pos < 0) {
        err = kXmlErrUnknownField;
        Log().Error(__PRETTY_FUNCTION__, "%s: class [%s] has no field [%d/%d]", op,
                    m_pClass->QualifiedName().c_str(), index, tag);
        return -1;
    }
    const SXmlFieldDef& f = m_pClass->Fields()[pos];
    // The kind decides which member of the value the caller will use, so a mismatch must stop
    // here, before a number is written to a text field.
    if (f.eKind != kind) {
        err = kXmlErrWrongKind;
        Log().Error(__PRETTY_FUNCTION__, "%s: field [%s] of class [%s] is a %s field", op, f.pszName,
                    m_pClass->QualifiedName().c_str(), KindName(f.eKind));
        return -1;
    }
    // A key of 0 on either side skips that comparison. For "name" of VMInventoryInfo, field key
    // 3373707 or 0 passes, while 975914, the key of "children", is refused.
    if ((classKey && m_pClass->Key() && classKey != m_pClass->Key()) || (fieldKey && f.nKey && fieldKey != f.nKey)) {
        err = kXmlErrKeyMismatch;
        Log().Error(__PRETTY_FUNCTION__, "%s: check values [%u/%u] do not match field [%s] of class [%s]", op,
                    classKey, fieldKey, f.pszName, m_pClass->QualifiedName().c_str());
        return -1;
    }
    return pos;
}

int CNMessageBase::setstring(int index, int tag, const std::string& value, uint32_t classKey, uint32_t fieldKey)
{
    int err;
    const int pos = Resolve(index, tag, EXmlFieldKind::Text, classKey, fieldKey, err, "setstring");
    if (pos < 0) return err;
    m_values[pos].strValue = value;
    // Empty text also counts as set; isSet is the way to tell it from an absent field.
    m_values[pos].bSet = true;
    return kXmlOk;
}

std::string CNMessageBase::getstring(int index, int tag, uint32_t classKey, uint32_t fieldKey) const
{
    int err;
    const int pos = Resolve(index, tag, EXmlFieldKind::Text, classKey, fieldKey, err, "getstring");
    // The set flag is not consulted: an unset field simply yields its default value.
    return pos < 0 ? std::string() : m_values[pos].strValue;
}

int CNMessageBase::setint64(int index, int tag, long long value, uint32_t classKey, uint32_t fieldKey)
{
    int err;
    const int pos = Resolve(index, tag, EXmlFieldKind::Int64, classKey, fieldKey, err, "setint64");
    if (pos < 0) return err;
    m_values[pos].llValue = value;
    m_values[pos].bSet = true;
    return kXmlOk;
}

long long CNMessageBase::getint64(int tag, uint32_t classKey, uint32_t fieldKey) const
{
    int err;
    const int pos = Resolve(-1, tag, EXmlFieldKind::Int64, classKey, fieldKey, err, "getint64");
    return pos < 0 ? 0 : m_values[pos].llValue;
}

// The kind is looked up first and handed back to Resolve, so its kind check cannot fail and only
// the key checks matter. An unknown index therefore returns false without a log entry, while a key
// mismatch is logged.
bool CNMessageBase::isSet(int index, uint32_t classKey, uint32_t fieldKey) const
{
    if (!m_pClass) return false;
    const int pos = m_pClass->FindByIndex(index);
    if (pos < 0) return false;
    int err;
    if (Resolve(index, -1, m_pClass->Fields()[pos].eKind, classKey, fieldKey, err, "isSet") < 0) return false;
    return m_values[pos].bSet;
}

int CNMessageBase::clearfield(int index, uint32_t classKey, uint32_t fieldKey)
{
    if (!m_pClass) return kXmlErrNoClass;
    const int pos = m_pClass->FindByIndex(index);
    if (pos < 0) return kXmlErrUnknownField;
    int err;
    if (Resolve(index, -1, m_pClass->Fields()[pos].eKind, classKey, fieldKey, err, "clearfield") < 0) return err;
    // A fresh value replaces the text, number, lists and set flag together, so nothing of the old
    // content can reappear later.
    m_values[pos] = SFieldValue();
    return kXmlOk;
}

int CNMessageBase::setlistobject(int index, int tag, const CNMessageList& list, uint32_t classKey,
                                 uint32_t fieldKey)
{
    int err;
    const int pos = Resolve(index, tag, EXmlFieldKind::ObjectList, classKey, fieldKey, err, "setlistobject");
    if (pos < 0) return err;
    const CXmlMessageClass& itemClass = m_pClass->Fields()[pos].pItemClass();
    // Every item is checked before anything is stored, so one wrong item leaves the old list in
    // place. An item without class is refused too, as its null pointer never equals the item
    // class. An empty list passes and counts as set.
    for (const CNMessageBase& item : list) {
        if (item.m_pClass != &itemClass) {
            Log().Error(__PRETTY_FUNCTION__, "Item of class [%s] for a list of [%s]",
                        item.m_pClass ? item.m_pClass->QualifiedName().c_str() : "",
                        itemClass.QualifiedName().c_str());
            return kXmlErrWrongItemClass;
        }
    }
    m_values[pos].vecObjects = list;
    m_values[pos].bSet = true;
    return kXmlOk;
}

const CNMessageList& CNMessageBase::getlistobject(int index, int tag, uint32_t classKey, uint32_t fieldKey) const
{
    // Static because the function returns a reference, which must stay valid after a failed call.
    static const CNMessageList c_empty;
    int err;
    const int pos = Resolve(index, tag, EXmlFieldKind::ObjectList, classKey, fieldKey, err, "getlistobject");
    return pos < 0 ? c_empty : m_values[pos].vecObjects;
}

CNMessageList* CNMessageBase::getlistobject(int index, int tag, uint32_t classKey, uint32_t fieldKey, bool create)
{
    int err;
    const int pos = Resolve(index, tag, EXmlFieldKind::ObjectList, classKey, fieldKey, err, "getlistobject");
    if (pos < 0) return nullptr;
    if (!m_values[pos].bSet) {
        if (!create) return nullptr;
        // The flag is set before the caller adds anything, so a list that is created and left
        // empty still counts as present. The returned pointer leads into this message and must not
        // be used after the message is destroyed or assigned to.
        m_values[pos].bSet = true;
    }
    return &m_values[pos].vecObjects;
}

int CNMessageBase::setliststring(int index, int tag, const std::vector<std::string>& list, uint32_t classKey,
                                 uint32_t fieldKey)
{
    int err;
    const int pos = Resolve(index, tag, EXmlFieldKind::TextList, classKey, fieldKey, err, "setliststring");
    if (pos < 0) return err;
    m_values[pos].vecTexts = list;
    m_values[pos].bSet = true;
    return kXmlOk;
}

const std::vector<std::string>& CNMessageBase::getliststring(int index, int tag, uint32_t classKey,
                                                             uint32_t fieldKey) const
{
    static const std::vector<std::string> c_empty;
    int err;
    const int pos = Resolve(index, tag, EXmlFieldKind::TextList, classKey, fieldKey, err, "getliststring");
    return pos < 0 ? c_empty : m_values[pos].vecTexts;
}

std::vector<std::string>* CNMessageBase::getliststring(int index, int tag, uint32_t classKey, uint32_t fieldKey,
                                                       bool create)
{
    int err;
    const int pos = Resolve(index, tag, EXmlFieldKind::TextList, classKey, fieldKey, err, "getliststring");
    if (pos < 0) return nullptr;
    if (!m_values[pos].bSet) {
        if (!create) return nullptr;
        m_values[pos].bSet = true;
    }
    return &m_values[pos].vecTexts;
}

int CNMessageBase::setobject(int index, int tag, const CNMessageBase& value, uint32_t classKey, uint32_t fieldKey)
{
    int err;
    const int pos = Resolve(index, tag, EXmlFieldKind::Object, classKey, fieldKey, err, "setobject");
    if (pos < 0) return err;
    if (value.m_pClass != &m_pClass->Fields()[pos].pItemClass()) {
        Log().Error(__PRETTY_FUNCTION__, "Object of class [%s] for field [%s]",
                    value.m_pClass ? value.m_pClass->QualifiedName().c_str() : "",
                    m_pClass->Fields()[pos].pszName);
        return kXmlErrWrongItemClass;
    }
    // A single object is held as a list of exactly one element, in the same storage that object
    // lists use.
    m_values[pos].vecObjects.assign(1, value);
    m_values[pos].bSet = true;
    return kXmlOk;
}

const CNMessageBase* CNMessageBase::getobject(int index, int tag, uint32_t classKey, uint32_t fieldKey) const
{
    int err;
    const int pos = Resolve(index, tag, EXmlFieldKind::Object, classKey, fieldKey, err, "getobject");
    if (pos < 0 || !m_values[pos].bSet || m_values[pos].vecObjects.empty()) return nullptr;
    return &m_values[pos].vecObjects.front();
}

CNMessageBase* CNMessageBase::getObjectAccessor(bool create, bool checkClass, int index, int tag,
                                                uint32_t classKey, uint32_t fieldKey, int family, int id)
{
    int err;
    const int pos = Resolve(index, tag, EXmlFieldKind::Object, classKey, fieldKey, err, "getObjectAccessor");
    if (pos < 0) return nullptr;
    const CXmlMessageClass& itemClass = m_pClass->Fields()[pos].pItemClass();
    // This check comes before the creation below, so a wrong family or id leaves an absent object
    // absent.
    if (checkClass && (itemClass.Family() != family || itemClass.Id() != id)) {
        Log().Error(__PRETTY_FUNCTION__, "Field [%s] holds class [%d, %d], not [%d, %d]",
                    m_pClass->Fields()[pos].pszName, itemClass.Family(), itemClass.Id(), family, id);
        return nullptr;
    }
    SFieldValue& v = m_values[pos];
    if (!v.bSet || v.vecObjects.empty()) {
        if (!create) return nullptr;
        // The new object gets the item class from the field table and starts with none of its
        // fields set.
        v.vecObjects.assign(1, CNMessageBase(itemClass));
        v.bSet = true;
    }
    return &v.vecObjects.front();
}

int CNMessageBase::serialize(std::string& text, bool indent) const
{
    return XMLSerializer::serialize(*this, text, indent);
}

int CNMessageBase::unserialize(const std::string& text)
{
    XMLDecoder decoder;
    return decoder.decode(text, *this);
}
