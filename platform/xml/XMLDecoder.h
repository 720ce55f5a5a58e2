// Reads XML documents into messages, over xerces-c. Documents are read from
// memory only: a document type declaration is refused (so no entity can be
// declared and no DTD is ever fetched), external entities are refused, and
// a document beyond the size, nesting or element-count limit is an error. Every failure is
// an EXmlError code; nothing is thrown.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/xml/CNMessageBase.h"

struct SXmlLimits {
    size_t nMaxBytes = 64u * 1024u * 1024u;  // largest document accepted
    int nMaxDepth = 256;                     // deepest element nesting accepted
    // Most elements (skipped ones included) one document may hold: every
    // element of a field can create a message, and a message of a wide class
    // takes about 100 bytes per field, so the size limit alone would let a
    // small document claim gigabytes. A reader of documents with more items
    // raises it through ScopedLimits or its own limits.
    size_t nMaxElements = 250000;
};

// One element of a document read as a plain tree: its qualified name, its
// attributes in document order, the text directly inside it and its child
// elements.
struct SXmlElement {
    std::string strName;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string strText;
    std::vector<SXmlElement> children;
    // The value of the attribute of that qualified name, or null.
    const std::string* Attribute(const std::string& name) const {
        for (const auto& a : attributes)
            if (a.first == name) return &a.second;
        return nullptr;
    }
};

class XMLDecoder {
public:
    XMLDecoder();
    ~XMLDecoder();
    XMLDecoder(const XMLDecoder&) = delete;
    XMLDecoder& operator=(const XMLDecoder&) = delete;

    // Nothing to start: the parser library is started on first use, once per
    // process. Always 0.
    int initialize();

    // Replaces the message's content with the document's. The root element
    // must be the message's class. Unknown attributes and elements are
    // skipped, or refused when strict is set. 0 or an EXmlError code; the
    // message is unchanged on failure.
    int decode(const std::string& text, CNMessageBase& message, bool strict = false);
    // The same into a new message of the registered class the root names.
    int decodeAny(const std::string& text, std::unique_ptr<CNMessageBase>& message, bool strict = false);

    // Reads a document of any vocabulary (a descriptor from outside) as a
    // plain tree, under the same refusals and limits. 0 or an EXmlError
    // code; root is unchanged on failure.
    int decodeTree(const std::string& text, SXmlElement& root);

    // Line, column and text of the last parser error (empty after success).
    const std::string& LastErrorText() const { return m_strLastError; }

    // Limits of this decoder's documents instead of the process-wide ones,
    // for a reader whose documents it has sized itself.
    void SetOwnLimits(const SXmlLimits& limits) {
        m_ownLimits = limits;
        m_bOwnLimits = true;
    }

    // Process-wide limits; tests narrow them with ScopedLimits.
    static SXmlLimits GetLimits();
    class ScopedLimits {
    public:
        explicit ScopedLimits(const SXmlLimits& limits);
        ~ScopedLimits();
        ScopedLimits(const ScopedLimits&) = delete;
        ScopedLimits& operator=(const ScopedLimits&) = delete;

    private:
        SXmlLimits m_previous;
    };

private:
    int Parse(const std::string& text, const CXmlMessageClass* expected, std::unique_ptr<CNMessageBase>& out,
              bool strict);

    std::string m_strLastError;
    SXmlLimits m_ownLimits;
    bool m_bOwnLimits = false;
};
