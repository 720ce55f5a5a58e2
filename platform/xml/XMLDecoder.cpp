/*
 * Turns XML text into message objects or into a plain element tree, using the Xerces SAX2 parser.
 * Each decode call takes one copy of the limits, builds a handler and passes both to ReadDocument,
 * which checks the size, starts the library and lets RunReader drive the handler. Handlers keep a
 * stack of open elements and end a parse by recording a code and throwing; RunReader turns the
 * exception back into that code. The caller's object is replaced only after the whole document was
 * read, so a failure leaves it as it was. The process-wide default limits are the shared state and
 * are guarded by a mutex.
 */
#include "platform/xml/XMLDecoder.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <mutex>
#include <vector>

#include "platform/log/EvDebug.h"
#include "platform/xml/XmlMessageAccess.h"
#include "platform/xml/XmlText.h"

namespace X = XERCES_CPP_NAMESPACE;

namespace {

// Guards g_limits, which GetLimits reads and ScopedLimits replaces, possibly from different
// threads.
std::mutex g_limitsLock;
SXmlLimits g_limits;

// The parser library is started once per process and never stopped: other
// threads may be parsing at any time until the process ends.
bool StartParserLibrary()
{
    static std::once_flag c_once;
    static bool c_bStarted = false;
    // The lambda lets no exception out, so call_once counts a failed start as done. A failure is
    // therefore final: later calls return false without trying again.
    std::call_once(c_once, [] {
        try {
            X::XMLPlatformUtils::Initialize();
            c_bStarted = true;
        } catch (...) {
            c_bStarted = false;
        }
    });
    return c_bStarted;
}

// The length counts XMLCh units, not characters or bytes. The converted bytes belong to t, so they
// are copied into the result before t goes away.
std::string ToUtf8(const XMLCh* text, XMLSize_t length)
{
    if (!text || length == 0) return std::string();
    X::TranscodeToStr t(text, length, "UTF-8");
    return std::string(reinterpret_cast<const char*>(t.str()), t.length());
}

std::string ToUtf8(const XMLCh* text)
{
    return text ? ToUtf8(text, X::XMLString::stringLen(text)) : std::string();
}

// Raised by the handler to stop the parse; the code is kept in the handler.
class CStop : public X::SAXException {
public:
    // Being a SAXException, it ends up in the first catch of RunReader, which returns the
    // handler's code; the text "stopped" is not reported.
    CStop() : X::SAXException("stopped") {}
};

// What every reading refuses: document types, entities, parser errors and
// documents beyond the nesting or element-count limits.
class CGuardHandler : public X::DefaultHandler {
public:
    explicit CGuardHandler(const SXmlLimits& limits)
        : m_nMaxDepth(limits.nMaxDepth), m_nMaxElements(limits.nMaxElements)
    {
    }

    // The code and the text of the first refusal. Stop and Fail write them only while the code is
    // still kXmlOk, so a later error cannot hide the original cause.
    int m_nCode = kXmlOk;
    std::string m_strError;

    // No document type declaration is read: refusing it before its internal
    // subset is scanned keeps every entity definition out.
    void startDTD(const XMLCh* const, const XMLCh* const, const XMLCh* const) override
    {
        Stop(kXmlErrDoctypeRefused, "document type declaration");
    }

    // Stop throws, so the return is never reached and the parser gets no source to open.
    X::InputSource* resolveEntity(const XMLCh* const, const XMLCh* const systemId) override
    {
        Stop(kXmlErrEntityRefused, "external entity [" + ToUtf8(systemId) + "]");
        return nullptr;
    }

    void startEntity(const XMLCh* const name) override
    {
        Stop(kXmlErrEntityRefused, "entity [" + ToUtf8(name) + "]");
    }

    // Warnings do not end the reading, but errors the parser could recover from are treated like
    // fatal ones.
    void warning(const X::SAXParseException&) override {}
    void error(const X::SAXParseException& e) override { Fail(e); }
    void fatalError(const X::SAXParseException& e) override { Fail(e); }

protected:
    // Counts one more element opened at the depth given.
    void CountElement(size_t depth)
    {
        // The depth is the number of elements already open, so the root has depth 0. With
        // nMaxDepth 3, the root, a child and a grandchild pass, and an element below them arrives
        // with depth 3 and stops.
        if (static_cast<int>(depth) >= m_nMaxDepth) Stop(kXmlErrTooDeep, "nesting too deep");
        // The root and elements that are later skipped count as well. A document with exactly
        // m_nMaxElements elements passes; the next one stops.
        if (++m_nElements > m_nMaxElements)
            Stop(kXmlErrTooManyElements, "more than " + std::to_string(m_nMaxElements) + " elements");
    }

    void Fail(const X::SAXParseException& e)
    {
        if (m_nCode == kXmlOk) {
            m_nCode = kXmlErrMalformed;
            m_strError = "line " + std::to_string(e.getLineNumber()) + " column " +
                         std::to_string(e.getColumnNumber()) + ": " + ToUtf8(e.getMessage());
        }
        throw CStop();
    }

    // Callers depend on this not returning: startElement, for example, uses cls right after the
    // check that stops on null.
    [[noreturn]] void Stop(int code, const std::string& text)
    {
        if (m_nCode == kXmlOk) {
            m_nCode = code;
            m_strError = text;
        }
        throw CStop();
    }

private:
    int m_nMaxDepth;
    size_t m_nMaxElements;
    size_t m_nElements = 0;
};

// Builds a message tree directly from the parser events. Each open element has a frame that says
// what may come inside it, and the frames point into the messages already placed under m_root.
class CHandler : public CGuardHandler {
public:
    using Value = CXmlMessageAccess::Value;

    CHandler(const CXmlMessageClass* expected, bool strict, const SXmlLimits& limits)
        : CGuardHandler(limits), m_pExpected(expected), m_bStrict(strict)
    {
    }

    std::unique_ptr<CNMessageBase> m_root;

    // Names come from qname because namespace processing is switched off, so a prefix would be
    // part of the name.
    void startElement(const XMLCh* const, const XMLCh* const, const XMLCh* const qname,
                      const X::Attributes& attrs) override
    {
        CountElement(m_stack.size());
        const std::string name = ToUtf8(qname);
        if (m_stack.empty()) {
            // With an expected class the root must carry its element name; without one the root
            // name selects the class from the registry.
            const CXmlMessageClass* cls = m_pExpected ? m_pExpected : CXmlMessageRegistry::FindByElement(name);
            if (!cls) Stop(kXmlErrUnknownClass, "root element [" + name + "] names no message class");
            if (cls->Element() != name) Stop(kXmlErrWrongRoot, "root element [" + name + "] is not [" + cls->Element() + "]");
            if (!cls->IsValid()) Stop(kXmlErrNoClass, "class [" + cls->QualifiedName() + "] is not usable");
            m_root.reset(new CNMessageBase(*cls));
            ApplyAttributes(*m_root, attrs);
            m_stack.push_back(SFrame{EFrame::Message, m_root.get(), nullptr, nullptr, {}});
            return;
        }
        // This reference points into m_stack, and Push may move the frames, so whatever is needed
        // from top is read before or while calling Push, never after.
        SFrame& top = m_stack.back();
        switch (top.eKind) {
        case EFrame::Message: {
            const CXmlMessageClass& cls = *top.pMessage->GetClass();
            const int pos = cls.FindByName(name);
            const SXmlFieldDef* f = pos >= 0 ? &cls.Fields()[pos] : nullptr;
            // Text and number fields are accepted only as attributes, so an element with such a
            // name is handled as unknown. Without strict, its whole subtree is passed over.
            if (!f || f->eKind == EXmlFieldKind::Text || f->eKind == EXmlFieldKind::Int64) {
                if (m_bStrict) Stop(kXmlErrUnexpectedElement, "unknown element [" + name + "]");
                Push(EFrame::Skip, nullptr, nullptr, nullptr);
                return;
            }
            Value& v = CXmlMessageAccess::Values(*top.pMessage)[pos];
            // A repeated field element is refused in both modes. The flag is set before any
            // content is read, so an empty list counts as given and differs from a missing one.
            if (v.bSet) Stop(kXmlErrDuplicateField, "element [" + name + "] given twice");
            v.bSet = true;
            if (f->eKind == EXmlFieldKind::Object) {
                // The object is put in its final place before its address goes on the stack; a
                // pointer to a temporary would dangle.
                v.vecObjects.assign(1, CNMessageBase(f->pItemClass()));
                ApplyAttributes(v.vecObjects.front(), attrs);
                Push(EFrame::Message, &v.vecObjects.front(), nullptr, nullptr);
            } else if (f->eKind == EXmlFieldKind::ObjectList) {
                Push(EFrame::ObjectList, nullptr, &v, &f->pItemClass());
            } else {
                Push(EFrame::TextList, nullptr, &v, nullptr);
            }
            return;
        }
        case EFrame::ObjectList: {
            // Inside a list the item name is checked in lenient mode too; only unknown fields of a
            // message can be skipped.
            if (name != top.pItemClass->Element())
                Stop(kXmlErrUnexpectedElement, "element [" + name + "] in a list of [" + top.pItemClass->Element() + "]");
            Value* v = top.pValue;
            // Growing the vector may move earlier items, which is harmless because their frames
            // were popped when their elements closed.
            v->vecObjects.emplace_back(*top.pItemClass);
            ApplyAttributes(v->vecObjects.back(), attrs);
            Push(EFrame::Message, &v->vecObjects.back(), nullptr, nullptr);
            return;
        }
        case EFrame::TextList:
            if (name != "item") Stop(kXmlErrUnexpectedElement, "element [" + name + "] in a text list");
            Push(EFrame::TextItem, nullptr, top.pValue, nullptr);
            return;
        case EFrame::TextItem:
            Stop(kXmlErrUnexpectedElement, "element [" + name + "] inside a text item");
            return;
        case EFrame::Skip:
            // Each nested element gets its own frame, so that every end tag removes exactly one
            // and the skip ends with the element that began it.
            Push(EFrame::Skip, nullptr, nullptr, nullptr);
            return;
        }
    }

    void endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) override
    {
        if (m_stack.empty()) return;
        SFrame& top = m_stack.back();
        // The text is stored when the element closes, so an empty item still adds an empty string
        // and the list keeps its count and order.
        if (top.eKind == EFrame::TextItem)
            top.pValue->vecTexts.push_back(ToUtf8(top.text.data(), top.text.size()));
        m_stack.pop_back();
    }

    void characters(const XMLCh* const chars, const XMLSize_t length) override
    {
        if (m_stack.empty()) return;
        SFrame& top = m_stack.back();
        if (top.eKind == EFrame::TextItem) {
            // The parser may deliver one text in several pieces. They are gathered as XMLCh and
            // converted together at the end, which keeps a surrogate pair split between two pieces
            // whole.
            top.text.insert(top.text.end(), chars, chars + length);
            return;
        }
        if (top.eKind == EFrame::Skip) return;
        // Outside text items only space, tab, line feed and carriage return may appear, which
        // allows indentation. Other text stops the reading even without strict, so misplaced
        // content is not lost silently.
        for (XMLSize_t i = 0; i < length; ++i) {
            const XMLCh c = chars[i];
            if (c != 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) Stop(kXmlErrUnexpectedText, "text outside a field");
        }
    }

private:
    enum class EFrame { Message, ObjectList, TextList, TextItem, Skip };
    // Which pointers are set depends on the kind: pMessage for Message, pValue for lists and text
    // items, pItemClass for ObjectList only; Skip has none. The frame owns nothing but its text.
    struct SFrame {
        EFrame eKind;
        CNMessageBase* pMessage;
        Value* pValue;
        const CXmlMessageClass* pItemClass;
        std::vector<XMLCh> text;
    };

    void Push(EFrame kind, CNMessageBase* m, Value* v, const CXmlMessageClass* cls)
    {
        m_stack.push_back(SFrame{kind, m, v, cls, {}});
    }

    // Fills the text and number fields of a message from its element. The position from FindByName
    // serves both the field table and the values, which run in parallel; an index from the table
    // must not be used here.
    void ApplyAttributes(CNMessageBase& m, const X::Attributes& attrs)
    {
        const CXmlMessageClass& cls = *m.GetClass();
        auto& values = CXmlMessageAccess::Values(m);
        for (XMLSize_t i = 0; i < attrs.getLength(); ++i) {
            const std::string name = ToUtf8(attrs.getQName(i));
            const int pos = cls.FindByName(name);
            const SXmlFieldDef* f = pos >= 0 ? &cls.Fields()[pos] : nullptr;
            // An attribute named after an object or list field is unknown as well. Lenient reading
            // ignores it and goes on with the next one.
            if (!f || (f->eKind != EXmlFieldKind::Text && f->eKind != EXmlFieldKind::Int64)) {
                if (m_bStrict) Stop(kXmlErrUnexpectedElement, "unknown attribute [" + name + "]");
                continue;
            }
            const std::string value = ToUtf8(attrs.getValue(i));
            Value& v = values[pos];
            if (f->eKind == EXmlFieldKind::Text) {
                v.strValue = value;
            } else if (!ZxXmlText::ParseInt64(value, v.llValue)) {
                Stop(kXmlErrBadNumber, "attribute [" + name + "] is not a number");
            }
            v.bSet = true;
        }
    }

    const CXmlMessageClass* m_pExpected;
    bool m_bStrict;
    std::vector<SFrame> m_stack;
};

// Builds the plain element tree of a document of any vocabulary.
class CTreeHandler : public CGuardHandler {
public:
    explicit CTreeHandler(const SXmlLimits& limits) : CGuardHandler(limits) {}

    SXmlElement m_root;
    bool m_bHasRoot = false;

    void startElement(const XMLCh* const, const XMLCh* const, const XMLCh* const qname,
                      const X::Attributes& attrs) override
    {
        CountElement(m_stack.size());
        SXmlElement* element = &m_root;
        if (!m_stack.empty()) {
            // The child is created inside its parent first and then filled through the pointer, so
            // no finished subtree has to be copied.
            m_stack.back()->children.emplace_back();
            element = &m_stack.back()->children.back();
        }
        m_bHasRoot = true;
        element->strName = ToUtf8(qname);
        for (XMLSize_t i = 0; i < attrs.getLength(); ++i)
            element->attributes.emplace_back(ToUtf8(attrs.getQName(i)), ToUtf8(attrs.getValue(i)));
        m_stack.push_back(element);
    }

    void endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) override
    {
        if (!m_stack.empty()) m_stack.pop_back();
    }

    void characters(const XMLCh* const chars, const XMLSize_t length) override
    {
        // Text pieces are joined without regard to child elements: a text "a", a child and a text
        // "b" leave "ab" on the parent. Whitespace used for indentation is kept too.
        if (!m_stack.empty()) m_stack.back()->strText += ToUtf8(chars, length);
    }

private:
    // Elements being read; a child is added only to the innermost, so the
    // pointers stay valid while they are on the stack.
    std::vector<SXmlElement*> m_stack;
};

// Runs the reader over the text with every outside fetch turned off.
// kXmlOk or the code of what stopped the reading.
int RunReader(const std::string& text, CGuardHandler& handler)
{
    try {
        std::unique_ptr<X::SAX2XMLReader> reader(X::XMLReaderFactory::createXMLReader());
        // With namespaces off, prefixes are not resolved, and both handlers compare or store the
        // full written name.
        reader->setFeature(X::XMLUni::fgSAX2CoreNameSpaces, false);
        reader->setFeature(X::XMLUni::fgSAX2CoreValidation, false);
        reader->setFeature(X::XMLUni::fgXercesSchema, false);
        reader->setFeature(X::XMLUni::fgXercesLoadSchema, false);
        reader->setFeature(X::XMLUni::fgXercesLoadExternalDTD, false);
        reader->setFeature(X::XMLUni::fgXercesDisableDefaultEntityResolution, true);
        reader->setContentHandler(&handler);
        reader->setErrorHandler(&handler);
        reader->setEntityResolver(&handler);
        reader->setLexicalHandler(&handler);
        reader->setDTDHandler(&handler);
        // The source reads the caller's buffer without copying or adopting it, so text must stay
        // unchanged until parse returns. "message" is only the name of the input.
        X::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "message",
                                    false);
        reader->parse(source);
        return handler.m_nCode;
    } catch (const X::SAXException&) {
        // A refusal by the handler has its code already set; a SAXException without one came from
        // the parser itself and counts as malformed.
        return handler.m_nCode != kXmlOk ? handler.m_nCode : kXmlErrMalformed;
    } catch (const X::OutOfMemoryException&) {
        return kXmlErrParser;
    } catch (const X::XMLException& e) {
        // The parser's message is used only if the handler has not recorded a reason.
        if (handler.m_strError.empty()) handler.m_strError = ToUtf8(e.getMessage());
        return handler.m_nCode != kXmlOk ? handler.m_nCode : kXmlErrMalformed;
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the document, so it is reported as a parser
        // failure, not as malformed text.
        return kXmlErrParser;
    } catch (...) {
        return handler.m_nCode != kXmlOk ? handler.m_nCode : kXmlErrParser;
    }
}

// Logs the refusal and returns the code unchanged, so callers can log and return in one
// expression.
int Refused(int code, const std::string& error)
{
    static const EvDebug c_log;
    c_log.DebugLvl(2, __PRETTY_FUNCTION__, "XML document refused: %s [%s]", XmlErrorText(code), error.c_str());
    return code;
}

// The cheap checks come first: an empty or oversized text is turned away before the library is
// started. A text of exactly nMaxBytes is still read.
int ReadDocument(const std::string& text, const SXmlLimits& limits, CGuardHandler& handler, std::string& error)
{
    error.clear();
    if (text.empty()) return kXmlErrEmptyDocument;
    if (text.size() > limits.nMaxBytes) {
        error = "document of " + std::to_string(text.size()) + " bytes";
        return kXmlErrTooLarge;
    }
    if (!StartParserLibrary()) {
        error = "the XML parser library did not start";
        return kXmlErrParser;
    }
    const int rc = RunReader(text, handler);
    error = handler.m_strError;
    return rc == kXmlOk ? rc : Refused(rc, error);
}

}  // namespace

XMLDecoder::XMLDecoder() = default;
XMLDecoder::~XMLDecoder() = default;

// Needs no work of its own, since the parser library is started by the first document that passes
// the size checks.
int XMLDecoder::initialize()
{
    return 0;
}

SXmlLimits XMLDecoder::GetLimits()
{
    std::lock_guard<std::mutex> guard(g_limitsLock);
    return g_limits;
}

// The replacement applies to every thread, not only the caller's. Scopes must end in reverse
// order: if A replaces 5 by 10 and B then 10 by 20, ending A first restores 5, and B afterwards
// leaves 10 behind.
XMLDecoder::ScopedLimits::ScopedLimits(const SXmlLimits& limits)
{
    std::lock_guard<std::mutex> guard(g_limitsLock);
    m_previous = g_limits;
    g_limits = limits;
}

XMLDecoder::ScopedLimits::~ScopedLimits()
{
    std::lock_guard<std::mutex> guard(g_limitsLock);
    g_limits = m_previous;
}

int XMLDecoder::decode(const std::string& text, CNMessageBase& message, bool strict)
{
    if (!message.GetClass()) return kXmlErrNoClass;
    std::unique_ptr<CNMessageBase> result;
    const int rc = Parse(text, message.GetClass(), result, strict);
    // The message is replaced, not merged: a field missing from the text is unset afterwards even
    // if it had a value before.
    if (rc == kXmlOk) message = std::move(*result);
    return rc;
}

// Passes no expected class, so the root element's name decides which message the caller receives.
int XMLDecoder::decodeAny(const std::string& text, std::unique_ptr<CNMessageBase>& message, bool strict)
{
    std::unique_ptr<CNMessageBase> result;
    const int rc = Parse(text, nullptr, result, strict);
    if (rc == kXmlOk) message = std::move(result);
    return rc;
}

int XMLDecoder::Parse(const std::string& text, const CXmlMessageClass* expected,
                      std::unique_ptr<CNMessageBase>& out, bool strict)
{
    // The limits are copied once, so the size check and the handler use the same values even if
    // another thread changes the defaults during the parse. The decoder's own limits take
    // precedence over the defaults.
    const SXmlLimits limits = m_bOwnLimits ? m_ownLimits : GetLimits();
    CHandler handler(expected, strict, limits);
    int rc = ReadDocument(text, limits, handler, m_strLastError);
    // A reading that ends without error but produced no root is still a failure; otherwise decode
    // would dereference a null result.
    if (rc == kXmlOk && !handler.m_root) rc = Refused(kXmlErrMalformed, m_strLastError);
    if (rc == kXmlOk) out = std::move(handler.m_root);
    return rc;
}

// Has no strict mode, because a tree accepts any element and attribute name; the limits and the
// ban on document types and entities still apply.
int XMLDecoder::decodeTree(const std::string& text, SXmlElement& root)
{
    const SXmlLimits limits = m_bOwnLimits ? m_ownLimits : GetLimits();
    CTreeHandler handler(limits);
    int rc = ReadDocument(text, limits, handler, m_strLastError);
    if (rc == kXmlOk && !handler.m_bHasRoot) rc = Refused(kXmlErrMalformed, m_strLastError);
    if (rc == kXmlOk) root = std::move(handler.m_root);
    return rc;
}

