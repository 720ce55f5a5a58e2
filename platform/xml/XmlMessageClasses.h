// The list of the library's message classes, registered explicitly (see
// CXmlMessageRegistry::RegisterLibraryClasses).
#pragma once

#include <vector>

#include "platform/xml/XmlMessageClass.h"

namespace ZxXml {
// Every message class of the library, one getter each.
const std::vector<XmlClassGetter>& LibraryMessageClasses();
}  // namespace ZxXml
