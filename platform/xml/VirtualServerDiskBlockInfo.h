// Messages of the per-disk block-info document (family 26): the disk's size,
// its block map on LUNs, its descriptor keys and its allocated and changed
// extents. The descriptor keys are XenTuple pairs (26, 14,
// VirtualServerSnapBackup.h).
#pragma once

#include "platform/xml/CNMessageBase.h"

namespace VirtualServer {
ZX_XML_MESSAGE_CLASS(DiskBlockExtentInfo);          // 26, 92
ZX_XML_MESSAGE_CLASS(DiskBlockMapInfo);             // 26, 93
ZX_XML_MESSAGE_CLASS(DiskBlockInfo_DescriptorKeys);  // 26, 94
ZX_XML_MESSAGE_CLASS(DiskBlockInfo_ChangedExtents);  // 26, 95
ZX_XML_MESSAGE_CLASS(DiskBlockInfo_AllocatedExtents);  // 26, 96
ZX_XML_MESSAGE_CLASS(DiskBlockInfo);                // 26, 97
}  // namespace VirtualServer
