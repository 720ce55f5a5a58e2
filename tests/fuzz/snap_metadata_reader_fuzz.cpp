// Feeds arbitrary bytes to the VMware reader of the snapshot backup metadata
// document. Properties: a text that is refused leaves the caller's list and
// context as they were; a text that is read keeps the caller's records in
// front, gives every machine as many file-layout disks as disks with the
// count to match, and reads to the same records a second time.
#include <cstdint>
#include <string>
#include <vector>

#include "snap/SnapMetadataDocument.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {
bool IsVVolEngine(int engine) { return engine == 58 || engine == 59; }

std::vector<VMInfoStructs::SDatastoreInfo> Held() {
    std::vector<VMInfoStructs::SDatastoreInfo> list(1);
    list[0].strName = "held";
    list[0].strUuid = "held-uuid";
    list[0].nArchiveFileId = 7;
    return list;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZxFuzz::Quiet();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const EvDebug log;

    std::vector<VMInfoStructs::SDatastoreInfo> list = Held();
    MountCtx ctx;
    ctx.m_strSnapMetadataField64 = "before";
    const int rc = SnapMetadataDocument::ParseVMwareDocument(text, list, ctx, log, &IsVVolEngine);
    ZX_FUZZ_CHECK(rc == 0 || rc == 1);
    ZX_FUZZ_CHECK(!list.empty() && list[0].strName == "held");
    if (rc == 0) {
        ZX_FUZZ_CHECK(list.size() == 1);
        ZX_FUZZ_CHECK(ctx.m_strSnapMetadataField64 == "before");
        return 0;
    }
    for (const auto& ds : list)
        for (const auto& vm : ds.vecVMs) {
            ZX_FUZZ_CHECK(vm.vecDisks.size() == vm.fileLayout.vecDisks.size());
            ZX_FUZZ_CHECK(vm.llNumDisks == vm.vecDisks.size());
            ZX_FUZZ_CHECK(vm.nPowerState == 0);
        }

    std::vector<VMInfoStructs::SDatastoreInfo> again = Held();
    MountCtx ctx2;
    ctx2.m_strSnapMetadataField64 = "before";
    ZX_FUZZ_CHECK(SnapMetadataDocument::ParseVMwareDocument(text, again, ctx2, log, &IsVVolEngine) == 1);
    ZX_FUZZ_CHECK(again.size() == list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        ZX_FUZZ_CHECK(again[i].strName == list[i].strName && again[i].strUuid == list[i].strUuid);
        ZX_FUZZ_CHECK(again[i].nArchiveFileId == list[i].nArchiveFileId);
        ZX_FUZZ_CHECK(again[i].vecVMs.size() == list[i].vecVMs.size());
    }
    ZX_FUZZ_CHECK(ctx2.m_strSnapMetadataField64 == ctx.m_strSnapMetadataField64);
    ZX_FUZZ_CHECK(ctx2.m_nSnapEngineID == ctx.m_nSnapEngineID);
    return 0;
}
