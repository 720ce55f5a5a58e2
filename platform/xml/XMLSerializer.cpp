/*
 * Turns a message tree into XML text by walking each class's field table, and turns a document
 * back into a message by handing it to XMLDecoder. A CWriter appends the whole tree recursively to
 * one string. Each message takes two passes over its fields: set texts and integers first, as
 * attributes, then the other kinds as child elements, because attributes must stand inside the
 * start tag. The first error ends the walk and is returned through every level, and the caller's
 * text receives the output only after complete success.
 */
#include "platform/xml/XMLSerializer.h"

#include "platform/log/EvDebug.h"
#include "platform/xml/XMLDecoder.h"
#include "platform/xml/XmlMessageAccess.h"
#include "platform/xml/XmlText.h"

namespace {

class CWriter {
public:
    // Keeps a reference to the caller's string, which must outlive the writer and holds a partial
    // element after a failed Write.
    CWriter(std::string& out, bool indent) : m_out(out), m_bIndent(indent) {}

    // Writes the message as an element of that name; a kXml code on failure.
    int Write(const CNMessageBase& m, const std::string& element, int depth)
    {
        const CXmlMessageClass* cls = m.GetClass();
        if (!cls) return kXmlErrNoClass;
        // An invalid table is refused because the code below uses pszName and pItemClass without a
        // null check.
        if (!cls->IsValid()) return kXmlErrNoClass;
        const auto& fields = cls->Fields();
        // values[i] is taken as the value of fields[i], so a message must hold one value per table
        // entry, in table order.
        const auto& values = CXmlMessageAccess::Values(m);

        Indent(depth);
        m_out += '<';
        m_out += element;
        bool hasChildren = false;
        for (size_t i = 0; i < fields.size(); ++i) {
            // Being set decides, not the value: an integer set to 0 is still written, as name="0".
            if (!values[i].bSet) continue;
            if (fields[i].eKind == EXmlFieldKind::Text) {
                if (!ZxXmlText::IsXmlText(values[i].strValue)) return Invalid(*cls, fields[i]);
                Attribute(fields[i].pszName);
                ZxXmlText::AppendEscaped(m_out, values[i].strValue);
                m_out += '"';
            } else if (fields[i].eKind == EXmlFieldKind::Int64) {
                Attribute(fields[i].pszName);
                m_out += std::to_string(values[i].llValue);
                m_out += '"';
            } else {
                // A set object field that holds no object counts too; the element then gets a
                // start and an end tag with nothing between them.
                hasChildren = true;
            }
        }
        if (!hasChildren) {
            m_out += "/>";
            NewLine();
            return kXmlOk;
        }
        m_out += '>';
        NewLine();
        for (size_t i = 0; i < fields.size(); ++i) {
            if (!values[i].bSet) continue;
            const SXmlFieldDef& f = fields[i];
            int rc = kXmlOk;
            switch (f.eKind) {
            case EXmlFieldKind::Object:
                if (!values[i].vecObjects.empty()) {
                    // The element is named after the field, so the document does not tell the
                    // object's class; one that differs from the table must be refused here.
                    rc = CheckClass(values[i].vecObjects.front(), f);
                    if (rc == kXmlOk) rc = Write(values[i].vecObjects.front(), f.pszName, depth + 1);
                }
                break;
            case EXmlFieldKind::ObjectList:
                // A set but empty list becomes a single <name/>, which keeps it distinct from an
                // unset one, and Close is then skipped.
                Open(f.pszName, depth + 1, values[i].vecObjects.empty());
                for (const CNMessageBase& item : values[i].vecObjects) {
                    rc = CheckClass(item, f);
                    if (rc == kXmlOk) rc = Write(item, item.GetClass()->Element(), depth + 2);
                    // Leaves the item loop only; the error is returned by the check after the
                    // switch.
                    if (rc != kXmlOk) break;
                }
                if (!values[i].vecObjects.empty()) Close(f.pszName, depth + 1);
                break;
            case EXmlFieldKind::TextList:
                Open(f.pszName, depth + 1, values[i].vecTexts.empty());
                for (const std::string& t : values[i].vecTexts) {
                    if (!ZxXmlText::IsXmlText(t)) return Invalid(*cls, f);
                    Indent(depth + 2);
                    m_out += "<item>";
                    ZxXmlText::AppendEscaped(m_out, t);
                    m_out += "</item>";
                    NewLine();
                }
                if (!values[i].vecTexts.empty()) Close(f.pszName, depth + 1);
                break;
            default:
                break;
            }
            if (rc != kXmlOk) return rc;
        }
        Close(element, depth);
        return kXmlOk;
    }

private:
    int CheckClass(const CNMessageBase& item, const SXmlFieldDef& f)
    {
        // Compares addresses, so a class must have a single descriptor object; an item without
        // class gives null and fails as well.
        return item.GetClass() == &f.pItemClass() ? kXmlOk : kXmlErrWrongItemClass;
    }
    int Invalid(const CXmlMessageClass& cls, const SXmlFieldDef& f)
    {
        static const EvDebug c_log;
        c_log.Error(__PRETTY_FUNCTION__, "Field [%s] of class [%s] holds a text that XML cannot carry", f.pszName,
                    cls.QualifiedName().c_str());
        return kXmlErrInvalidText;
    }
    void Attribute(const char* name)
    {
        m_out += ' ';
        m_out += name;
        m_out += "=\"";
    }
    void Open(const char* name, int depth, bool empty)
    {
        Indent(depth);
        m_out += '<';
        m_out += name;
        m_out += empty ? "/>" : ">";
        NewLine();
    }
    void Close(const std::string& name, int depth)
    {
        Indent(depth);
        m_out += "</";
        m_out += name;
        m_out += '>';
        NewLine();
    }
    void Indent(int depth)
    {
        if (m_bIndent) m_out.append(static_cast<size_t>(depth) * 2, ' ');
    }
    void NewLine()
    {
        if (m_bIndent) m_out += '\n';
    }

    std::string& m_out;
    bool m_bIndent;
};

}  // namespace

int XMLSerializer::serialize(const CNMessageBase& message, std::string& text, bool indent)
{
    text.clear();
    // Tested before Write is called, because its element argument already dereferences the class.
    if (!message.GetClass()) return kXmlErrNoClass;
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    if (indent) out += '\n';
    CWriter writer(out, indent);
    const int rc = writer.Write(message, message.GetClass()->Element(), 0);
    if (rc == kXmlOk) text.swap(out);
    return rc;
}

std::unique_ptr<CNMessageBase> XMLSerializer::unserialize(const std::string& text, bool strict, int* error)
{
    XMLDecoder decoder;
    std::unique_ptr<CNMessageBase> message;
    const int rc = decoder.decodeAny(text, message, strict);
    if (error) *error = rc;
    return rc == kXmlOk ? std::move(message) : nullptr;
}
