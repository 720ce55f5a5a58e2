// The archive stub document that archiving keeps in a stubbed machine's
// configuration (family 26).
#pragma once

#include "platform/xml/CNMessageBase.h"

namespace VirtualServer {
ZX_XML_MESSAGE_CLASS(VMArchivingData);  // 26, 86

// Field indexes of VMArchivingData.
enum EVMArchivingDataField { VMARCH_STUB_STATUS = 1, VMARCH_CLIENT_ID = 2 };
// Stub status of an archived (stubbed) machine.
constexpr long long kVMArchStubStatusArchived = 4;
}  // namespace VirtualServer
