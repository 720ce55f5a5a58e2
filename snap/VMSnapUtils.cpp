#include "snap/VMSnapUtils.h"

CVMSnapUtil::CVMSnapUtil(EvEvent& event) : m_event(event) {}

CVMSnapUtil::~CVMSnapUtil() {}
