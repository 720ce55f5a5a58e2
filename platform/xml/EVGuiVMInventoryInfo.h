// Inventory node message (family 13), used for the VM tag file.
#pragma once

#include "platform/xml/CNMessageBase.h"

namespace EVGui {
ZX_XML_MESSAGE_CLASS(VMInventoryInfo);  // 13, 298

// Check values of the class and its fields.
enum : uint32_t {
    kVMInventoryInfoKey = 219769523,
    kVMInventoryInfoChildrenKey = 975914,  // (6, 12)
    kVMInventoryInfoNameKey = 3373707,     // (1, 1)
    kVMInventoryInfoIdKey = 13028410,      // (3, 6)
    kVMInventoryInfoTypeKey = 3575610,     // (2, 5)
};
}  // namespace EVGui
