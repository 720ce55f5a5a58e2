// Result of a virtual disk file operation: a code and a text for logs.
#pragma once

#include <cstdint>
#include <string>

namespace ZxVDisk {

enum class Err {
    Ok = 0,
    NotFound,         // a descriptor or extent file is missing
    BadFormat,        // a descriptor, map or tracking file cannot be parsed
    Unsupported,      // e.g. a raw device mapping, which has no extent to read
    OutOfRange,       // offset or length beyond the capacity
    ReadOnly,         // a write through a handle opened read-only
    Io,               // a system call failed
    Exists,           // the file to create is already there
    NotTracking,      // changed-block tracking is off for the disk
    BadChangeId,      // the change id is malformed, from another epoch, or in the future
    InvalidArgument,
};

struct Status {
    Err code = Err::Ok;
    std::string message;

    bool ok() const { return code == Err::Ok; }
    static Status Ok() { return Status(); }
    static Status Fail(Err c, std::string text) { return Status{c, std::move(text)}; }
    // A failed system call: the text names the call, the path and errno's text.
    static Status Errno(const std::string& what, const std::string& path);
};

// A byte range of a disk.
struct Range {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const Range& o) const { return offset == o.offset && length == o.length; }
};

}  // namespace ZxVDisk
