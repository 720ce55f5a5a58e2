// Messages of the per-disk block-info document (family 26): the disk's size,
// its block map on LUNs, its allocated and changed areas and its metadata.
#pragma once

#include "platform/xml/CNMessageBase.h"

namespace VirtualServer {
ZX_XML_MESSAGE_CLASS(DiskBlockInfo);                 // 26, 90
ZX_XML_MESSAGE_CLASS(DiskBlockInfo_BlockMap);        // 26, 91
ZX_XML_MESSAGE_CLASS(DiskBlockInfo_MapExtent);       // 26, 92
ZX_XML_MESSAGE_CLASS(DiskBlockInfo_Areas);           // 26, 93
ZX_XML_MESSAGE_CLASS(DiskBlockInfo_AreaExtent);      // 26, 94
ZX_XML_MESSAGE_CLASS(DiskBlockInfo_Metadata);        // 26, 95
}  // namespace VirtualServer
