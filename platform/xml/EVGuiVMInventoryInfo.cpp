/*
 * Defines the tree node of the inventory, whose "children" are nodes of the same class, with check
 * values that catch calls meant for another class or field.
 */
#include "platform/xml/EVGuiVMInventoryInfo.h"

namespace EVGui {

const CXmlMessageClass& VMInventoryInfo::Class()
{
    // The list names its item class by function address; calling Class() here would re-enter this
    // initialisation before it had finished.
    static const CXmlMessageClass c_class(13, 298, "EVGui::VMInventoryInfo", "VMInventoryInfo", kVMInventoryInfoKey, {
        XmlText(1, 1, "name", kVMInventoryInfoNameKey),
        XmlInt64(2, 5, "type", kVMInventoryInfoTypeKey),
        XmlText(3, 6, "id", kVMInventoryInfoIdKey),
        XmlObjectList(6, 12, "children", &VMInventoryInfo::Class, kVMInventoryInfoChildrenKey),
    });
    return c_class;
}

}  // namespace EVGui
