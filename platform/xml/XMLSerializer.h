// Writes messages as XML text, and reads a document into a message of the
// class its root element names.
#pragma once

#include <memory>
#include <string>

#include "platform/xml/CNMessageBase.h"

class XMLSerializer {
public:
    // The XML text of the message (UTF-8, with an XML declaration); indent
    // adds line breaks and two blanks per level. 0 or an EXmlError code: a
    // message without class, a list item of another class, or a text that
    // XML 1.0 cannot carry (invalid UTF-8, control characters other than tab,
    // line feed and carriage return) leave the text empty.
    static int serialize(const CNMessageBase& message, std::string& text, bool indent);

    // Decodes a document into a new message of the registered class that its
    // root element names; null on failure, with the EXmlError code in
    // *error when error is not null. The flag is the same as strict in
    // XMLDecoder::decode.
    static std::unique_ptr<CNMessageBase> unserialize(const std::string& text, bool strict, int* error = nullptr);
};
