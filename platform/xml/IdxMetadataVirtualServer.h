// Messages of the index record of a virtual machine (family 101), which the
// snapshot backup metadata document carries as text inside each machine
// entry, and of the machine's network adapters, which the index record
// carries as text in turn.
#pragma once

#include "platform/xml/CNMessageBase.h"

namespace IdxMetadata {
ZX_XML_MESSAGE_CLASS(VirtualServerIdxMetaData);  // 101, 38
ZX_XML_MESSAGE_CLASS(VMNetworks);                // 101, 99
ZX_XML_MESSAGE_CLASS(VMNetwork);                 // 101, 98
}  // namespace IdxMetadata
