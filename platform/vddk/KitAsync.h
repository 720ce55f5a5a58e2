// Asynchronous reads and writes of the stand-in: queued requests run on a few
// threads of the stand-in, side by side and in no promised order, each
// completing exactly once.
#pragma once

#include <cstdint>

#include "platform/vddk/KitState.h"

namespace ZxVddkSim {

struct AsyncRequest {
    DiskRef disk;
    bool bWrite = false;
    uint64_t offset = 0;  // bytes
    uint64_t length = 0;  // bytes
    uint8_t* buffer = nullptr;
    VixDiskLibCompletionCB callback = nullptr;
    void* cbData = nullptr;
};

// Hands the request to the completion thread. The disk's pending count has
// been raised by the caller; the thread lowers it after the callback.
void QueueAsync(AsyncRequest request);

}  // namespace ZxVddkSim
