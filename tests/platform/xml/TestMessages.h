// A message class of the tests that uses every field kind.
#pragma once

#include "platform/xml/CNMessageBase.h"

namespace XmlTest {
ZX_XML_MESSAGE_CLASS(Leaf);    // 900, 1
ZX_XML_MESSAGE_CLASS(Holder);  // 900, 2

// Adds both classes to the catalogue (again: no change); true on success.
bool RegisterTestClasses();
}  // namespace XmlTest
