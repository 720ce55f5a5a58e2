// The POSIX asynchronous I/O calls of the physical disk readers, behind an
// interface so that tests can hold, finish, fail or refuse requests.
#pragma once

#include <aio.h>

#include <memory>

class IPosixAio {
public:
    virtual ~IPosixAio() = default;
    // aio_read64: 0 when queued, else -1 with errno set.
    virtual int Read(struct aiocb64* cb) = 0;
    // aio_error64 and aio_return64 of a request (the latter once per
    // finished request).
    virtual int Error(const struct aiocb64* cb) = 0;
    virtual ssize_t Return(struct aiocb64* cb) = 0;
    // aio_cancel64 of one request on its descriptor: AIO_CANCELED,
    // AIO_NOTCANCELED, AIO_ALLDONE, or -1 with errno set.
    virtual int Cancel(int fd, struct aiocb64* cb) = 0;

    // The system's implementation.
    static std::shared_ptr<IPosixAio> System();
};
