// Visibility of the library's unmangled entry points.
#pragma once

#define ZX_EXPORT __attribute__((visibility("default")))
