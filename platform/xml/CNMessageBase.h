// A message of the XML message layer: the values of the fields of one
// message class (CXmlMessageClass), addressed by field number (index) and
// storage slot (tag). Setters take index and tag; getint64 takes the tag
// alone; isSet the index. The check values (class key, field key) that
// generated code passes are compared with the class's when both sides carry
// one (0 = none). A call that names no field of the class, or a field of
// another kind, changes nothing, logs the fault and gives an EXmlError code
// or the empty value. A field that was never set reads as 0, the empty text
// or an empty list.
//
// Messages are values: copies are deep. Typed message classes derive from
// this class without adding members, so a typed message may be stored in a
// CNMessageList as a CNMessageBase.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/xml/XmlErrors.h"
#include "platform/xml/XmlMessageClass.h"

class CNMessageBase;
using CNMessageList = std::vector<CNMessageBase>;

class CNMessageBase {
public:
    explicit CNMessageBase(const CXmlMessageClass& cls);
    // The registered class of that family and id; a message without class
    // when there is none (every call on it fails).
    CNMessageBase(int family, int id);
    CNMessageBase(const CNMessageBase& other);
    CNMessageBase(CNMessageBase&& other) noexcept;
    CNMessageBase& operator=(const CNMessageBase& other);
    CNMessageBase& operator=(CNMessageBase&& other) noexcept;
    virtual ~CNMessageBase();

    const CXmlMessageClass* GetClass() const { return m_pClass; }
    int getFamily() const;
    int getId() const;

    int setstring(int index, int tag, const std::string& value, uint32_t classKey = 0, uint32_t fieldKey = 0);
    std::string getstring(int index, int tag, uint32_t classKey = 0, uint32_t fieldKey = 0) const;

    int setint64(int index, int tag, long long value, uint32_t classKey = 0, uint32_t fieldKey = 0);
    long long getint64(int tag, uint32_t classKey = 0, uint32_t fieldKey = 0) const;

    bool isSet(int index, uint32_t classKey = 0, uint32_t fieldKey = 0) const;

    // Replaces the list; every item must be of the field's item class.
    int setlistobject(int index, int tag, const CNMessageList& list, uint32_t classKey = 0,
                      uint32_t fieldKey = 0);
    // The list, empty when absent.
    const CNMessageList& getlistobject(int index, int tag, uint32_t classKey = 0, uint32_t fieldKey = 0) const;
    // The list for changing; an absent list is created (and set) when create
    // is true, else null. Items added must be of the field's item class.
    CNMessageList* getlistobject(int index, int tag, uint32_t classKey, uint32_t fieldKey, bool create);

    int setliststring(int index, int tag, const std::vector<std::string>& list, uint32_t classKey = 0,
                      uint32_t fieldKey = 0);
    const std::vector<std::string>& getliststring(int index, int tag, uint32_t classKey = 0,
                                                  uint32_t fieldKey = 0) const;
    std::vector<std::string>* getliststring(int index, int tag, uint32_t classKey, uint32_t fieldKey, bool create);

    int setobject(int index, int tag, const CNMessageBase& value, uint32_t classKey = 0, uint32_t fieldKey = 0);
    // The object of an object field; null when absent.
    const CNMessageBase* getobject(int index, int tag, uint32_t classKey = 0, uint32_t fieldKey = 0) const;
    // The object of an object field for changing: created (and set) when
    // absent and create is true, else null when absent. With checkClass set
    // the field's class must be the one of family and id, else null.
    CNMessageBase* getObjectAccessor(bool create, bool checkClass, int index, int tag, uint32_t classKey,
                                     uint32_t fieldKey, int family, int id);

    // Forgets the value of one field (it reads as never set).
    int clearfield(int index, uint32_t classKey = 0, uint32_t fieldKey = 0);

    // XML text of the message; indent adds line breaks and indentation.
    // 0 or an EXmlError code (the text is then empty).
    int serialize(std::string& text, bool indent) const;
    // Replaces the content with the document's; the root element must be this
    // message's class. 0 or an EXmlError code (the message is then unchanged).
    int unserialize(const std::string& text);

    // Same class and the same set fields with the same values.
    bool operator==(const CNMessageBase& other) const;
    bool operator!=(const CNMessageBase& other) const { return !(*this == other); }

private:
    friend class CXmlMessageAccess;
    struct SFieldValue;

    // Position of the field named by index and tag (tag < 0: by index alone;
    // index < 0: by tag alone) of the kind, after the key checks; -1 and
    // the code in err otherwise.
    int Resolve(int index, int tag, EXmlFieldKind kind, uint32_t classKey, uint32_t fieldKey, int& err,
                const char* op) const;

    const CXmlMessageClass* m_pClass;
    std::vector<SFieldValue> m_values;
};

// Declares a typed message class: a CNMessageBase of that class, with
// Class() defined beside its field table (see VirtualServerVMConfig.cpp).
#define ZX_XML_MESSAGE_CLASS(Name)                       \
    class Name : public CNMessageBase {                  \
    public:                                              \
        Name() : CNMessageBase(Class()) {}               \
        static const CXmlMessageClass& Class();          \
    }
