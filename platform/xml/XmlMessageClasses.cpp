// Every message class of the library. A class missing here is not found by
// family and id or by a document's root element (a static link keeps only
// the class files that something names, and this list names them all).
#include "platform/xml/XmlMessageClasses.h"

#include "platform/xml/CNSessionOnDemand.h"
#include "platform/xml/CommonUserPassword.h"
#include "platform/xml/EVGuiVMInventoryInfo.h"
#include "platform/xml/IdxMetadataVirtualServer.h"
#include "platform/xml/KBRCustomize.h"
#include "platform/xml/VirtualServerDiskBlockInfo.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "platform/xml/VirtualServerSnapMountInfo.h"
#include "platform/xml/VirtualServerVMArchiving.h"
#include "platform/xml/VirtualServerVMConfig.h"

namespace ZxXml {

// Gives the catalogue its classes as getters, not objects, so building the list constructs no
// class table; RegisterLibraryClasses later calls each getter through Add. Order matters only when
// two entries clash over family and id or over the element name: the earlier one stays, the later
// one is left out of both maps and its qualified name goes to the conflicts, while the entries
// after it are still registered.
const std::vector<XmlClassGetter>& LibraryMessageClasses()
{
    // A new class needs its header among the includes as well as a line here. Taking the address
    // of its Class function is what makes a static link keep the file that defines it. The vector
    // is filled on the first call and is const, so threads can read it together afterwards. The
    // family notes only group the lines; the family used for lookup comes from each class's own
    // table.
    static const std::vector<XmlClassGetter> c_classes = {
        // EVGui (family 13)
        &EVGui::VMInventoryInfo::Class,
        // VirtualServer (family 26)
        &VirtualServer::VMConfig::Class,
        &VirtualServer::VMConfig_Disk::Class,
        &VirtualServer::VMConfig_NetworkCard::Class,
        &VirtualServer::VMConfig_Tag::Class,
        &VirtualServer::VMConfig_SecurityGroup::Class,
        &VirtualServer::DiskBlockInfo::Class,
        &VirtualServer::DiskBlockInfo_BlockMap::Class,
        &VirtualServer::DiskBlockInfo_MapExtent::Class,
        &VirtualServer::DiskBlockInfo_Areas::Class,
        &VirtualServer::DiskBlockInfo_AreaExtent::Class,
        &VirtualServer::DiskBlockInfo_Metadata::Class,
        &VirtualServer::VMArchivingData::Class,
        &VirtualServer::VMSnapBackup::Class,
        &VirtualServer::Backup::Class,
        &VirtualServer::Backup_Datastores::Class,
        &VirtualServer::VMDatastoreInfo::Class,
        &VirtualServer::VMDatastoreInfo_VMs::Class,
        &VirtualServer::VMDatastoreInfo_Extents::Class,
        &VirtualServer::ExtentsInfo::Class,
        &VirtualServer::VMInfo::Class,
        &VirtualServer::vmDisk::Class,
        &VirtualServer::XenTuple::Class,
        &VirtualServer::VMLoginKeyPair::Class,
        &VirtualServer::VMLoginKeyPairs::Class,
        &VirtualServer::VMNetworkSecurityGroup::Class,
        &VirtualServer::VMNetworkSecurityGroups::Class,
        &VirtualServer::VMWareMountSnapInfo::Class,
        &VirtualServer::VMWareMountSnapLunMapping::Class,
        &VirtualServer::VMWareMountSnapDSInfoMapping::Class,
        &VirtualServer::OrigDSToMountedDSMapping::Class,
        &VirtualServer::OrigLUNUUIDToMountedLUNUUIDMapping::Class,
        &VirtualServer::OrigLunNameToLocalDiskMapping::Class,
        &VirtualServer::SourceToTargetHostNameMapping::Class,
        // CNSession (family 9)
        &CNSession::LaunchOnDemandServiceDetails::Class,
        &CNSession::LaunchOnDemandServiceReq::Class,
        // Common (family 20)
        &Common::UserPassword::Class,
        // IdxMetadata (family 101)
        &IdxMetadata::VirtualServerIdxMetaData::Class,
        &IdxMetadata::VMNetworks::Class,
        &IdxMetadata::VMNetwork::Class,
        // KBR (family 104)
        &KBR::KBRDiskInfo::Class,
        &KBR::KBRError::Class,
        &KBR::VMIPAddressOptions::Class,
        &KBR::VSVMCustomizeReq::Class,
        &KBR::VSVMCustomizeResp::Class,
    };
    // Refers to the static above, so the result stays valid after the call and no copy is made.
    return c_classes;
}

}  // namespace ZxXml
