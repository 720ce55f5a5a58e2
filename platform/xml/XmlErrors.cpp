/*
 * Maps a result code of the XML message layer to a fixed English phrase through one switch.
 */
#include "platform/xml/XmlErrors.h"

// The phrases are string literals, so the pointer stays valid for the whole process and the caller
// must not free it.
const char* XmlErrorText(int code)
{
    switch (code) {
    case kXmlOk: return "success";
    case kXmlErrNoClass: return "message without class";
    case kXmlErrUnknownField: return "unknown field";
    case kXmlErrWrongKind: return "wrong field kind";
    case kXmlErrKeyMismatch: return "check value mismatch";
    case kXmlErrWrongItemClass: return "item of another class";
    case kXmlErrInvalidText: return "text not representable in XML";
    case kXmlErrEmptyDocument: return "empty document";
    case kXmlErrTooLarge: return "document too large";
    case kXmlErrTooDeep: return "elements nested too deeply";
    case kXmlErrMalformed: return "malformed document";
    case kXmlErrDoctypeRefused: return "document type declaration refused";
    case kXmlErrEntityRefused: return "external entity refused";
    case kXmlErrWrongRoot: return "unexpected root element";
    case kXmlErrUnexpectedElement: return "unexpected element";
    case kXmlErrUnexpectedText: return "unexpected text";
    case kXmlErrBadNumber: return "invalid number";
    case kXmlErrDuplicateField: return "field given twice";
    case kXmlErrUnknownClass: return "unknown message class";
    case kXmlErrFile: return "file error";
    case kXmlErrParser: return "parser failure";
    case kXmlErrTooManyElements: return "too many elements";
    case kXmlErrPassword: return "password not encrypted or decrypted";
    // The parameter is a plain int, so a value outside EXmlError can arrive: 99, or a code added
    // to the enum without a case here, gives this text and not null.
    default: return "unknown error";
    }
}
