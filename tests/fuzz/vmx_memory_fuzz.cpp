// Feeds arbitrary bytes to the configuration document without touching the
// disk, so that a short run explores far beyond the kept corpus. Properties:
// a loaded document models and writes; its text reads back to the same
// values and writes again to the same text; the value escapes round-trip;
// the restore edits leave a document that can be written.
#include <cstdint>
#include <string>

#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/VmxFuzzEdits.h"
#include "vmware/config/ConfigValueCodec.h"
#include "vmware/config/VMXFile.h"
#include "vmware/config/VMwareConfigFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZxFuzz::Quiet();
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The in-place editor's line splitter on every line.
    VMwareConfigFile editor;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        CWqString key, value;
        editor.ParseConfigFileLine(text.substr(start, end - start).c_str(), key, value);
        start = end;
    }

    VMXFile doc;
    if (!doc.LoadText(text, false)) return 0;
    VMInfoStructs::SVMInfo info;
    ZX_FUZZ_CHECK(doc.GetVMInfo(info));
    ZX_FUZZ_CHECK(info.vecDisks.size() <= doc.GetKeys().size());
    ZX_FUZZ_CHECK(info.vecNetworkCards.size() <= doc.GetKeys().size());
    doc.IsValidVMX();

    std::string first;
    ZX_FUZZ_CHECK(doc.SaveText(first, "first"));
    // A pair with an empty key is not written; the text reads back when
    // some other pair is there (raw-line keys end with their line feed).
    bool namedPair = false;
    for (const std::string& key : doc.GetKeys()) namedPair = namedPair || (!key.empty() && key.back() != '\n');
    VMXFile again;
    ZX_FUZZ_CHECK(again.LoadText(first, false) == namedPair);
    for (const std::string& key : doc.GetKeys()) {
        const std::string value = doc.GetValue(key);
        if (!key.empty() && key.back() != '\n' && !value.empty()) ZX_FUZZ_CHECK(again.GetValue(key) == value);
        ZX_FUZZ_CHECK(ZxConfigText::DecodeValue(ZxConfigText::EncodeValue(value)) == value);
    }
    std::string second;
    ZX_FUZZ_CHECK(again.SaveText(second, "second"));
    ZX_FUZZ_CHECK(first == second);

    VMXFile edited = doc;
    ZxFuzz::ApplyEveryEdit(edited);
    std::string third;
    ZX_FUZZ_CHECK(edited.SaveText(third, "edited"));
    return 0;
}
