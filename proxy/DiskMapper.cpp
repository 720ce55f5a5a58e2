#include "proxy/DiskMapper.h"

CDiskMapper::CDiskMapper() {}

CDiskMapper::~CDiskMapper() {}
