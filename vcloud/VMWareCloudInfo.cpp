#include "vcloud/VMWareCloudInfo.h"

CVMWareCloudInfo::CVMWareCloudInfo() {}

CVMWareCloudInfo::~CVMWareCloudInfo() {}
