// A plug-in library of another hypervisor, as the factory loads one. Built
// several times (see targets.cmake) with:
//   ZX_PLUGIN_VENDOR  the vendor word of the file and entry names
//   ZX_PLUGIN_MODE    1 makes an object, 2 fails, 3 succeeds without an
//                     object, 4 exports no creation entry
#include <string>

#include "VMInfoExports.h"
#include "frame/VMInfo.h"
#include "platform/config/ZXPlatformInfo.h"

#define ZX_STR2(x) #x
#define ZX_STR(x) ZX_STR2(x)
#define ZX_ENTRY2(v) Create##v##InfoObject
#define ZX_ENTRY(v) ZX_ENTRY2(v)

namespace {
int g_nDestroyed = 0;

class CTestPluginInfo : public CVMInfo {
public:
    explicit CTestPluginInfo(VirtualServerInstanceType type) : CVMInfo(type) {}
    ~CTestPluginInfo() override { ++g_nDestroyed; }

    using CVMInfo::GetOption;
    // "vendor" answers the vendor word the library was built for.
    void GetOption(const std::string& key, std::string& value) override {
        if (key == "vendor") value = ZX_STR(ZX_PLUGIN_VENDOR);
    }

    int MountVM(const MountCtx&) override { return 1; }
    int UnmountVM(const MountCtx&) override { return 1; }
    int GetFileMountInfo(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFile>&) override { return 1; }
    int GetFullMountInfo(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFull>&) override { return 1; }
    int CollectMetadata(const MountCtx&) override { return 1; }
};
}  // namespace

extern "C" {

// How many objects of this library were destroyed.
ZX_EXPORT int TestPluginDestroyedCount() { return g_nDestroyed; }

// Names the settings file of the library's own copy of the platform layer,
// so that its logs land in the test's temporary folder.
ZX_EXPORT void TestPluginSetSettingsFile(const char* path) { ZXPlatformStore::SetSettingsFile(path); }

#if ZX_PLUGIN_MODE != 4
ZX_EXPORT int ZX_ENTRY(ZX_PLUGIN_VENDOR)(int type, IVMInfo** object) {
#if ZX_PLUGIN_MODE == 1
    *object = new CTestPluginInfo(static_cast<VirtualServerInstanceType>(type));
    return 1;
#elif ZX_PLUGIN_MODE == 2
    (void)type;
    (void)object;
    return 0;
#else
    (void)type;
    (void)object;
    return 1;
#endif
}
#endif

}  // extern "C"
