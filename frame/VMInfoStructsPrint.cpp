// Debug printers of the shared records. They write at the given level (2
// unless a level is passed), indent with tabs and print every value in
// brackets. No printer reaches a credential: records that carry one
// (SHostCredentials, GuestCtx) have no printer.
#include <string>

#include "VMInfoStructs.h"
#include "platform/log/EvDebug.h"

namespace VMInfoStructs {

namespace {

// n + 1 tab characters.
std::string IndentText(int indent) { return std::string(indent >= 0 ? static_cast<size_t>(indent) + 1 : 0, '\t'); }

}  // namespace

// Prints each VM's own lines, then its file layout, then its disks. With indent 1 the VM line has
// two tabs, the layout's files three, the layout's disks four and the VM's own disks three, which
// tells the two disk lists apart.
void SVMInfo::DebugPrintVMList(const std::vector<SVMInfo>& list, int indent) {
    const std::string tabs = IndentText(indent);
    // t points into tabs, so the string must stay a named local that outlives every use of t. The
    // other printers rely on the same arrangement.
    const char* t = tabs.c_str();
    for (size_t i = 0; i < list.size(); ++i) {
        const SVMInfo& vm = list[i];
        g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s VM [%d]=[%s] GUID=[%s]", t, static_cast<int>(i),
                           vm.strVMName.c_str(), vm.strVMGuid.c_str());
        g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s\t GuestOS=[%s]", t, vm.strGuestOSName.c_str());
        g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s\t ConfigFile=[%s]", t, vm.strConfigFilePath.c_str());
        // The level is passed on explicitly as 2, so the nested lines appear together with the VM
        // lines above them.
        SFilelayout::DebugFileList(vm.fileLayout, indent + 1, 2);
        SDisk::DebugPrintDiskList(vm.vecDisks, indent + 1, 2);
    }
}

// Prints the layout's files at the given depth and its disks one tab deeper, both at the caller's
// level. The loops do not ask whether that level is enabled, so a long list costs one logger call
// per line either way.
void SFilelayout::DebugFileList(const SFilelayout& layout, int indent, int level) {
    const std::string tabs = IndentText(indent);
    for (size_t i = 0; i < layout.vecFiles.size(); ++i) {
        g_evEvent.DebugLvl(level, __PRETTY_FUNCTION__, "%s File Name:[%d]=[%s] ", tabs.c_str(), static_cast<int>(i),
                           layout.vecFiles[i].strFileName.c_str());
    }
    SDisk::DebugPrintDiskList(layout.vecDisks, indent + 1, level);
}

// Prints each disk as a block of lines, followed by its flat child chain one tab deeper. The
// number in brackets is the position in the list being printed, so child numbers start again at 0
// under every disk.
void SDisk::DebugPrintDiskList(const std::vector<SDisk>& list, int indent, int level) {
    const std::string tabs = IndentText(indent);
    // Kept as a named string for the same reason as tabs: ct points into it during the whole loop.
    const std::string childTabs = tabs + "\t";
    const char* t = tabs.c_str();
    const char* ct = childTabs.c_str();
    for (size_t i = 0; i < list.size(); ++i) {
        const SDisk& disk = list[i];
        // The logger takes printf-style arguments, and %d needs an int where the index is a
        // size_t.
        const int n = static_cast<int>(i);
        g_evEvent.DebugLvl(level, __PRETTY_FUNCTION__, "%s disk [%d] FileName=[%s]", t, n, disk.strFileName.c_str());
        g_evEvent.DebugLvl(level, __PRETTY_FUNCTION__, "%s disk [%d] DispName=[%s]", t, n,
                           disk.strDisplayName.c_str());
        g_evEvent.DebugLvl(level, __PRETTY_FUNCTION__, "%s disk [%d] Guid=[%s]", t, n, disk.strDiskGuid.c_str());
        g_evEvent.DebugLvl(level, __PRETTY_FUNCTION__, "%s disk [%d] DiskType=%d=[%s]", t, n,
                           static_cast<int>(disk.eDiskType), DiskType2Str(disk.eDiskType));
        // The cast makes the argument match %lld whatever integer type the field has. A new size
        // line needs the same cast.
        g_evEvent.DebugLvl(level, __PRETTY_FUNCTION__, "%s disk [%d] CurrSize=[%lld]", t, n,
                           static_cast<long long>(disk.llCurrSize));
        g_evEvent.DebugLvl(level, __PRETTY_FUNCTION__, "%s disk [%d] MaxSize=[%lld]", t, n,
                           static_cast<long long>(disk.llMaxSize));
        g_evEvent.DebugLvl(level, __PRETTY_FUNCTION__, "%s disk [%d] Parent=[%s]", t, n, disk.strParentPath.c_str());
        // Children appear in the order they are stored. For a chain built by AddToChildList that
        // puts each parent before the disks that depend on it.
        for (size_t k = 0; k < disk.vecChildDisks.size(); ++k) {
            const SChildDisk& child = disk.vecChildDisks[k];
            const int c = static_cast<int>(k);
            g_evEvent.DebugLvl(level, __PRETTY_FUNCTION__, "%s childDisk [%d] FileName=[%s]", ct, c,
                               child.strFileName.c_str());
            g_evEvent.DebugLvl(level, __PRETTY_FUNCTION__, "%s childDisk [%d] DispName=[%s]", ct, c,
                               child.strDisplayName.c_str());
            g_evEvent.DebugLvl(level, __PRETTY_FUNCTION__, "%s childDisk [%d] Guid=[%s]", ct, c,
                               child.strDiskGuid.c_str());
            // The type number stands in brackets here but without them on the disk's own line, so
            // a search of the log must allow for both forms.
            g_evEvent.DebugLvl(level, __PRETTY_FUNCTION__, "%s childDisk [%d] DiskType=[%d]=[%s]", ct, c,
                               static_cast<int>(child.eDiskType), DiskType2Str(child.eDiskType));
            g_evEvent.DebugLvl(level, __PRETTY_FUNCTION__, "%s childDisk [%d] CurrSize=[%lld]", ct, c,
                               static_cast<long long>(child.llCurrSize));
            g_evEvent.DebugLvl(level, __PRETTY_FUNCTION__, "%s childDisk [%d] MaxSize=[%lld]", ct, c,
                               static_cast<long long>(child.llMaxSize));
            // Ends each child's block with a line that holds only a space, without tabs.
            g_evEvent.DebugLvl(level, __PRETTY_FUNCTION__, " ");
        }
        // The same separator closes the whole disk, so a disk with children ends with two of these
        // lines in a row.
        g_evEvent.DebugLvl(level, __PRETTY_FUNCTION__, " ");
    }
}

// Prints name, UUID, path and the two sizes of each datastore. Sizes appear as stored, without
// conversion. Accessibility and the SAN mark, which FindDatastoreByFreeSpace tests, are not shown,
// so this output alone does not explain its choice.
void SDatastoreInfo::DebugPrintDataStoreList(const std::vector<SDatastoreInfo>& list, int indent) {
    const std::string tabs = IndentText(indent);
    const char* t = tabs.c_str();
    for (size_t i = 0; i < list.size(); ++i) {
        const SDatastoreInfo& ds = list[i];
        g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s Data Store[%d]=[%s] ", t, static_cast<int>(i),
                           ds.strName.c_str());
        g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s Data UUID=[%s] ", t, ds.strUuid.c_str());
        g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s Data Path=[%s] ", t, ds.strPath.c_str());
        g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s\t Total Space available for data store=[%lld]", t,
                           static_cast<long long>(ds.llCapacity));
        g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s\t Total Free Space available for data store=[%lld]", t,
                           static_cast<long long>(ds.llFreeSpace));
    }
}

// Prints each host's name and cluster, then its VMs and storage adapters. The indent applies only
// to the host's own lines: the nested lists are always printed with indent 1, which means two
// tabs.
void SHostInfo::DebugPrintHostList(const std::vector<SHostInfo>& list, int indent) {
    const std::string tabs = IndentText(indent);
    const char* t = tabs.c_str();
    for (size_t i = 0; i < list.size(); ++i) {
        const SHostInfo& host = list[i];
        // A host without a name gets no heading, but its VMs and adapters are still printed. The
        // index is the position in the list, so the printed host numbers can have gaps.
        if (!host.strHostName.empty()) {
            g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s Host[%d]=[%s]", t, static_cast<int>(i),
                               host.strHostName.c_str());
        }
        // The cluster name depends on the flag alone, so a clustered host with an empty name
        // prints empty brackets.
        if (host.bInCluster) {
            g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s ClusterName=[%s]", t, host.strClusterName.c_str());
        }
        SVMInfo::DebugPrintVMList(host.vecVMs, 1);
        SHostStorageAdapterInfo::DebugPrintAdapterList(host.vecStorageAdapters, 1);
    }
}

// Prints all fields of every adapter whatever its type. Fields that are not filled therefore show
// as empty brackets, which is normal output and not a failed read.
void SHostStorageAdapterInfo::DebugPrintAdapterList(const std::vector<SHostStorageAdapterInfo>& list, int indent) {
    const std::string tabs = IndentText(indent);
    const char* t = tabs.c_str();
    for (size_t i = 0; i < list.size(); ++i) {
        const SHostStorageAdapterInfo& a = list[i];
        // Only this line carries the adapter's index; the lines after it belong to the same
        // adapter until the next AdapterType line.
        g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s AdapterType[%d]=[%s] ", t, static_cast<int>(i),
                           a.strAdapterType.c_str());
        g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s strFCNWWPN=[%s] ", t, a.strFCNWWPN.c_str());
        g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s strFCWWPN=[%s] ", t, a.strFCWWPN.c_str());
        g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s strIscsiAlias=[%s] ", t, a.strIscsiAlias.c_str());
        g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s strIscsiName=[%s] ", t, a.strIscsiName.c_str());
        g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s strRemoteHost=[%s] ", t, a.strRemoteHost.c_str());
        g_evEvent.DebugLvl(2, __PRETTY_FUNCTION__, "%s strRemotePath=[%s] ", t, a.strRemotePath.c_str());
    }
}

}  // namespace VMInfoStructs
