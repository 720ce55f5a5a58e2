// The object factory and the exported entry points, with plug-in libraries
// built for the test (targets.cmake) in home directories of their own.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <set>
#include <string>

#include "VMInfoExports.h"
#include "frame/VMInfo.h"
#include "frame/VMInfoFactory.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "tests/support/TempDir.h"
#include "vcloud/VCloudInfo.h"
#include "vmware/VMWareInfo.h"

namespace {

const char* const kSig = "static IVMInfo* IVMInfo::CreateObject(VirtualServerInstanceType, ZXJobID)";

std::string PluginHome(const std::string& folder) { return std::string(ZX_FRAME_PLUGIN_ROOT) + "/" + folder; }

VirtualServerInstanceType Type(int n) { return static_cast<VirtualServerInstanceType>(n); }

// A library loaded on its own (a plug-in, or the shared library opened with
// RTLD_LOCAL) holds its own copy of the platform layer, which would read the
// default settings file and log to the system's log folder: give it this
// program's settings file through its entry of that name. The handle stays
// open, so a later load by the factory finds the library with its settings
// in place.
void ShareSettingsWith(void* lib, const char* entry) {
    auto setSettings = reinterpret_cast<PFN_SetVMInfoSettingsFile>(dlsym(lib, entry));
    ASSERT_NE(nullptr, setSettings) << entry;
    setSettings(ZXPlatformStore::GetSettingsFile().c_str());
}

class VMInfoFactoryTest : public ::testing::Test {
protected:
    void UseHome(const std::string& home) {
        m_store.Set("Platform", "dHomeDirectory", home);
        for (const auto& entry : std::filesystem::directory_iterator(home)) {
            void* lib = dlopen(entry.path().c_str(), RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(nullptr, lib) << dlerror();
            ShareSettingsWith(lib, "TestPluginSetSettingsFile");
        }
    }

    // The vendor word the plug-in object was built for.
    static std::string VendorOf(IVMInfo* object) {
        std::string vendor;
        object->GetOption("vendor", vendor);
        return vendor;
    }

    // How many objects the plug-in library at path has destroyed; the library
    // must be loaded already.
    static int DestroyedBy(const std::string& path) {
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!lib) return -1;
        auto count = reinterpret_cast<int (*)()>(dlsym(lib, "TestPluginDestroyedCount"));
        int n = count ? count() : -1;
        dlclose(lib);
        return n;
    }

    ZXPlatformStore::ScopedOverrides m_store;
};

TEST_F(VMInfoFactoryTest, BuiltInImplementations) {
    struct SCase {
        int nType;
        const char* pszLog;
    } cases[] = {
        {100, "APP_VIRTSERV_ESX"},
        {101, "APP_VIRTSERV_VIRTUAL_CENTER"},
        {103, "In IVMInfo::CreateObject(APP_VIRTSERV_VCLOUD)"},
    };
    for (const SCase& c : cases) {
        EvLogCapture log;
        IVMInfo* object = nullptr;
        EXPECT_EQ(1, CreateVMInfoObject(Type(c.nType), &object));
        ASSERT_NE(nullptr, object) << c.nType;
        EXPECT_EQ(c.nType, object->GetVSInstType());
        if (c.nType == 103)
            EXPECT_NE(nullptr, dynamic_cast<CVCloudInfo*>(static_cast<CVMInfo*>(object)));
        else
            EXPECT_NE(nullptr, dynamic_cast<CVMWareInfo*>(static_cast<CVMInfo*>(object)));
        auto lines = log.Lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(kSig, lines[0].signature);
        EXPECT_EQ("Start >>>", lines[0].text);
        EXPECT_EQ(c.pszLog, lines[1].text);
        EXPECT_EQ(2, lines[1].level);
        DeleteVMInfoObject(object);
    }
}

TEST_F(VMInfoFactoryTest, TypesWithoutImplementation) {
    for (int type : {0, 102, 9999, -1}) {
        EvLogCapture log;
        IVMInfo* object = reinterpret_cast<IVMInfo*>(0x1);
        EXPECT_EQ(1, CreateVMInfoObjectByJobId(Type(type), 77, &object));
        EXPECT_EQ(nullptr, object) << type;
        ASSERT_FALSE(log.Lines().empty());
        EXPECT_EQ("End <<<", log.Lines().back().text);
    }
}

TEST_F(VMInfoFactoryTest, EveryPluginTypeLoadsItsLibrary) {
    UseHome(PluginHome("ok"));
    struct SCase {
        int nType;
        const char* pszVendor;
        const char* pszLog;
    } cases[] = {
        {301, "Amazon", "In IVMInfo::CreateObject(APP_VIRTSERV_AMAZON)"},
        {401, "Azure", "In IVMInfo::CreateObject(APP_VIRTSERV_AZURE)"},
        {402, "Azure", "In IVMInfo::CreateObject(APP_VIRTSERV_AZURE)"},
        {403, "Azure", "In IVMInfo::CreateObject(APP_VIRTSERV_AZURE)"},
        {501, "Rhev", "In IVMInfo::CreateObject(APP_VIRTSERV_RHEV)"},
        {601, "Nutanix", "In IVMInfo::CreateObject(APP_VIRTSERV_NUTANIX)"},
        {701, "OracleVM", "In IVMInfo::CreateObject(APP_VIRTSERV_ORACLEVM)"},
        {801, "FusionCompute", "In IVMInfo::CreateObject(APP_VIRTSERV_FUSIONCOMPUTE)"},
        {901, "OpenStack", "In IVMInfo::CreateObject(APP_VIRTSERV_OPENSTACK)"},
        {1001, "Docker", "In IVMINfo::CreateObject(APP_VIRTSERV_DOCKER)"},
        {1101, "OracleCloud", "In IVMInfo::CreateObject(APP_VIRTSERV_ORACLE_CLOUD)"},
        {1102, "OracleCloud", "In IVMInfo::CreateObject(APP_VIRTSERV_ORACLE_CLOUD)"},
        {1301, "GoogleCloud", "In IVMInfo::CreateObject(APP_VIRTSERV_GOOGLE_CLOUD)"},
        {1401, "AliCloud", "In IVMInfo::CreateObject(APP_VIRTSERV_ALI_CLOUD)"},
        {1501, "K8s", "In IVMInfo::CreateObject(APP_VIRTSERV_KUBERNETES)"},
        {1502, "OpenShift", "In IVMInfo::CreateObject(APP_VIRTSERV_REDHAT_OPENSHIFT)"},
    };
    for (const SCase& c : cases) {
        EvLogCapture log;
        IVMInfo* object = nullptr;
        EXPECT_EQ(1, CreateVMInfoObject(Type(c.nType), &object));
        ASSERT_NE(nullptr, object) << c.nType << "\n" << log.All();
        EXPECT_EQ(c.pszVendor, VendorOf(object)) << c.nType;
        EXPECT_EQ(c.nType, object->GetVSInstType());
        ASSERT_GE(log.Lines().size(), 2u);
        EXPECT_EQ(c.pszLog, log.Lines()[1].text);

        // Destroyed through the destructor the plug-in placed after the
        // interface, and the library stays loaded for the process.
        std::string path = PluginHome("ok") + "/libZX" + c.pszVendor + "Info.so";
        int before = DestroyedBy(path);
        ASSERT_GE(before, 0) << path;
        DeleteVMInfoObject(object);
        EXPECT_EQ(before + 1, DestroyedBy(path)) << path;
    }
}

TEST_F(VMInfoFactoryTest, OpenShiftCanUseTheKubernetesPlugin) {
    UseHome(PluginHome("ok"));
    for (long long setting : {0LL, 1LL, 2LL}) {
        m_store.Set("VirtualServer", "bUseK8sForRHOS", setting);
        EvLogCapture log;
        IVMInfo* object = IVMInfo::CreateObject(Type(1502));
        ASSERT_NE(nullptr, object);
        EXPECT_EQ(setting != 0 ? "K8s" : "OpenShift", VendorOf(object)) << setting;
        EXPECT_EQ(setting != 0, log.Contains("Using K8s agent for Openshift"));
        IVMInfo::DeleteObject(object);
    }
    ZXPlatformStore::SetAbsent("VirtualServer", "bUseK8sForRHOS");
    IVMInfo* object = IVMInfo::CreateObject(Type(1502));
    ASSERT_NE(nullptr, object);
    EXPECT_EQ("OpenShift", VendorOf(object));
    IVMInfo::DeleteObject(object);
}

TEST_F(VMInfoFactoryTest, BrokenPluginsGiveNoObject) {
    ZxTest::TempDir empty;
    struct SCase {
        std::string strHome;
        std::string strError;
    } cases[] = {
        {PluginHome("fail"), "Failed to create VMInfo object from [CreateAmazonInfoObject] library [" +
                                 PluginHome("fail") + "/libZXAmazonInfo.so]"},
        {PluginHome("noobject"), ""},
        {PluginHome("noentry"), "Failed to get address of [CreateAmazonInfoObject] from library [" +
                                    PluginHome("noentry") + "/libZXAmazonInfo.so], "},
        {empty.Path(), "Failed to load library [" + empty.Path() + "/libZXAmazonInfo.so], "},
    };
    for (const SCase& c : cases) {
        UseHome(c.strHome);
        EvLogCapture log;
        IVMInfo* object = reinterpret_cast<IVMInfo*>(0x1);
        EXPECT_EQ(1, CreateVMInfoObject(Type(301), &object));
        EXPECT_EQ(nullptr, object) << c.strHome;
        if (!c.strError.empty()) {
            EXPECT_TRUE(log.Contains(c.strError)) << log.All();
            bool errorLevel = false;
            for (const EvLogLine& line : log.Lines())
                if (line.text.find(c.strError) != std::string::npos) errorLevel = line.level == 0;
            EXPECT_TRUE(errorLevel);
        }
    }
}

// Without a home directory the factory does not fall back to the system's
// library search path.
TEST_F(VMInfoFactoryTest, EmptyHomeDirectoryLoadsNothing) {
    EvLogCapture log;
    EXPECT_EQ(nullptr, VMInfoFactory::LoadPluginObject("", "libZXAmazonInfo.so", "CreateAmazonInfoObject",
                                                       Type(301)));
    ASSERT_EQ(1u, log.Lines().size());
    EXPECT_EQ(0, log.Lines()[0].level);
    EXPECT_NE(std::string::npos, log.Lines()[0].text.find("libZXAmazonInfo.so"));
}

TEST_F(VMInfoFactoryTest, DeleteAndMultiHostAware) {
    EvLogCapture log;
    DeleteVMInfoObject(nullptr);
    EXPECT_EQ("static void IVMInfo::DeleteObject(IVMInfo*)", log.Lines().at(0).signature);
    EXPECT_EQ("Start >>>", log.Lines().at(0).text);
    for (int type : {0, 100, 301, 9999}) EXPECT_TRUE(IVMInfo::IsMultiHostAware(Type(type)));
    StartupVMInfo();  // no effect of its own
}

// The names a shared object defines in its dynamic symbol table, as the
// dynamic linker sees them.
std::set<std::string> ExportedSymbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string image(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(&image[0], static_cast<std::streamsize>(image.size()));
    std::set<std::string> names;
    if (image.size() < sizeof(Elf64_Ehdr) || image.compare(0, SELFMAG, ELFMAG) != 0) return names;
    const char* base = image.data();
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(base);
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        const char* strings = base + sections[sections[i].sh_link].sh_offset;
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(base + sections[i].sh_offset);
        for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k)
            if (symbols[k].st_shndx != SHN_UNDEF && ELF64_ST_BIND(symbols[k].st_info) != STB_LOCAL)
                names.insert(strings + symbols[k].st_name);
    }
    return names;
}

// The outermost name of a demangled symbol, without the records' namespace:
// "VMInfoStructs::SDisk::SDisk(...)" gives "SDisk", a standard template
// instance "std" or its return type.
std::string OwnerOf(const std::string& mangled) {
    int status = 0;
    char* text = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (!text) return mangled;
    std::string name(text);
    free(text);
    const std::string ns = "VMInfoStructs::";
    if (name.compare(0, ns.size(), ns) == 0) name.erase(0, ns.size());
    return name.substr(0, std::min(name.find("::"), name.find('(')));
}

// The record types the public headers mark for export.
std::set<std::string> PublicRecordTypes() {
    std::set<std::string> types;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(ZX_SOURCE_DIR) + "/include")) {
        std::ifstream in(entry.path());
        std::string before, marker, word;
        while (in >> word) {
            if ((before == "struct" || before == "class") && marker == "ZX_EXPORT") types.insert(word);
            before = marker;
            marker = word;
        }
    }
    // The one C++ function the headers export besides the records' members.
    types.insert("DiskType2Str");
    return types;
}

// The shared library exports the entry points unmangled and, besides them,
// only the members of the public records; everything else (the classes
// behind the entry points, the standard library's template instances) stays
// inside.
TEST(VMInfoExports, OnlyTheEntryPointsAndRecordsAreVisible) {
    std::string path = std::string(ZX_BINARY_DIR) + "/libZXVMInfo.so";
    const std::set<std::string> entries = {"StartupVMInfo",      "ShutdownVMInfo",
                                           "CreateVMInfoObject", "CreateVMInfoObjectByJobId",
                                           "DeleteVMInfoObject", "CheckIsJobCancelledByHandle",
                                           "SetVMInfoSettingsFile", "CreateCDiskMapperObject",
                                           "CleanupNFSMounter",     "LookupDiskCanonicalName"};
    const std::set<std::string> records = PublicRecordTypes();
    ASSERT_GT(records.size(), 50u);

    std::set<std::string> unmangled, owners;
    for (const std::string& name : ExportedSymbols(path)) {
        if (name.compare(0, 2, "_Z") != 0) {
            unmangled.insert(name);
            continue;
        }
        const std::string owner = OwnerOf(name);
        EXPECT_EQ(1u, records.count(owner)) << "exported: " << name << " (owner [" << owner << "])";
        owners.insert(owner);
    }
    EXPECT_EQ(entries, unmangled);
    // Every public record's out-of-line members are there for the agent.
    for (const std::string& record : records) EXPECT_EQ(1u, owners.count(record)) << "not exported: " << record;

    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    ShareSettingsWith(lib, "SetVMInfoSettingsFile");
    for (const std::string& name : entries) EXPECT_NE(nullptr, dlsym(lib, name.c_str())) << name;
    for (const char* name : {"_ZN7CVMInfo8ShutdownEv", "_ZN7CVMInfo16RegisterShutdownEPFvvE",
                             "_ZN7IVMInfo12CreateObjectE25VirtualServerInstanceTypel",
                             "_ZN7IVMInfo12DeleteObjectEPS_", "_ZTV7CVMInfo"})
        EXPECT_EQ(nullptr, dlsym(lib, name)) << name;

    // Through the entry points, as the agent drives it.
    auto create = reinterpret_cast<PFN_CreateVMInfoObject>(dlsym(lib, "CreateVMInfoObject"));
    auto destroy = reinterpret_cast<PFN_DeleteVMInfoObject>(dlsym(lib, "DeleteVMInfoObject"));
    auto cancelled = reinterpret_cast<PFN_CheckIsJobCancelledByHandle>(dlsym(lib, "CheckIsJobCancelledByHandle"));
    ASSERT_TRUE(create && destroy && cancelled);
    IVMInfo* object = nullptr;
    EXPECT_EQ(1, create(Type(101), &object));
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(101, object->GetVSInstType());
    UINT64 handle = reinterpret_cast<UINT64>(object);
    static bool s_bCancel = true;
    object->SetCallbackFunction(
        [](int op, void*, void* data) {
            if (op == 1) *static_cast<bool*>(data) = s_bCancel;
            return 0;
        },
        &s_bCancel);
    EXPECT_EQ(1, cancelled(handle));
    destroy(object);
    EXPECT_EQ(0, cancelled(handle));
    dlclose(lib);
}

}  // namespace
