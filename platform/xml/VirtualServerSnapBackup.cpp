// Field tables of the snapshot backup metadata document. Names follow
// platform/xml/README.md; sizes are bytes.
#include "platform/xml/VirtualServerSnapBackup.h"

namespace VirtualServer {

// The table is built on the first call and kept until the process ends; concurrent first calls
// still build it once. The item class is passed as a function, so building this table does not
// build Backup's, and the order of the definitions does not matter.
const CXmlMessageClass& VMSnapBackup::Class()
{
    // An object list takes two levels in the XML: one element named after the field, then one
    // element per item named after the item class, here VMSnapBackup/backups/Backup.
    static const CXmlMessageClass c_class(26, 13, "VirtualServer::VMSnapBackup", "VMSnapBackup", 0, {
        XmlObjectList(1, 1, "backups", &Backup::Class),
    });
    return c_class;
}

// Text and number fields are attributes of the element, objects and lists are child elements.
// XMLDecoder treats a jobId written as a child element as unknown: strict decoding refuses it,
// otherwise it is skipped and jobId stays unset.
const CXmlMessageClass& Backup::Class()
{
    // In these tables the tag after a text field is four higher, after any other kind one higher:
    // status 3, version 7, collectMetadata 11, linuxProxy 12. Following that pattern, a field
    // added after anyDiskFiltered (19, 28) would be (20, 29).
    static const CXmlMessageClass c_class(26, 12, "VirtualServer::Backup", "Backup", 0, {
        XmlInt64(1, 1, "jobId"),
        XmlInt64(2, 2, "vmCount"),
        XmlText(3, 3, "status"),
        XmlText(4, 7, "version"),
        XmlInt64(5, 11, "collectMetadata"),
        XmlInt64(6, 12, "linuxProxy"),
        XmlInt64(7, 13, "linuxProxyOption"),
        XmlInt64(8, 14, "metadataOption"),
        XmlInt64(9, 15, "backupType"),
        XmlInt64(10, 16, "backupLevel"),
        XmlInt64(11, 17, "transportMode"),
        XmlInt64(12, 18, "mountMethod"),
        XmlInt64(13, 19, "crashConsistent"),
        XmlObject(14, 20, "datastores", &Backup_Datastores::Class),
        XmlInt64(15, 21, "snapEngineId"),
        XmlInt64(16, 22, "vmCentric"),
        XmlInt64(17, 23, "diskBlockInfoCollected"),
        XmlText(18, 24, "servicePackVersion"),
        XmlInt64(19, 28, "anyDiskFiltered"),
    });
    return c_class;
}

// An object field's element carries the field's name, not the class name, so the path is
// Backup/datastores/datastores/VMDatastoreInfo: the outer element is Backup's object field, the
// inner one the list declared here.
const CXmlMessageClass& Backup_Datastores::Class()
{
    static const CXmlMessageClass c_class(26, 11, "VirtualServer::Backup_Datastores", "Backup_Datastores", 0, {
        XmlObjectList(1, 1, "datastores", &VMDatastoreInfo::Class),
    });
    return c_class;
}

// Both holders repeat their field name one level down: vms/vms/VMInfo and luns/luns/ExtentsInfo.
const CXmlMessageClass& VMDatastoreInfo::Class()
{
    static const CXmlMessageClass c_class(26, 10, "VirtualServer::VMDatastoreInfo", "VMDatastoreInfo", 0, {
        XmlText(1, 1, "name"),
        XmlText(2, 5, "uuid"),
        XmlText(3, 9, "type"),
        XmlInt64(4, 13, "archiveFileId"),
        XmlInt64(5, 14, "capacity"),
        XmlInt64(6, 15, "usedSpace"),
        XmlObject(7, 16, "vms", &VMDatastoreInfo_VMs::Class),
        XmlObject(8, 17, "luns", &VMDatastoreInfo_Extents::Class),
    });
    return c_class;
}

const CXmlMessageClass& VMDatastoreInfo_VMs::Class()
{
    static const CXmlMessageClass c_class(26, 8, "VirtualServer::VMDatastoreInfo_VMs", "VMDatastoreInfo_VMs", 0, {
        XmlObjectList(1, 1, "vms", &VMInfo::Class),
    });
    return c_class;
}

const CXmlMessageClass& VMDatastoreInfo_Extents::Class()
{
    static const CXmlMessageClass c_class(26, 9, "VirtualServer::VMDatastoreInfo_Extents", "VMDatastoreInfo_Extents",
                                          0, {
        XmlObjectList(1, 1, "luns", &ExtentsInfo::Class),
    });
    return c_class;
}

// With text fields only, the tag is 1 + 4 * (index - 1); iscsiName, index 9, gets 33.
const CXmlMessageClass& ExtentsInfo::Class()
{
    static const CXmlMessageClass c_class(26, 7, "VirtualServer::ExtentsInfo", "ExtentsInfo", 0, {
        XmlText(1, 1, "canonicalName"),
        XmlText(2, 5, "lunUuid"),
        XmlText(3, 9, "vendor"),
        XmlText(4, 13, "adapterType"),
        XmlText(5, 17, "inquiryData"),
        XmlText(6, 21, "remoteHost"),
        XmlText(7, 25, "remotePath"),
        XmlText(8, 29, "fcWWPN"),
        XmlText(9, 33, "iscsiName"),
    });
    return c_class;
}

// Indexes 6, 7, 9, 11 to 13 and 24 are not used. An index is therefore not a position: clientId
// has index 8 but is the sixth entry, and XMLDecoder stores its value under position 5. Closing
// the gaps would change which field an index names.
const CXmlMessageClass& VMInfo::Class()
{
    // The text list "files" has no item class; each entry is an element named "item", as in
    // VMInfo/files/item, and its text is the value.
    static const CXmlMessageClass c_class(26, 6, "VirtualServer::VMInfo", "VMInfo", 0, {
        XmlText(1, 1, "vmName"),
        XmlText(2, 5, "vmGuid"),
        XmlText(3, 9, "configFilePath"),
        XmlText(4, 13, "metadataName"),
        XmlText(5, 17, "guestOSName"),
        XmlInt64(8, 29, "clientId"),
        XmlInt64(10, 31, "snapshotCount"),
        XmlObjectList(14, 41, "disks", &vmDisk::Class),
        XmlTextList(15, 42, "files"),
        XmlText(16, 43, "indexMetadata"),
        XmlInt64(17, 47, "archiveFileId"),
        XmlInt64(18, 48, "metadataNumber"),
        XmlText(19, 49, "hardwareVersion"),
        XmlText(20, 53, "guestOS"),
        XmlText(21, 57, "hostVersion"),
        XmlText(22, 61, "hostBuild"),
        XmlText(23, 65, "hostFullVersion"),
        XmlInt64(25, 70, "jobId"),
        XmlInt64(26, 71, "appId"),
        XmlText(27, 72, "snapErrorText"),
        XmlInt64(28, 76, "snapErrorCode"),
        XmlText(29, 77, "backupsetGuid"),
        XmlText(30, 81, "contentGroupGuid"),
        XmlText(31, 85, "toolsStatus"),
    });
    return c_class;
}

// The lists tuples and tags share the item class XenTuple, so only the enclosing field element
// tells their entries apart. Indexes jump from 24 to 32 and tags from 45 to 71; both gaps are part
// of the numbering.
const CXmlMessageClass& vmDisk::Class()
{
    static const CXmlMessageClass c_class(26, 5, "VirtualServer::vmDisk", "vmDisk", 0, {
        XmlText(1, 1, "fileName"),
        XmlText(2, 5, "parentPath"),
        XmlText(3, 9, "diskGuid"),
        XmlInt64(4, 13, "diskType"),
        XmlInt64(5, 14, "filtered"),
        XmlText(6, 15, "indexName"),
        XmlInt64(7, 19, "maxSize"),
        XmlInt64(8, 20, "currSize"),
        XmlText(10, 22, "changeId"),
        XmlInt64(13, 28, "flags"),
        XmlInt64(16, 31, "snapped"),
        XmlObjectList(17, 32, "tuples", &XenTuple::Class),
        XmlText(18, 33, "lunUuid"),
        XmlInt64(19, 37, "independent"),
        XmlText(20, 38, "busType"),
        XmlInt64(21, 42, "busNumber"),
        XmlInt64(22, 43, "unitNumber"),
        XmlObjectList(23, 44, "tags", &XenTuple::Class),
        XmlInt64(24, 45, "layoutInfoCollected"),
        XmlText(32, 71, "label"),
        XmlInt64(33, 75, "persistent"),
    });
    return c_class;
}

// This is the deepest element of the document. Counting every list and holder level from
// VMSnapBackup through VMInfo and vmDisk, a XenTuple is at level 13, so a decoder limit nMaxDepth
// below 13 refuses a document with disk tuples.
const CXmlMessageClass& XenTuple::Class()
{
    static const CXmlMessageClass c_class(26, 14, "VirtualServer::XenTuple", "XenTuple", 0, {
        XmlText(1, 1, "name"),
        XmlText(2, 5, "value"),
    });
    return c_class;
}

// The numbering is the reverse of what the names suggest: "second" has index 1 and "first" index
// 2. Decoding matches by name, but access by index must keep this order.
const CXmlMessageClass& VMLoginKeyPair::Class()
{
    static const CXmlMessageClass c_class(26, 121, "VirtualServer::VMLoginKeyPair", "VMLoginKeyPair", 0, {
        XmlText(1, 1, "second"),
        XmlText(2, 5, "first"),
    });
    return c_class;
}

const CXmlMessageClass& VMLoginKeyPairs::Class()
{
    static const CXmlMessageClass c_class(26, 122, "VirtualServer::VMLoginKeyPairs", "VMLoginKeyPairs", 0, {
        XmlObjectList(1, 1, "keyPairs", &VMLoginKeyPair::Class),
    });
    return c_class;
}

// The fields equal those of VMLoginKeyPair, but the element name differs, and a list accepts only
// its own item element, so one class cannot stand in for the other.
const CXmlMessageClass& VMNetworkSecurityGroup::Class()
{
    static const CXmlMessageClass c_class(26, 123, "VirtualServer::VMNetworkSecurityGroup", "VMNetworkSecurityGroup",
                                          0, {
        XmlText(1, 1, "second"),
        XmlText(2, 5, "first"),
    });
    return c_class;
}

// As a document root this reads VMNetworkSecurityGroups/securityGroups/VMNetworkSecurityGroup.
const CXmlMessageClass& VMNetworkSecurityGroups::Class()
{
    static const CXmlMessageClass c_class(26, 124, "VirtualServer::VMNetworkSecurityGroups",
                                          "VMNetworkSecurityGroups", 0, {
        XmlObjectList(1, 1, "securityGroups", &VMNetworkSecurityGroup::Class),
    });
    return c_class;
}

}  // namespace VirtualServer
