// The VM tag file of CVMWareInfo: the vSphere tags of a machine kept beside
// its backed-up configuration files ("VMTags.xml") and attached again to the
// restored machine.
#include "platform/file/CWqFile.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/xml/EVGuiVMInventoryInfo.h"
#include "platform/xml/vsXMLFile.h"
#include "vmware/VMWareInfo.h"

namespace {
// Writer and reader both build their path from this name through TagFilePath, so the two cannot
// drift apart.
const char* const kTagFileName = "VMTags.xml";
// Value of the type field that marks an item of the file as a tag.
const long long kTagItemType = 34;

std::string TagFilePath(const std::string& folder) { return folder + "/" + kTagFileName; }
}  // namespace

// Writes the tags as child items of one root object. The file is written even when the VM has no
// tags, which lets RestoreVMTags treat a missing file as an error and not as "no tags".
bool CVMWareInfo::GenerateTagInfoFile(const char* folder, const VMInfoStructs::SVMInfo& vm,
                                      const std::vector<VMInfoStructs::SInventoryInfo>& tags, time_t backupTime) {
    // An empty folder would put the file at the root of the proxy.
    if (!folder || !*folder) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No folder given for VMTags file");
        return false;
    }
    std::string path = TagFilePath(folder);
    CNMessageList items;
    for (const auto& tag : tags) {
        // The list may hold other kinds of inventory entries; only tags go into the file.
        if (tag.eType != VMInfoStructs::INVENTORY_TYPE_TAG) continue;
        EVGui::VMInventoryInfo item;
        // The numbers and keys of these fields are the file's format. RestoreVMTags reads them
        // back with the same ones, for example the type written here with 2 and 5 is tested with
        // isSet(2) and read with getint64(5), so change both sides together.
        item.setstring(1, 1, tag.strName, EVGui::kVMInventoryInfoKey, EVGui::kVMInventoryInfoNameKey);
        item.setstring(3, 6, tag.strId, EVGui::kVMInventoryInfoKey, EVGui::kVMInventoryInfoIdKey);
        item.setint64(2, 5, kTagItemType, EVGui::kVMInventoryInfoKey, EVGui::kVMInventoryInfoTypeKey);
        items.push_back(item);
    }
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Found [%lu] tag(s) to backup for vm moref[%s]",
                       static_cast<unsigned long>(items.size()), vm.strMoref.c_str());

    EVGui::VMInventoryInfo root;
    root.setlistobject(6, 12, items, EVGui::kVMInventoryInfoKey, EVGui::kVMInventoryInfoChildrenKey);
    vsXMLFile file(path);
    if (!file.Save(root)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to save VMTags file");
        return false;
    }
    // Done after the save, because writing the file would renew its modification time.
    CWqFile::SetTimes(path, 0, backupTime, 0);
    return true;
}

// Returns true when the tags were attached and also when the file holds none; a missing folder, a
// missing or unreadable file and a failed attach give false. The tags go to m_newVMInfo, the
// restored machine, not to the one they were read from.
bool CVMWareInfo::RestoreVMTags(const RestoreCtx& ctx) {
    if (ctx.m_strConfigFolder.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No folder given for VMTags file");
        return false;
    }
    std::string path = TagFilePath(ctx.m_strConfigFolder);
    const std::string& moref = ctx.m_newVMInfo.strMoref;
    vsXMLFile file(path);
    if (!file.Exists()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VMTags file [%s] not found", path.c_str());
        return false;
    }
    EVGui::VMInventoryInfo root;
    if (!file.Load(root)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read VMTags xml file [%s]", path.c_str());
        return false;
    }
    // A root without a child list means there is nothing to attach, which is a success.
    if (!root.isSet(6, EVGui::kVMInventoryInfoKey, EVGui::kVMInventoryInfoChildrenKey)) return true;

    const CNMessageList& items =
        root.getlistobject(6, 12, EVGui::kVMInventoryInfoKey, EVGui::kVMInventoryInfoChildrenKey);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Found [%lu] tag(s) to attach to vm moref[%s]",
                    static_cast<unsigned long>(items.size()), moref.c_str());
    std::vector<VMInfoStructs::SInventoryInfo> tags;
    for (const auto& item : items) {
        // The type must be present and equal to kTagItemType; other items are passed over, so they
        // never reach the attach call as tags.
        if (!item.isSet(2, EVGui::kVMInventoryInfoKey, EVGui::kVMInventoryInfoTypeKey) ||
            item.getint64(5, EVGui::kVMInventoryInfoKey, EVGui::kVMInventoryInfoTypeKey) != kTagItemType)
            continue;
        VMInfoStructs::SInventoryInfo tag;
        tag.strName = item.getstring(1, 1, EVGui::kVMInventoryInfoKey, EVGui::kVMInventoryInfoNameKey);
        tag.strId = item.getstring(3, 6, EVGui::kVMInventoryInfoKey, EVGui::kVMInventoryInfoIdKey);
        // Set directly, since the test above has already established that the item is a tag.
        tag.eType = VMInfoStructs::INVENTORY_TYPE_TAG;
        tags.push_back(tag);
    }
    // Catches a list that is empty or holds only items of other types, and saves a server call
    // with no tags.
    if (tags.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Found no tags to attach to vm moref[%s]", moref.c_str());
        return true;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Attaching [%lu] tag(s) to vm moref[%s]",
                    static_cast<unsigned long>(tags.size()), moref.c_str());
    if (!m_pBridge || !m_pBridge->AttachTagsToVM(moref, tags)) return false;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Tag(s) attached successfully to vm moref[%s]", moref.c_str());
    return true;
}

// The metadata of a VMware machine is collected by the mount itself.
int CVMWareInfo::CollectMetadata(const MountCtx&) { return 1; }
