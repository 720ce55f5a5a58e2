// Messages that carry the disk layer's view of a mounted array snapshot
// (family 26): source LUN to mounted LUN pairs, and per mounted source
// datastore its mount name with four key-value maps.
#pragma once

#include "platform/xml/CNMessageBase.h"

namespace VirtualServer {
ZX_XML_MESSAGE_CLASS(VMWareMountSnapInfo);                  // 26, 113 the root
ZX_XML_MESSAGE_CLASS(VMWareMountSnapLunMapping);            // 26, 112
ZX_XML_MESSAGE_CLASS(VMWareMountSnapDSInfoMapping);         // 26, 133
ZX_XML_MESSAGE_CLASS(OrigDSToMountedDSMapping);             // 26, 134
ZX_XML_MESSAGE_CLASS(OrigLUNUUIDToMountedLUNUUIDMapping);   // 26, 135
ZX_XML_MESSAGE_CLASS(OrigLunNameToLocalDiskMapping);        // 26, 136
ZX_XML_MESSAGE_CLASS(SourceToTargetHostNameMapping);        // 26, 137
}  // namespace VirtualServer
