// Internal to the XML message layer: the stored value of a field and the
// door through which the writer and the reader reach the values.
#pragma once

#include <string>
#include <vector>

#include "platform/xml/CNMessageBase.h"

struct CNMessageBase::SFieldValue {
    bool bSet = false;
    long long llValue = 0;
    std::string strValue;
    std::vector<std::string> vecTexts;
    CNMessageList vecObjects;  // an object field keeps its object as the only item

    bool operator==(const SFieldValue& o) const
    {
        return bSet == o.bSet && llValue == o.llValue && strValue == o.strValue && vecTexts == o.vecTexts &&
               vecObjects == o.vecObjects;
    }
};

class CXmlMessageAccess {
public:
    using Value = CNMessageBase::SFieldValue;
    static std::vector<Value>& Values(CNMessageBase& m) { return m.m_values; }
    static const std::vector<Value>& Values(const CNMessageBase& m) { return m.m_values; }
};
