/*
 * Forwards the asynchronous I/O interface to the C library's 64-bit aio calls through one shared
 * object.
 */
#include "proxy/PosixAio.h"

namespace {
class CSystemAio : public IPosixAio {
public:
    int Read(struct aiocb64* cb) override { return aio_read64(cb); }
    int Error(const struct aiocb64* cb) override { return aio_error64(cb); }
    ssize_t Return(struct aiocb64* cb) override { return aio_return64(cb); }
    int Cancel(int fd, struct aiocb64* cb) override { return aio_cancel64(fd, cb); }
};
}  // namespace

std::shared_ptr<IPosixAio> IPosixAio::System() {
    // Concurrent first calls still build one object, and callers share its ownership.
    static const std::shared_ptr<IPosixAio> aio = std::make_shared<CSystemAio>();
    return aio;
}
