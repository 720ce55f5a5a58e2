// Feeds arbitrary bytes to the XML decoder as a document of any registered
// class, leniently and strictly. Properties: a strict read implies a lenient
// one; what is read writes; what is written reads back to an equal message
// and writes again to the same text.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/xml/XMLDecoder.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZxFuzz::Quiet();
    const std::string text(reinterpret_cast<const char*>(data), size);

    XMLDecoder decoder;
    std::unique_ptr<CNMessageBase> strict;
    const int strictRc = decoder.decodeAny(text, strict, true);
    std::unique_ptr<CNMessageBase> message;
    const int rc = decoder.decodeAny(text, message, false);
    ZX_FUZZ_CHECK(strictRc != kXmlOk || rc == kXmlOk);
    if (rc != kXmlOk) {
        ZX_FUZZ_CHECK(!message);
        return 0;
    }
    ZX_FUZZ_CHECK(message && message->GetClass());
    if (strictRc == kXmlOk) ZX_FUZZ_CHECK(*strict == *message);

    for (bool indent : {false, true}) {
        std::string written;
        ZX_FUZZ_CHECK(message->serialize(written, indent) == kXmlOk);
        CNMessageBase back(*message->GetClass());
        ZX_FUZZ_CHECK(back.unserialize(written) == kXmlOk);
        ZX_FUZZ_CHECK(back == *message);
        std::string rewritten;
        ZX_FUZZ_CHECK(back.serialize(rewritten, indent) == kXmlOk);
        ZX_FUZZ_CHECK(rewritten == written);
    }
    return 0;
}
