// Messages of the snapshot backup metadata document (family 26): one backup
// per job with its datastores, the LUNs behind each, the protected machines
// on each with their disks, and the name/value pairs of a disk; also the key
// pairs and security groups of a machine that the index record carries as
// text.
#pragma once

#include "platform/xml/CNMessageBase.h"

namespace VirtualServer {
ZX_XML_MESSAGE_CLASS(VMSnapBackup);              // 26, 13 the document root
ZX_XML_MESSAGE_CLASS(Backup);                    // 26, 12
ZX_XML_MESSAGE_CLASS(Backup_Datastores);         // 26, 11 holder of the datastore list
ZX_XML_MESSAGE_CLASS(VMDatastoreInfo);           // 26, 10
ZX_XML_MESSAGE_CLASS(VMDatastoreInfo_VMs);       // 26, 8 holder of the machine list
ZX_XML_MESSAGE_CLASS(VMDatastoreInfo_Extents);   // 26, 9 holder of the LUN list
ZX_XML_MESSAGE_CLASS(ExtentsInfo);               // 26, 7
ZX_XML_MESSAGE_CLASS(VMInfo);                    // 26, 6
ZX_XML_MESSAGE_CLASS(vmDisk);                    // 26, 5
ZX_XML_MESSAGE_CLASS(XenTuple);                  // 26, 14
ZX_XML_MESSAGE_CLASS(VMLoginKeyPair);            // 26, 121
ZX_XML_MESSAGE_CLASS(VMLoginKeyPairs);           // 26, 122
ZX_XML_MESSAGE_CLASS(VMNetworkSecurityGroup);    // 26, 123
ZX_XML_MESSAGE_CLASS(VMNetworkSecurityGroups);   // 26, 124
}  // namespace VirtualServer
