// Names of the disk kinds every disk record carries (declared with the
// public records).
#pragma once

#include "include/VMInfoDiskType.h"
