// Feeds arbitrary bytes to the configuration document and the in-place
// editor and checks the properties a restore depends on: a saved document
// reads back to the same values and saves again to the same bytes, an
// unchanged in-place save keeps every byte, and an edit of a snapshot-state
// file never changes its length.
#include <cstdint>
#include <string>

#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/VmxFuzzEdits.h"
#include "vmware/config/VMXFile.h"
#include "vmware/config/VMwareConfigFile.h"

using ZxFuzz::ReadFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& folder = ZxFuzz::ScratchFolder();
    const std::string in = folder + "/in.vmx";
    ZxFuzz::WriteFile(in, data, size);

    VMXFile doc;
    if (doc.LoadFile(in, false)) {
        VMInfoStructs::SVMInfo info;
        ZX_FUZZ_CHECK(doc.GetVMInfo(info));
        doc.IsValidVMX();
        ZX_FUZZ_CHECK(doc.SaveFile(folder + "/a.vmx", false));
        // A pair with an empty key is not written (raw-line keys end with
        // their line feed).
        bool namedPair = false;
        for (const std::string& key : doc.GetKeys()) namedPair = namedPair || (!key.empty() && key.back() != '\n');
        VMXFile again;
        ZX_FUZZ_CHECK(again.LoadFile(folder + "/a.vmx", false) == namedPair);
        for (const std::string& key : doc.GetKeys()) {
            std::string value = doc.GetValue(key);
            if (!key.empty() && key.back() != '\n' && !value.empty()) ZX_FUZZ_CHECK(again.GetValue(key) == value);
        }
        ZX_FUZZ_CHECK(again.SaveFile(folder + "/b.vmx", false));
        ZX_FUZZ_CHECK(ReadFile(folder + "/a.vmx") == ReadFile(folder + "/b.vmx"));

        VMXFile edited = doc;
        ZxFuzz::ApplyEveryEdit(edited);
        ZX_FUZZ_CHECK(edited.SaveFile(folder + "/c.vmx", false));
    }

    // The same bytes as a snapshot-state file, edited in place.
    const std::string vmsn = folder + "/in.vmsn";
    ZxFuzz::WriteFile(vmsn, data, size);
    VMwareConfigFile cfg;
    if (cfg.Open("in.vmsn", folder)) {
        ZX_FUZZ_CHECK(cfg.SaveChanges());
        ZX_FUZZ_CHECK(ReadFile(vmsn) == std::string(reinterpret_cast<const char*>(data), size));
        std::string key, value;
        if (cfg.GetFirstKeyValue(key, value)) {
            std::string other(value.rbegin(), value.rend());
            cfg.SetValue(key, other);
            if (cfg.SaveChanges()) ZX_FUZZ_CHECK(ReadFile(vmsn).size() == size);
        }
        cfg.Close();
    }
    return 0;
}
