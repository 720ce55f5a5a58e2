// Field table of the account message. Names follow platform/xml/README.md.
#include "platform/xml/CommonUserPassword.h"

namespace Common {

const CXmlMessageClass& UserPassword::Class()
{
    static const CXmlMessageClass c_class(20, 0, "Common::UserPassword", "UserPassword", 0, {
        XmlText(1, 1, "userName"),
        XmlText(2, 2, "password"),  // encrypted form only
    });
    return c_class;
}

}  // namespace Common
