#include "proxy/VMFSSanInfo.h"

VMFSSanInfo::VMFSSanInfo() {}

VMFSSanInfo::~VMFSSanInfo() {}
