// Deployment of real packages: descriptors written after the DMTF examples,
// stream-optimized disks made by qemu-img, deployed through the clone
// operation onto the simulated vCenter and read back from the datastore.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>

#include "include/VMInfoContexts.h"
#include "ovf/VMwareOVFImport.h"
#include "ovf/VMwareOVFImportUploader.h"
#include "platform/base/ZxEnv.h"
#include "platform/log/EvDebug.h"
#include "platform/process/ZxProcess.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/StreamVmdkDecoder.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/ArchiveMaker.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"

namespace {

// The unit of the capacities in the tests. Descriptor divides by it without a remainder, so a
// capacity has to be a whole number of these: 3145728 is written as 3, but 1572864 would be
// written as 1.
const unsigned long long c_mib = 1024 * 1024;

// strStream is what a package carries, strRaw is what the datastore must hold after the
// deployment. Tests that damage a disk change a copy of it and leave the shared one alone.
struct SourceDisk {
    std::string strName;  // the file's name in the package
    std::string strRaw;   // the disk's bytes
    std::string strStream;  // the stream-optimized file's bytes
};

// A disk of `size` bytes with random data in some places and zeros
// elsewhere, and its stream-optimized form made by qemu-img.
SourceDisk MakeDisk(const ZxTest::TempDir& dir, const std::string& name, unsigned long long size, unsigned seed) {
    SourceDisk d;
    d.strName = name;
    d.strRaw.assign(size, '\0');
    // A fixed seed gives the same bytes on every run, and the two disks use different seeds, so
    // that swapped disks would be noticed.
    std::mt19937 gen(seed);
    // Runs of 70000 random bytes start every 200704 bytes, so each is longer than 64 KiB, and the
    // extra 4096 in the step shifts each start against 64 KiB boundaries. A disk of 3 MiB gets 16
    // runs and ends in zeros.
    for (unsigned long long at = 0; at < size; at += 3 * 65536 + 4096)
        for (unsigned long long i = at; i < std::min(size, at + 70000); ++i) d.strRaw[i] = static_cast<char>(gen());
    const std::string raw = dir.Write(name + ".raw", d.strRaw);
    const std::string vmdk = dir.File(name + ".stream");
    std::string out, err;
    const int rc = ZxProcess::system({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o",
                                      "subformat=streamOptimized", raw, vmdk},
                                     out, err, 120, true);
    // An ASSERT cannot stand in a function that returns a value, so after a failed conversion the
    // function goes on and the tests using the disk fail as well.
    EXPECT_EQ(0, rc) << "qemu-img (package qemu-utils) could not make the disk: " << err;
    d.strStream = ZxTest::TempDir::Read(vmdk);
    unlink(raw.c_str());
    unlink(vmdk.c_str());
    return d;
}

// A descriptor after the DMTF examples: one file and disk per source disk.
std::string Descriptor(const std::string& name, const std::vector<SourceDisk>& disks,
                       const std::vector<unsigned long long>& capacities, const std::string& prolog = "") {
    // The two lists are read by the same index, so capacities needs an entry for each disk. The
    // number n ties the parts together: file1 is referred to by vmdisk1, and vmdisk1 by the item
    // "Hard disk 1".
    std::string files, diskSection, items;
    for (size_t i = 0; i < disks.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        // The size here is that of the stream file as packed, while the capacity below is that of
        // the disk once unpacked.
        files += "    <File ovf:id=\"file" + n + "\" ovf:href=\"" + disks[i].strName + "\" ovf:size=\"" +
                 std::to_string(disks[i].strStream.size()) + "\"/>\n";
        diskSection += "    <Disk ovf:diskId=\"vmdisk" + n + "\" ovf:fileRef=\"file" + n + "\" ovf:capacity=\"" +
                       std::to_string(capacities[i] / c_mib) +
                       "\" ovf:capacityAllocationUnits=\"byte * 2^20\" "
                       "ovf:format=\"http://www.vmware.com/interfaces/specifications/vmdk.html#streamOptimized\"/>\n";
        // Disk items take instance numbers from 10 upwards, because 1 and 2 belong to the
        // processor and memory items below.
        items += "      <Item>\n        <rasd:AddressOnParent>" + std::to_string(i) +
                 "</rasd:AddressOnParent>\n        <rasd:ElementName>Hard disk " + n +
                 "</rasd:ElementName>\n        <rasd:HostResource>ovf:/disk/vmdisk" + n +
                 "</rasd:HostResource>\n        <rasd:InstanceID>" + std::to_string(10 + i) +
                 "</rasd:InstanceID>\n        <rasd:ResourceType>17</rasd:ResourceType>\n      </Item>\n";
    }
    // The prolog goes behind the XML declaration, which has to come first in a document. The name
    // is put in unescaped, so it must hold no markup characters. The 2 processors and 512 MB below
    // are the values ExpectDeployed looks for.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + prolog +
           "<Envelope xmlns=\"http://schemas.dmtf.org/ovf/envelope/1\"\n"
           "    xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\"\n"
           "    xmlns:rasd=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData\">\n"
           "  <References>\n" + files + "  </References>\n"
           "  <DiskSection>\n    <Info>Virtual disk information</Info>\n" + diskSection + "  </DiskSection>\n"
           "  <NetworkSection>\n    <Info>The list of logical networks</Info>\n"
           "    <Network ovf:name=\"VM Network\"><Description>The VM Network network</Description></Network>\n"
           "  </NetworkSection>\n"
           "  <VirtualSystem ovf:id=\"" + name + "\">\n    <Info>A virtual machine</Info>\n    <Name>" + name +
           "</Name>\n    <OperatingSystemSection ovf:id=\"36\"><Info>The operating system</Info></OperatingSystemSection>\n"
           "    <VirtualHardwareSection>\n      <Info>Virtual hardware requirements</Info>\n"
           "      <Item>\n        <rasd:AllocationUnits>hertz * 10^6</rasd:AllocationUnits>\n"
           "        <rasd:ElementName>2 virtual CPU(s)</rasd:ElementName>\n        <rasd:InstanceID>1</rasd:InstanceID>\n"
           "        <rasd:ResourceType>3</rasd:ResourceType>\n        <rasd:VirtualQuantity>2</rasd:VirtualQuantity>\n"
           "      </Item>\n"
           "      <Item>\n        <rasd:AllocationUnits>byte * 2^20</rasd:AllocationUnits>\n"
           "        <rasd:ElementName>512MB of memory</rasd:ElementName>\n        <rasd:InstanceID>2</rasd:InstanceID>\n"
           "        <rasd:ResourceType>4</rasd:ResourceType>\n        <rasd:VirtualQuantity>512</rasd:VirtualQuantity>\n"
           "      </Item>\n" + items +
           "    </VirtualHardwareSection>\n  </VirtualSystem>\n</Envelope>\n";
}

// Making the disks needs qemu-img, so they are built once per suite and only read by the tests.
// The folder, the simulated world, its server and the connected object are new for each test, so
// machines and call counts do not carry over.
class OvfDeployTest : public ::testing::Test {
protected:
    // A suite derived from this class runs this again for itself. That works because suites run
    // one after another, and the teardown of one has freed the disks before the next sets the
    // pointers anew.
    static void SetUpTestSuite() {
        s_dir = new ZxTest::TempDir;
        s_disks = new std::vector<SourceDisk>{MakeDisk(*s_dir, "appliance-disk1.vmdk", 3 * c_mib, 1),
                                              MakeDisk(*s_dir, "appliance-disk2.vmdk", 1 * c_mib + 512 * 1024, 2)};
    }
    static void TearDownTestSuite() {
        delete s_disks;
        delete s_dir;
    }

    // The order matters: the world is built first, the server then offers it under its host name,
    // and only after that can Connect reach that name. Members are destroyed in reverse order, so
    // the object goes while its server is still there.
    OvfDeployTest() {
        VSphereSim::ProcessControl().Clear();
        VSphereSim::WorldBuilder b("vc.ovf.test");
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Cluster("C1");
        b.Host("esx1", "C1");
        b.Datastore("ds1");
        world = b.Build();
        server.reset(new VSphereSim::ScopedServer("vc.ovf.test", world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        EXPECT_NE(0, obj->GetBridge()->Connect("https://vc.ovf.test/sdk", "admin", "pw"));
    }

    const std::vector<SourceDisk>& Disks() const { return *s_disks; }
    // The first disk's capacity is exactly its data, 3145728 bytes. The second has 1572864 bytes
    // of data in 2097152, so its last 524288 bytes must read as zeros.
    std::vector<unsigned long long> Capacities() const {
        return {Disks()[0].strRaw.size(), 2 * c_mib};  // the second disk is larger than its data
    }

    // A folder package: the descriptor and its disk files.
    std::string FolderPackage(const std::string& descriptor, const std::vector<SourceDisk>& disks) {
        // The disks lie beside the descriptor because its references are bare file names. Calling
        // this again in one test overwrites the files of the same name.
        for (const auto& d : disks) dir.Write(d.strName, d.strStream);
        return dir.Write("appliance.ovf", descriptor);
    }
    std::vector<ZxTest::ArchiveEntry> Entries(const std::string& descriptor, const std::vector<SourceDisk>& disks) {
        // The descriptor is entry 0 and the disks follow in order, so entry 1 is the first disk; a
        // test that renames an entry relies on this.
        std::vector<ZxTest::ArchiveEntry> entries{{"appliance.ovf", descriptor}};
        for (const auto& d : disks) entries.push_back({d.strName, d.strStream});
        return entries;
    }

    // The clone operation with the package as its source.
    int Deploy(const std::string& package, const std::string& name) {
        // Returns the operation's own result, which the tests expect to be 1 for success and 0 for
        // failure; the reason is then read from GetLastVMErrorDetails.
        OperationCtx ctx;
        ctx.m_eOperation = VMInfoStructs::VM_OP_CLONE;
        ctx.m_vmInfo.strVMName = name;
        ctx.m_vmInfo.strHostName = "esx1";
        ctx.m_vmInfo.strDatastoreName = "ds1";
        // For a package as the source, this field carries the path of the descriptor or archive.
        ctx.m_strVMGuid2 = package;
        return obj->PerformVMOperation(ctx);
    }

    // Gives nullptr when there is no such machine, which the failure tests use to show that it was
    // deleted or never made. The error text is dropped.
    VSphereSim::SimVM* Find(const std::string& name) {
        std::string error;
        return world->FindVM(name, "", false, error);
    }

    // Every disk of the deployed machine holds its source's bytes, then zeros.
    void ExpectDeployed(const std::string& name) {
        // A failed ASSERT leaves only this helper, not the test that called it.
        VSphereSim::SimVM* vm = Find(name);
        ASSERT_NE(nullptr, vm);
        EXPECT_EQ(2, vm->nNumCPU);
        EXPECT_EQ(512, vm->llMemoryMB);
        ASSERT_EQ(2u, vm->disks.size());
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(static_cast<long long>(Capacities()[i]), vm->disks[i].llCapacity);
            // The buffer starts filled with 'x', so bytes that the read leaves untouched show up
            // as a difference instead of passing for zeros.
            std::string content(Capacities()[i], 'x'), error;
            ASSERT_TRUE(world->ReadDiskContent(vm->disks[i].strFile, 0, &content[0], content.size(), error)) << error;
            std::string expected = Disks()[i].strRaw;
            // Lengthens the second disk's data from 1572864 to 2097152 bytes with zeros; the first
            // already has its full length.
            expected.resize(content.size(), '\0');
            // Compared as a truth value, so that a difference does not print megabytes of disk
            // content.
            EXPECT_TRUE(content == expected) << "disk " << i << " differs from its source";
        }
        // A finished deployment leaves no import open on the server.
        EXPECT_TRUE(world->ovfImports.empty());
    }

    static ZxTest::TempDir* s_dir;
    static std::vector<SourceDisk>* s_disks;
    ZxTest::TempDir dir;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<CVMWareInfo> obj;
};

ZxTest::TempDir* OvfDeployTest::s_dir = nullptr;
std::vector<SourceDisk>* OvfDeployTest::s_disks = nullptr;

TEST_F(OvfDeployTest, FolderPackageDeploysWithItsDisksAsTheyWere) {
    const std::string package = FolderPackage(Descriptor("appliance", Disks(), Capacities()), Disks());
    ASSERT_EQ(1, Deploy(package, "fromFolder")) << obj->GetLastVMErrorDetails();
    ExpectDeployed("fromFolder");
    // The first block of each disk reports progress at once.
    EXPECT_EQ(2, world->CallCount("UpdateOVFImportProgress"));
}

TEST_F(OvfDeployTest, ArchivesOfEveryFormDeploy) {
    const std::string descriptor = Descriptor("appliance", Disks(), Capacities());
    // The disk entries' names compare without regard to case.
    auto entries = Entries(descriptor, Disks());
    // The descriptor still refers to the name in lower case.
    entries[1].name = "APPLIANCE-DISK1.VMDK";
    ASSERT_EQ(0, mkdir(dir.File("store.ova.d").c_str(), 0700));
    struct Case {
        std::string path, format;
    } cases[] = {
        {dir.File("plain.ova"), "tar"},
        {dir.File("packed.OVA"), "tar.gz"},
        {dir.File("store.ova.d/package.tar"), "tar"},  // ".ova" anywhere in the path
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ZxTest::WriteArchive(c.path, c.format, entries);
        // The cases share one world, so each machine needs its own name.
        const std::string name = "fromArchive" + std::to_string(++n);
        ASSERT_EQ(1, Deploy(c.path, name)) << obj->GetLastVMErrorDetails();
        ExpectDeployed(name);
    }
}

TEST_F(OvfDeployTest, FirstDescriptorOfAnArchiveWinsAndOneWithoutFails) {
    auto entries = Entries(Descriptor("first", Disks(), Capacities()), Disks());
    entries.push_back({"second.OVF", Descriptor("second", Disks(), Capacities())});
    ZxTest::WriteArchive(dir.File("two.ova"), "tar", entries);
    // The context is filled by hand because Deploy would set a machine name. Without one, the
    // machine is named by the descriptor, and that name shows which of the two was used.
    OperationCtx ctx;
    ctx.m_eOperation = VMInfoStructs::VM_OP_CLONE;
    ctx.m_vmInfo.strHostName = "esx1";
    ctx.m_vmInfo.strDatastoreName = "ds1";
    ctx.m_strVMGuid2 = dir.File("two.ova");
    ASSERT_EQ(1, obj->PerformVMOperation(ctx)) << obj->GetLastVMErrorDetails();
    ExpectDeployed("first");
    EXPECT_EQ(nullptr, Find("second"));

    // Forgets the calls of the deployment above, so that the count at the end covers only the two
    // failures.
    world->Control().ClearCalls();
    ZxTest::WriteArchive(dir.File("none.ova"), "tar", {{"readme.txt", "no descriptor"}});
    EXPECT_EQ(0, Deploy(dir.File("none.ova"), "none"));
    // An archive that opens but holds no descriptor and a file that cannot be opened give
    // different texts. Both fail before any import is started.
    EXPECT_EQ("Failed to read ova file", obj->GetLastVMErrorDetails());
    EXPECT_EQ(0, Deploy(dir.File("missing.ova"), "none"));
    EXPECT_EQ("Failed to open ova file", obj->GetLastVMErrorDetails());
    EXPECT_EQ(0, world->CallCount("StartOVFImport"));
}

TEST_F(OvfDeployTest, FailedUploadsFinishTheImportAndDeleteTheMachine) {
    const std::string descriptor = Descriptor("appliance", Disks(), Capacities());
    SourceDisk truncated = Disks()[0];
    // The descriptor was made from the whole disk, so it still states the full size.
    truncated.strStream.resize(truncated.strStream.size() / 2);
    SourceDisk corrupt = Disks()[0];
    corrupt.strStream[0] = 'X';  // not a sparse disk header
    SourceDisk escaping = Disks()[0];
    escaping.strName = "../outside.vmdk";
    // A good disk really lies where the name "../outside.vmdk" leads from the folder pkg. The case
    // therefore fails because of the name and not because the file is missing.
    dir.Write("outside.vmdk", Disks()[0].strStream);
    struct Case {
        const char* what;
        // The package is made when its case runs, not when the table is built. The folder cases
        // write the same file names into one folder, so making them all beforehand would leave
        // only the last one's files.
        std::function<std::string()> make;
        const char* log;
    } cases[] = {
        {"disk missing from the archive",
         [&] {
             // The archive holds the second disk only, while the descriptor names both.
             ZxTest::WriteArchive(dir.File("nodisk.ova"), "tar", Entries(descriptor, {Disks()[1]}));
             return dir.File("nodisk.ova");
         },
         "Disk [appliance-disk1.vmdk] was not found in ["},
        {"stream cut short", [&] { return FolderPackage(descriptor, {truncated, Disks()[1]}); },
         "HTTP request to ["},
        {"stream that is no disk", [&] { return FolderPackage(descriptor, {corrupt, Disks()[1]}); },
         "HTTP request to ["},
        {"disk larger than the descriptor says",
         [&] { return FolderPackage(Descriptor("appliance", Disks(), {c_mib, 2 * c_mib}), Disks()); },
         "HTTP request to ["},
        {"disk name leaving the package's folder",
         [&] {
             const std::string sub = dir.File("pkg");
             mkdir(sub.c_str(), 0700);
             // The temporary stream is closed at the end of the statement, so the descriptor is
             // completely written before its path is returned.
             std::ofstream(sub + "/appliance.ovf") << Descriptor("appliance", {escaping, Disks()[1]}, Capacities());
             return sub + "/appliance.ovf";
         },
         "is not a file of the package"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so that a line logged by an earlier case cannot satisfy the
        // checks.
        EvLogCapture log;
        world->Control().ClearCalls();
        const std::string name = "failed" + std::to_string(++n);
        EXPECT_EQ(0, Deploy(c.make(), name));
        // The caller sees the same text for every cause; only the log tells them apart.
        EXPECT_EQ("Failed to upload disks", obj->GetLastVMErrorDetails());
        EXPECT_TRUE(log.Contains(c.log));
        EXPECT_TRUE(log.Contains("Deleting VM [" + name + "/"));
        // The import is finished even though the upload failed, and then the machine is deleted,
        // each exactly once.
        EXPECT_EQ(1, world->CallCount("FinishOVFImport"));
        EXPECT_EQ(1, world->CallCount("DeleteVM"));
        EXPECT_EQ(nullptr, Find(name));
        EXPECT_TRUE(world->ovfImports.empty());
    }
}

TEST_F(OvfDeployTest, ServerFailuresGiveTheServersText) {
    const std::string package = FolderPackage(Descriptor("appliance", Disks(), Capacities()), Disks());
    // The failure is set for one call only: the next deployment gets past StartOVFImport and
    // reaches the failure of FinishOVFImport.
    world->FailCall("StartOVFImport", "no room for the import", 1);
    EXPECT_EQ(0, Deploy(package, "a"));
    EXPECT_EQ("no room for the import", obj->GetLastVMErrorDetails());

    world->FailCall("FinishOVFImport", "lease lost", 1);
    EXPECT_EQ(0, Deploy(package, "b"));
    EXPECT_EQ("lease lost", obj->GetLastVMErrorDetails());

    // After a failed upload the machine goes even when the finish fails.
    world->FailCall("FinishOVFImport", "lease lost", 1);
    ZxTest::WriteArchive(dir.File("nodisk.ova"), "tar",
                         Entries(Descriptor("appliance", Disks(), Capacities()), {Disks()[1]}));
    EXPECT_EQ(0, Deploy(dir.File("nodisk.ova"), "c"));
    // The upload's failure came first and its text is kept; "lease lost" from the finish does not
    // replace it.
    EXPECT_EQ("Failed to upload disks", obj->GetLastVMErrorDetails());
    EXPECT_EQ(nullptr, Find("c"));

    // A descriptor with a document type is never read.
    dir.Write("doctype.ovf", Descriptor("appliance", Disks(), Capacities(),
                                        "<!DOCTYPE Envelope [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"));
    // The descriptor never uses the entity it declares, so the document type alone is enough for
    // the refusal.
    EXPECT_EQ(0, Deploy(dir.File("doctype.ovf"), "d"));
    EXPECT_EQ(nullptr, Find("d"));
}

TEST_F(OvfDeployTest, DecoderTakesPaddingAfterTheEndButNothingElse) {
    struct Case {
        std::string stream;
        // Pieces of 7 or 1000 bytes do not line up with 512-byte sectors, so the decoder has to
        // join headers and data across calls.
        size_t piece;  // bytes per Feed
        bool accepted;
    } cases[] = {
        {Disks()[0].strStream, 1000, true},
        {Disks()[0].strStream + std::string(512, '\0'), 7, true},
        {Disks()[0].strStream + "more", 65536, false},
        {Disks()[0].strStream.substr(0, Disks()[0].strStream.size() / 2), 4096, false},  // cut short
    };
    for (const Case& c : cases) {
        // The disk starts as zeros and the decoder's callback fills in what it is given, so areas
        // that the stream leaves out still compare equal to the source.
        std::string disk(Disks()[0].strRaw.size(), '\0');
        VSphereSim::StreamVmdkDecoder decoder(disk.size(), [&](uint64_t at, const uint8_t* data, size_t n, std::string&) {
            disk.replace(at, n, reinterpret_cast<const char*>(data), n);
            return true;
        });
        std::string error;
        bool fed = true;
        // Feeding stops at the first refusal, which keeps its error text, and Finish is then not
        // called. A stream may be refused by either of them.
        for (size_t at = 0; fed && at < c.stream.size(); at += c.piece)
            fed = decoder.Feed(c.stream.data() + at, std::min(c.piece, c.stream.size() - at), error);
        EXPECT_EQ(c.accepted, fed && decoder.Finish(error)) << error;
        if (c.accepted) {
            EXPECT_TRUE(disk == Disks()[0].strRaw);
        }
    }
}

// A disk file of known bytes behind the read callback.
class OvfCallbackTest : public OvfDeployTest {
protected:
    // Opens an import directly through the bridge, without the clone operation, so that a test can
    // call the read callback itself and look at the import by its id.
    std::string Start() {
        VMInfoStructs::SVMInfo vm;
        vm.strVMName = "progress";
        vm.strHostName = "esx1";
        vm.strDatastoreName = "ds1";
        std::string id;
        std::vector<VMInfoStructs::SVMOptionValue> disks;
        EXPECT_EQ(1, obj->GetBridge()->StartOVFImport(Descriptor("appliance", Disks(), Capacities()), vm, id, disks,
                                                      {}));
        return id;
    }
};

TEST_F(OvfCallbackTest, CallbackGivesNoMoreThanAskedStopsAtTheSizeAndAbortsOnAShortFile) {
    const std::string id = Start();
    const std::string path = dir.Write("disk.vmdk", "0123456789");
    VMwareOVFImportFileUploader uploader(obj->GetBridge(), id);
    ASSERT_TRUE(uploader.Open(path));
    ASSERT_EQ(10u, uploader.GetSize());
    ASSERT_EQ(0, truncate(path.c_str(), 6));  // the file shrinks after its size was taken
    char buffer[16] = {};
    // As with a libcurl read callback, the room offered is size times count, here 1 * 4 bytes. Of
    // the 6 bytes left in the file this takes 4, and the next call gets the other 2 although it
    // offers 16.
    EXPECT_EQ(4u, VMwareOVFImport::UploadCallbackStatic(buffer, 1, 4, &uploader));
    EXPECT_EQ("0123", std::string(buffer, 4));
    EXPECT_EQ(2u, VMwareOVFImport::UploadCallbackStatic(buffer, 1, 16, &uploader));
    // Only 6 of the 10 announced bytes were there. Returning 0 would tell libcurl that the upload
    // is complete, so the callback aborts instead.
    EXPECT_EQ(static_cast<size_t>(CURL_READFUNC_ABORT), VMwareOVFImport::UploadCallbackStatic(buffer, 1, 16, &uploader));

    const std::string longer = dir.Write("longer.vmdk", "abcdef");
    VMwareOVFImportFileUploader grown(obj->GetBridge(), id);
    ASSERT_TRUE(grown.Open(longer));
    std::ofstream(longer, std::ios::app) << "ghij";  // grows after its size was taken
    // The size taken at Open was 6, so the four bytes added later are not sent, and the 0 that
    // follows is a normal end.
    EXPECT_EQ(6u, VMwareOVFImport::UploadCallbackStatic(buffer, 1, 16, &grown));
    EXPECT_EQ(0u, VMwareOVFImport::UploadCallbackStatic(buffer, 1, 16, &grown));
}

TEST_F(OvfCallbackTest, ProgressGoesAtOnceThenAfterThirtySecondsRounded) {
    // Set up before the uploader, so that the waiting time is counted on the fake clock and the
    // test need not sleep.
    ZxEnv::FakeTime clock;
    const std::string id = Start();
    const std::string path = dir.Write("disk.vmdk", "012");
    VMwareOVFImportFileUploader uploader(obj->GetBridge(), id);
    ASSERT_TRUE(uploader.Open(path));
    char buffer[4];
    VMwareOVFImport::UploadCallbackStatic(buffer, 1, 1, &uploader);
    EXPECT_EQ(1, world->CallCount("UpdateOVFImportProgress"));
    // One of three bytes is 33.3 percent, sent as 33.
    EXPECT_EQ(33, world->FindOvfImport(id)->nProgress);
    clock.Advance(30000);
    VMwareOVFImport::UploadCallbackStatic(buffer, 1, 1, &uploader);
    // Exactly 30000 milliseconds after the last report is still too early, so the second byte goes
    // unreported. One second later the third byte brings the report to 100.
    EXPECT_EQ(1, world->CallCount("UpdateOVFImportProgress"));
    clock.Advance(1000);
    VMwareOVFImport::UploadCallbackStatic(buffer, 1, 1, &uploader);
    EXPECT_EQ(2, world->CallCount("UpdateOVFImportProgress"));
    EXPECT_EQ(100, world->FindOvfImport(id)->nProgress);

    // An empty disk is complete without dividing by its size.
    const std::string empty = dir.Write("empty.vmdk", "");
    VMwareOVFImportFileUploader none(obj->GetBridge(), id);
    ASSERT_TRUE(none.Open(empty));
    // With a size of 0 the first call already returns 0, the normal end, and not an abort.
    EXPECT_EQ(0u, VMwareOVFImport::UploadCallbackStatic(buffer, 1, 4, &none));
    EXPECT_EQ(100, world->FindOvfImport(id)->nProgress);
}

}  // namespace
