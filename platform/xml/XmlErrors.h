// Result codes of the XML message layer. 0 is success; every other value
// names what went wrong, so callers can log it as "Code [%d]".
#pragma once

enum EXmlError {
    kXmlOk = 0,
    kXmlErrNoClass = 1,          // the message has no registered class
    kXmlErrUnknownField = 2,     // index or tag not in the class, or not the same field
    kXmlErrWrongKind = 3,        // the field holds another kind of value
    kXmlErrKeyMismatch = 4,      // the caller's check values are not the class's
    kXmlErrWrongItemClass = 5,   // a list item or object of another class
    kXmlErrInvalidText = 6,      // a text that XML 1.0 cannot carry (bad UTF-8, control byte)
    kXmlErrEmptyDocument = 7,
    kXmlErrTooLarge = 8,         // the document exceeds the size limit
    kXmlErrTooDeep = 9,          // elements nested beyond the depth limit
    kXmlErrMalformed = 10,       // not well-formed XML
    kXmlErrDoctypeRefused = 11,  // a document type declaration (DTDs are never read)
    kXmlErrEntityRefused = 12,   // an external entity
    kXmlErrWrongRoot = 13,       // the root element is not the expected class
    kXmlErrUnexpectedElement = 14,
    kXmlErrUnexpectedText = 15,
    kXmlErrBadNumber = 16,       // an integer field that is not a 64-bit decimal number
    kXmlErrDuplicateField = 17,
    kXmlErrUnknownClass = 18,    // a root element that names no registered class
    kXmlErrFile = 19,            // the file could not be read or written
    kXmlErrParser = 20,          // the parser could not be started or ran out of memory
    kXmlErrTooManyElements = 21, // the document holds more elements than the limit
    kXmlErrPassword = 22,        // a password of an unknown encryption type, or no usable key
};

// Short English name of a code, for log lines.
const char* XmlErrorText(int code);
