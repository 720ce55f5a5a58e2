// Messages shared by every family (family 20): an account with its password.
// The password travels only in an encrypted form (see XmlPassword.h).
#pragma once

#include "platform/xml/CNMessageBase.h"

namespace Common {
ZX_XML_MESSAGE_CLASS(UserPassword);  // 20, 0
}  // namespace Common
