// Feeds arbitrary bytes to the snapshot-state file reader: it must answer
// with data or an error text, never crash, and never hand out more data than
// the file holds.
#include <cstdint>
#include <string>

#include "tests/fuzz/FuzzSupport.h"
#include "vmware/config/VmWareVMSNParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& folder = ZxFuzz::ScratchFolder();
    ZxFuzz::WriteFile(folder + "/in.vmsn", data, size);

    VmWareVMSNParser parser;
    ZX_FUZZ_CHECK(parser.Open("in.vmsn", folder));
    char* blob = nullptr;
    unsigned int blobSize = 0;
    if (parser.GetDataBlob("Snapshot", "cfgFile", blob, blobSize)) {
        ZX_FUZZ_CHECK(blob != nullptr && blobSize <= size);
        VmWareVMSNParser::FreeDataBlobBuffer(blob);
    } else {
        std::string error;
        parser.GetErrorString(error);
        ZX_FUZZ_CHECK(!error.empty() && blob == nullptr);
    }
    if (parser.SaveAsVMXFile("out.vmx", folder)) {
        ZX_FUZZ_CHECK(ZxFuzz::ReadFile(folder + "/out.vmx").size() < size);
    }
    parser.Close();
    return 0;
}
