// Field tables of the customisation service. Names follow
// platform/xml/README.md; the IP rule texts are the agent's and are carried
// in record order.
#include "platform/xml/KBRCustomize.h"

#include "platform/xml/CommonUserPassword.h"

namespace KBR {

const CXmlMessageClass& KBRDiskInfo::Class()
{
    // The only field is number 5, so index 1 is unknown here even though the table has a single
    // entry.
    static const CXmlMessageClass c_class(104, 1, "KBR::KBRDiskInfo", "KBRDiskInfo", 0, {
        XmlText(5, 5, "fileName"),
    });
    return c_class;
}

// An error whose "failureId" was never set also reads as 0; isSet(1) tells that from a stored 0.
const CXmlMessageClass& KBRError::Class()
{
    static const CXmlMessageClass c_class(104, 4, "KBR::KBRError", "KBRError", 0, {
        XmlInt64(1, 1, "failureId"),
        XmlText(2, 2, "message"),
    });
    return c_class;
}

const CXmlMessageClass& VMIPAddressOptions::Class()
{
    // The rules are separate numbered fields rather than a list, so each text keeps its place even
    // when a neighbour is unset.
    static const CXmlMessageClass c_class(104, 27, "KBR::VMIPAddressOptions", "VMIPAddressOptions", 0, {
        XmlText(1, 1, "ruleText1"),
        XmlText(2, 2, "ruleText2"),
        XmlText(3, 3, "ruleText3"),
        XmlText(4, 4, "ruleText4"),
        XmlText(5, 5, "ruleText5"),
        XmlText(6, 6, "ruleText6"),
        XmlText(7, 7, "ruleListFirst"),
        XmlText(8, 8, "ruleListSecond"),
    });
    return c_class;
}

const CXmlMessageClass& VSVMCustomizeReq::Class()
{
    // "credentials" takes a message of another family: an accessor call that checks the class must
    // pass 20, 0 and not a number of family 104. The two lists accept only their own item classes,
    // KBRDiskInfo and VMIPAddressOptions.
    static const CXmlMessageClass c_class(104, 28, "KBR::VSVMCustomizeReq", "VSVMCustomizeReq", 0, {
        XmlInt64(1, 1, "requestKind"),
        XmlObject(2, 2, "credentials", &Common::UserPassword::Class),
        XmlText(3, 3, "serverName"),
        XmlText(4, 4, "vmMoref"),
        XmlText(5, 5, "restoreSnapshot"),
        XmlText(6, 6, "certificateThumbprint"),
        XmlObjectList(7, 7, "disks", &KBRDiskInfo::Class),
        XmlObjectList(8, 8, "ipAddressOptions", &VMIPAddressOptions::Class),
        XmlText(9, 9, "newHostName"),
        XmlInt64(10, 10, "conversion"),
        XmlInt64(11, 11, "windowsGuest"),
        XmlText(12, 12, "vmName"),
        XmlText(13, 13, "vmGuid"),
        XmlText(14, 14, "scsiControllerType"),
        XmlInt64(15, 15, "failback"),
    });
    return c_class;
}

const CXmlMessageClass& VSVMCustomizeResp::Class()
{
    // getobject gives null while no error is stored. Asking the accessor to create one makes the
    // field count as set, even if the error stays empty.
    static const CXmlMessageClass c_class(104, 29, "KBR::VSVMCustomizeResp", "VSVMCustomizeResp", 0, {
        XmlObject(1, 1, "error", &KBRError::Class),
    });
    return c_class;
}

}  // namespace KBR
