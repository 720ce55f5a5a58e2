#include "proxy/VMwareCleaner.h"

CVMwareCleaner::CVMwareCleaner() {}

CVMwareCleaner::~CVMwareCleaner() {}
