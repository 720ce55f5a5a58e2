#include "platform/vddk/KitAsync.h"

#include <deque>
#include <thread>

#include "platform/base/NoDestructor.h"

namespace ZxVddkSim {

namespace {

// The queue and its thread live as long as the process: the library stays
// loaded once loaded, and a completion may still run while the process ends.
struct AsyncQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<AsyncRequest> requests;
    bool bStarted = false;
};

// Requests in flight are served side by side, as the kit's own threads do,
// so a caller keeping several in flight is not held to one reader.
const int kCompletionThreads = 4;

AsyncQueue& Queue() {
    static NoDestructor<AsyncQueue> queue;
    return *queue.get();
}

void Complete(const AsyncRequest& request) {
    const char* call = request.bWrite ? "VixDiskLib_WriteAsync" : "VixDiskLib_ReadAsync";
    const std::string& path = request.disk->strPath;
    WaitWhileBlocked(call, path);
    VixError result = ScriptedError(std::string(call) + "@completion", path);
    if (result == ZXVDDK_OK) {
        ZxVDisk::Status status = request.bWrite ? request.disk->disk->Write(request.offset, request.buffer, request.length)
                                                : request.disk->disk->Read(request.offset, request.buffer, request.length);
        result = ErrorOf(status);
    }
    request.callback(request.cbData, result);
    Kit& kit = Kit::Get();
    std::lock_guard<std::mutex> hold(kit.mutex);
    --request.disk->nPending;
    kit.CountLocked("completions");
    kit.changed.notify_all();
}

void Run() {
    AsyncQueue& queue = Queue();
    for (;;) {
        AsyncRequest request;
        {
            std::unique_lock<std::mutex> hold(queue.mutex);
            queue.wake.wait(hold, [&] { return !queue.requests.empty(); });
            request = std::move(queue.requests.front());
            queue.requests.pop_front();
        }
        Complete(request);
    }
}

}  // namespace

void QueueAsync(AsyncRequest request) {
    AsyncQueue& queue = Queue();
    std::lock_guard<std::mutex> hold(queue.mutex);
    queue.requests.push_back(std::move(request));
    if (!queue.bStarted) {
        queue.bStarted = true;
        for (int i = 0; i < kCompletionThreads; ++i) std::thread(Run).detach();
    }
    queue.wake.notify_one();
}

}  // namespace ZxVddkSim
