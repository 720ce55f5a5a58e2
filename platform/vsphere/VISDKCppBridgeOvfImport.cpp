// OVF import of the simulated bridge: the descriptor is read through the XML
// layer (no document type, no entity), the machine is made with empty
// disks, and each disk file of the package gets an upload address on the
// world's loopback endpoint.
#include <algorithm>
#include <cstdlib>

#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"
#include "platform/xml/XMLDecoder.h"

namespace VISDKCppBridge {

namespace {
// Disks beyond 62 TiB do not exist on a host.
const unsigned long long c_maxDiskBytes = 62ull << 40;

// Element and attribute names are compared without their namespace prefix, so ovf:Envelope and
// Envelope both match "Envelope". The descriptor is free to choose its prefixes.
std::string LocalName(const std::string& qualified) {
    const size_t colon = qualified.find(':');
    return colon == std::string::npos ? qualified : qualified.substr(colon + 1);
}

// Returns a pointer into the element, valid only while the tree lives. Null means the attribute is
// absent, which callers tell apart from an attribute that is present but empty.
const std::string* Attribute(const SXmlElement& e, const char* local) {
    for (const auto& a : e.attributes)
        if (LocalName(a.first) == local) return &a.second;
    return nullptr;
}

// Looks at direct children only and keeps document order. The pointers refer into the element's
// own child list, so the tree must outlive the result and stay unchanged.
std::vector<const SXmlElement*> Children(const SXmlElement& e, const char* local) {
    std::vector<const SXmlElement*> out;
    for (const auto& c : e.children)
        if (LocalName(c.strName) == local) out.push_back(&c);
    return out;
}

// Text of the first matching child. A missing child and one without text both give an empty
// string, so callers cannot tell them apart.
std::string ChildText(const SXmlElement& e, const char* local) {
    auto found = Children(e, local);
    return found.empty() ? std::string() : found.front()->strText;
}

// A whole number of the descriptor (digits only).
bool Number(const std::string& text, unsigned long long& value) {
    // The limit of 19 digits rules out overflow: 9999999999999999999 still fits in 64 bits, while
    // 20 digits might not. On failure the value keeps what it held before.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// Allocation units "byte" or "byte * 2^N" as a number of bytes.
bool UnitBytes(const std::string& units, unsigned long long& bytes) {
    std::string compact;
    for (char c : units)
        if (c != ' ') compact += c;
    if (compact.empty() || compact == "byte") {
        bytes = 1;
        return true;
    }
    unsigned long long power = 0;
    // The order of the tests matters: substr(7) is reached only once the seven-character prefix
    // has matched. The cap of 50 keeps the shift defined and the result above zero, which the
    // capacity check relies on when it divides by the unit.
    if (compact.compare(0, 7, "byte*2^") != 0 || !Number(compact.substr(7), power) || power > 50) return false;
    bytes = 1ull << power;
    return true;
}

struct OvfDisk {
    std::string strFile;  // the package's name of its file; empty for a blank disk
    // In bytes, with the allocation units already applied.
    unsigned long long ullCapacity = 0;
};

// What the import takes from the descriptor. A zero in nCpus or llMemoryMB means no usable value
// was found, and the new machine record then keeps its own.
struct OvfMachine {
    std::string strName;
    int nCpus = 0;
    long long llMemoryMB = 0;
    std::vector<OvfDisk> disks;
};

// Fills the machine from the XML tree or returns false with a message in error. The output may be
// partly filled on failure, so callers must drop it then.
bool ReadDescriptor(const std::string& text, OvfMachine& out, std::string& error) {
    XMLDecoder decoder;
    SXmlElement root;
    const int rc = decoder.decodeTree(text, root);
    if (rc != kXmlOk) {
        error = std::string("The OVF descriptor is not valid: ") + XmlErrorText(rc) + " " + decoder.LastErrorText();
        return false;
    }
    if (LocalName(root.strName) != "Envelope") {
        error = "The OVF descriptor has no Envelope.";
        return false;
    }
    std::vector<std::pair<std::string, std::string>> files;  // id, href
    // Files are collected in a pass of their own before the disks, because a Disk refers to a File
    // by id. The sections may therefore stand in any order in the descriptor.
    for (const SXmlElement* refs : Children(root, "References"))
        for (const SXmlElement* f : Children(*refs, "File")) {
            const std::string* id = Attribute(*f, "id");
            const std::string* href = Attribute(*f, "href");
            if (!id || !href) {
                error = "A File of the OVF descriptor lacks its id or href.";
                return false;
            }
            files.emplace_back(*id, *href);
        }
    for (const SXmlElement* section : Children(root, "DiskSection"))
        for (const SXmlElement* d : Children(*section, "Disk")) {
            OvfDisk disk;
            const std::string* capacity = Attribute(*d, "capacity");
            const std::string* units = Attribute(*d, "capacityAllocationUnits");
            unsigned long long count = 0, unit = 1;
            // Dividing the limit by the unit avoids an overflow in the product computed below. For
            // capacity 40 in "byte * 2^30" the quotient is 63488, so 40 passes and gives
            // 42949672960 bytes. With 2^50 the quotient is 0 and any count is refused.
            if (!capacity || !Number(*capacity, count) || !UnitBytes(units ? *units : "", unit) || count == 0 ||
                count > c_maxDiskBytes / unit) {
                error = "A Disk of the OVF descriptor has no usable capacity.";
                return false;
            }
            disk.ullCapacity = count * unit;
            // A Disk without fileRef is a blank one and keeps an empty strFile. A reference that
            // leads to no href fails the whole descriptor; if an id occurs twice, the last href is
            // taken.
            if (const std::string* ref = Attribute(*d, "fileRef")) {
                for (const auto& f : files)
                    if (f.first == *ref) disk.strFile = f.second;
                if (disk.strFile.empty()) {
                    error = "The OVF descriptor names no File [" + *ref + "].";
                    return false;
                }
            }
            out.disks.push_back(disk);
        }
    auto systems = Children(root, "VirtualSystem");
    if (systems.empty()) {
        error = "The OVF descriptor has no VirtualSystem.";
        return false;
    }
    // Only the first VirtualSystem is imported. Its Name text is preferred, and the id attribute
    // stands in when that is empty.
    const SXmlElement& system = *systems.front();
    out.strName = ChildText(system, "Name");
    if (out.strName.empty() && Attribute(system, "id")) out.strName = *Attribute(system, "id");
    for (const SXmlElement* hw : Children(system, "VirtualHardwareSection"))
        for (const SXmlElement* item : Children(*hw, "Item")) {
            unsigned long long type = 0, quantity = 0, unit = 1;
            // An Item whose type or quantity is not a plain number is skipped rather than refused,
            // since hardware other than processors and memory is not used here.
            if (!Number(ChildText(*item, "ResourceType"), type) || !Number(ChildText(*item, "VirtualQuantity"), quantity))
                continue;
            // Resource type 3 is the processor count and type 4 the memory. A count outside 1 to
            // 768 is ignored, and a later valid Item replaces an earlier one.
            if (type == 3 && quantity > 0 && quantity <= 768) out.nCpus = static_cast<int>(quantity);
            const std::string units = ChildText(*item, "AllocationUnits");
            if (type == 4 && quantity > 0) {
                // memory is given in megabytes unless its units say otherwise
                if (!units.empty() && !UnitBytes(units, unit)) continue;
                // Both forms go through bytes: 4096 without units stays 4096 MB, and 4 in "byte *
                // 2^30" also gives 4096. Less than one megabyte rounds down to 0, which counts as
                // not given.
                const unsigned long long bytes = units.empty() ? quantity << 20 : quantity * unit;
                out.llMemoryMB = static_cast<long long>(bytes >> 20);
            }
        }
    return true;
}

// Accepts a plain name or a datastore path: "[ds1] folder/x" gives "ds1". An opening bracket that
// is never closed gives an empty name.
std::string DatastoreName(const std::string& text) {
    if (text.size() >= 2 && text.front() == '[') {
        const size_t close = text.find(']');
        return close == std::string::npos ? std::string() : text.substr(1, close - 1);
    }
    return text;
}
}  // namespace

// Checks come first, then files are made, then the machine and the import are recorded. The output
// parameters are written only at the end, so a failed call leaves them as the caller passed them.
int CVISDKCppBridge::StartOVFImport(const std::string& descriptor, VMInfoStructs::SVMInfo& spec,
                                    std::string& importId, std::vector<VMInfoStructs::SVMOptionValue>& disks,
                                    const std::vector<VMInfoStructs::SVMOptionValue>&) {
    if (!Begin("StartOVFImport", CallArgs({spec.strVMName, spec.strHostName, spec.strDatastoreName}), true)) return 0;
    OvfMachine machine;
    std::string error;
    if (!ReadDescriptor(descriptor, machine, error)) return Fail(error);
    VISDKCppBridge::WorldCallHold hold(*m_world);
    const std::string name = spec.strVMName.empty() ? machine.strName : spec.strVMName;
    std::string host = spec.strHostName;
    if (host.empty() && !m_world->hosts.empty()) host = m_world->hosts.front().strName;
    VSphereSim::SimHost* h = nullptr;
    // An empty refusal means the name and host are accepted. Only after that test is h
    // dereferenced.
    const std::string refusal = m_world->NewVMRefusal(name, host, h);
    if (!refusal.empty()) return Fail(refusal);
    VSphereSim::SimDatastore* ds = nullptr;
    if (!spec.strDatastoreName.empty()) {
        ds = m_world->FindDatastore(DatastoreName(spec.strDatastoreName));
    } else {
        // With no datastore requested, the first one mounted on the chosen host is taken; the test
        // on ds keeps later matches from replacing it.
        for (auto& d : m_world->datastores)
            for (const auto& mounted : d.hosts)
                if (!ds && mounted == h->strName) ds = &d;
    }
    if (!ds || !ds->bAccessible) return Fail("Datastore [" + spec.strDatastoreName + "] is not accessible.");
    std::string address;
    // The endpoint is obtained before any file is written, so a failure here leaves nothing to
    // remove.
    if (!m_world->UploadEndpoint(address, error)) return Fail(error);

    VSphereSim::SimVM vm = m_world->NewMachineRecord(name, *h, ds->strName, spec.strResourcePool);
    if (machine.nCpus > 0) vm.nNumCPU = machine.nCpus;
    if (machine.llMemoryMB > 0) vm.llMemoryMB = machine.llMemoryMB;
    const std::string vmx = "displayName = \"" + name + "\"\nuuid.bios = \"" +
                            VSphereSim::World::ConfigUuid(vm.strGuid) + "\"\nvc.uuid = \"" +
                            VSphereSim::World::ConfigUuid(vm.strInstanceUuid) + "\"\nnumvcpus = \"" +
                            std::to_string(vm.nNumCPU) + "\"\nmemsize = \"" + std::to_string(vm.llMemoryMB) + "\"\n";
    if (!m_world->WriteDatastoreFile(vm.strConfigFile, vmx, error)) return Fail(error);

    VSphereSim::World::SimOvfImport import;
    import.strId = m_world->NewMoref("import");
    import.strVMMoref = vm.strMoref;
    std::vector<VMInfoStructs::SVMOptionValue> uploads;
    for (size_t i = 0; i < machine.disks.size(); ++i) {
        VSphereSim::SimDisk disk;
        // The first disk carries the bare machine name and later ones a suffix: for machine "web"
        // on "ds1", "[ds1] web/web.vmdk", then "[ds1] web/web_1.vmdk".
        disk.strFile = "[" + ds->strName + "] " + name + "/" + name + (i ? "_" + std::to_string(i) : "") + ".vmdk";
        disk.llCapacity = static_cast<long long>(machine.disks[i].ullCapacity);
        disk.nKey = 2000 + static_cast<int>(i);
        // Index 6 gives unit 6 and index 7 gives unit 8.
        disk.nUnit = static_cast<int>(i < 7 ? i : i + 1);  // unit 7 is the controller's
        disk.strLabel = "Hard disk " + std::to_string(i + 1);
        disk.strUuid = m_world->NewUuid();
        bool made = m_world->CreateDiskFiles(disk, false, error);
        if (made) vm.disks.push_back(disk);
        // The disks are written to the configuration once, after the last one has been made and
        // vm.disks is complete. A disk that could not be made is not in that list, so the rollback
        // deletes just those made before it. Deletion of the configuration file reports into a
        // separate string, which keeps the original error for the caller.
        if (!made || (i + 1 == machine.disks.size() && !m_world->WriteConfigDisks(vm, error))) {
            for (auto& d : vm.disks) m_world->DeleteDiskFiles(d);
            std::string ignored;
            m_world->DeleteDatastoreFile(vm.strConfigFile, ignored);
            return Fail(error);
        }
        // A blank disk is complete once created and gets no upload address.
        if (machine.disks[i].strFile.empty()) continue;
        VSphereSim::World::SimOvfImportDisk wanted;
        // Two numberings meet here: nDisk is the position among all disks of the machine, while
        // the address ends in the position among the uploads. If the first disk is blank and the
        // second has a file, nDisk is 1 but the address ends in /0.
        wanted.nDisk = i;
        VMInfoStructs::SVMOptionValue upload;
        upload.strKey = machine.disks[i].strFile;
        upload.strValue = address + "/nfc/" + import.strId + "/" + std::to_string(import.disks.size());
        import.disks.push_back(wanted);
        uploads.push_back(upload);
    }
    // The machine joins the world only now, when its files exist, so the failures above never
    // leave a half-made entry in the list.
    m_world->vms.push_back(vm);
    m_world->ovfImports.push_back(import);
    m_world->Log("Import [" + import.strId + "] of virtual machine [" + name + "] started", vm.strHost);
    importId = import.strId;
    disks = uploads;
    spec.strVMName = name;
    // The caller is given the kind of identifier this bridge is set to use; FinishOVFImport makes
    // the same choice.
    spec.strVMGuid = m_bUseInstanceUuid ? vm.strInstanceUuid : vm.strGuid;
    spec.strMoref = vm.strMoref;
    return 1;
}

int CVISDKCppBridge::FinishOVFImport(const std::string& importId, VMInfoStructs::SVMInfo& spec) {
    if (!Begin("FinishOVFImport", CallArgs({importId, spec.strVMName}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    auto& imports = m_world->ovfImports;
    auto it = std::find_if(imports.begin(), imports.end(),
                           [&](const VSphereSim::World::SimOvfImport& i) { return i.strId == importId; });
    if (it == imports.end()) return Fail("The import [" + importId + "] is not known.");
    // A copy is needed because erase invalidates the iterator. Erasing before the checks means an
    // id can be finished once, whatever the outcome: a second call reports it as not known.
    const VSphereSim::World::SimOvfImport import = *it;
    imports.erase(it);
    // The number in the message counts uploads, not disks of the machine. An import with blank
    // disks only has nothing to wait for and passes.
    for (size_t i = 0; i < import.disks.size(); ++i)
        if (!import.disks[i].bUploaded)
            return Fail("Disk " + std::to_string(i) + " of import [" + importId + "] was not uploaded.");
    // The machine is looked up again by its reference, since it may have been removed between
    // start and finish.
    VSphereSim::SimVM* vm = m_world->FindVMByMoref(import.strVMMoref);
    if (!vm) return Fail("The virtual machine of import [" + importId + "] is gone.");
    spec.strVMName = vm->strName;
    spec.strVMGuid = m_bUseInstanceUuid ? vm->strInstanceUuid : vm->strGuid;
    spec.strMoref = vm->strMoref;
    m_world->Log("Import [" + importId + "] of virtual machine [" + vm->strName + "] completed", vm->strHost);
    return 1;
}

// Records the caller's figure and nothing more: reaching 100 does not complete the import, and
// FinishOVFImport looks at the uploaded disks instead. Both 0 and 100 are accepted, and a value
// may be lower than the one before.
int CVISDKCppBridge::UpdateOVFImportProgress(const std::string& importId, int percent) {
    if (!Begin("UpdateOVFImportProgress", CallArgs({importId, std::to_string(percent)}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    VSphereSim::World::SimOvfImport* import = m_world->FindOvfImport(importId);
    if (!import) return Fail("The import [" + importId + "] is not known.");
    if (percent < 0 || percent > 100) return Fail("Invalid progress [" + std::to_string(percent) + "].");
    import->nProgress = percent;
    return 1;
}

}  // namespace VISDKCppBridge
