// A simulated vCenter with a machine on two datastores ("app": disks on ds1,
// ds2 and ds1, redo logs beside its configuration) and copies of the
// datastores under new names and UUIDs, as an array snapshot mounted with new
// signatures shows them; for the registration tests of mounted snapshots.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/base/ZxEnv.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"

using namespace VSphereSim;
namespace fs = std::filesystem;

namespace {
const char kDs1Uuid[] = "5f3c0001-1a2b3c4d-5e6f-0050569a0001";
const char kDs2Uuid[] = "5f3c0002-1a2b3c4d-5e6f-0050569a0002";
const char kCopy1Uuid[] = "6a7b0001-99887766-5544-0050569b0001";
const char kCopy2Uuid[] = "6a7b0002-99887766-5544-0050569b0002";
const char kFreshBios[] = "56 4d 10 20 30 40 50 60-70 80 90 a0 b0 c0 d0 e0";
const int kHostVersion = 703;

struct RewriteObject : CVMWareInfo {
    explicit RewriteObject(VirtualServerInstanceType t) : CVMWareInfo(t) {}
    using CVMWareInfo::m_bMountToLocalProxy;
    using CVMWareInfo::m_mapMountedDatastoreNames;
    using CVMWareInfo::m_ownMountKeys;
    using CVMWareInfo::m_strSnapshotJobID;
    using CVMWareInfo::m_vecSnapDatastores;
};

class RegistrationRewritesTest : public ::testing::Test {
protected:
    RegistrationRewritesTest() {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        CVMWareInfo::ResetUploadSizeCheckForTest();
        WorldBuilder b("vc.rewrite.test");
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Host("esx1");
        b.Datastore("ds1").strUuid = kDs1Uuid;
        b.Datastore("ds2").strUuid = kDs2Uuid;
        SimVM& vm = b.VM("app", "esx1", "ds1");
        b.Disk(vm, 1 << 20);
        b.Disk(vm, 1 << 20, "ds2");
        b.Disk(vm, 1 << 20);
        // Redo logs beside the configuration: the second disk's chain
        // continues on the first datastore.
        vm.extraConfig.emplace_back("workingDir", "[ds1] app");
        vm.extraConfig.emplace_back("snapshot.redoNotWithParent", "TRUE");
        world = b.Build();
        server.reset(new ScopedServer("vc.rewrite.test", world));
        obj.reset(new RewriteObject(static_cast<VirtualServerInstanceType>(101)));
        EXPECT_NE(0, obj->GetBridge()->Connect("vc.rewrite.test", "admin", "pw"));
        for (auto* ds : {world->FindDatastore("ds1"), world->FindDatastore("ds2")}) {
            VMInfoStructs::SDatastoreInfo info;
            info.strName = ds->strName;
            info.strUuid = ds->strUuid;
            obj->m_vecSnapDatastores.push_back(info);
        }
    }
    ~RegistrationRewritesTest() override {
        obj.reset();
        CVMWareInfo::ResetLocalVMIdentityForTest();
        CVMWareInfo::ResetUploadSizeCheckForTest();
    }

    SimVM& App() { return *world->FindVM("app", "", false, error); }

    // A copy of the datastore's files under a new name and UUID, as an array
    // snapshot mounted with a new signature shows them.
    std::string MountCopy(const std::string& source, const std::string& uuid) {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        SimDatastore copy = *world->FindDatastore(source);
        copy.strName = source + "_QY_BACKUP_12_1_7";
        copy.strUuid = uuid;
        copy.strMoref = world->NewMoref("datastore");
        copy.strUrl = "ds:///vmfs/volumes/" + uuid + "/";
        copy.strFolder = world->Root() + "/copy-" + source;
        copy.luns.clear();
        fs::copy(world->FindDatastore(source)->strFolder, copy.strFolder, fs::copy_options::recursive);
        world->datastores.push_back(copy);
        mountedNames[source] = copy.strName;
        VMInfoStructs::SDatastoreInfo info;
        info.strName = copy.strName;
        info.strUuid = uuid;
        mounted[source] = info;
        return copy.strName;
    }

    // The source's base disk of the second datastore changes after the
    // snapshot: a copy must not read it.
    void ChangeSourceBase() {
        std::string local;
        ASSERT_TRUE(world->LocalPath("[ds2] app/app_1-flat.vmdk", local, error)) << error;
        FILE* f = fopen(local.c_str(), "r+b");
        ASSERT_NE(nullptr, f);
        fwrite("SOURCE!!!", 1, 9, f);
        fclose(f);
    }

    std::string Remote(const std::string& path) {
        std::string content;
        EXPECT_TRUE(world->ReadDatastoreFile(path, content, error)) << error;
        return content;
    }

    ZXVMDetect::ScopedIdentity identity;
    ZxEnv::FakeTime clock;
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    std::unique_ptr<RewriteObject> obj;
    std::map<std::string, std::string> mountedNames;
    std::map<std::string, VMInfoStructs::SDatastoreInfo> mounted;
    ZxTest::TempDir mnt;
    std::string error;
};
}  // namespace
