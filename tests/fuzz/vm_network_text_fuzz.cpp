// Feeds arbitrary bytes to the reader of a machine's network adapter text,
// the serialized list and the older flat "label=network[=text];..." form.
// Properties: the reader always succeeds; what it read, written as a list,
// reads back to the same adapters (an empty label numbered by its place).
#include <cstdint>
#include <string>
#include <vector>

#include "snap/VMSnapUtils.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZxFuzz::Quiet();
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<VMInfoStructs::SVMNetworkCard> adapters;
    ZX_FUZZ_CHECK(UnserializeVmNetwork(text, adapters));
    const std::string written = SerializeVmNetwork(adapters);
    // A text that XML cannot carry (a control byte, bad UTF-8) is not written.
    if (written.empty()) return 0;

    std::vector<VMInfoStructs::SVMNetworkCard> back;
    ZX_FUZZ_CHECK(UnserializeVmNetwork(written, back));
    ZX_FUZZ_CHECK(back.size() == adapters.size());
    for (size_t i = 0; i < back.size(); ++i) {
        const std::string label = adapters[i].strLabel.empty() ? std::to_string(i + 1) : adapters[i].strLabel;
        ZX_FUZZ_CHECK(back[i].strLabel == label);
        ZX_FUZZ_CHECK(back[i].strNetworkName == adapters[i].strNetworkName);
        ZX_FUZZ_CHECK(back[i].strField7 == adapters[i].strField7);
        ZX_FUZZ_CHECK(back[i].strMacAddress == adapters[i].strMacAddress);
        ZX_FUZZ_CHECK(back[i].bField14 == adapters[i].bField14);
    }
    return 0;
}
