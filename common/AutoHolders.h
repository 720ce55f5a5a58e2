// Scoped holders of a file descriptor, a directory stream and a FILE stream.
#pragma once

#include <unistd.h>

#include <cstdio>

#include "platform/file/DirWrapper.h"

// Owns one resource value and closes it at the end of the scope. Traits supplies the "nothing
// held" value, the test for a real one and the close call, so one template serves descriptors,
// directory streams and FILE streams. Copying is deleted because two holders of one value would
// close it twice.
template <typename T, typename Traits>
class auto_holder {
public:
    auto_holder() : m_value(Traits::Invalid()) {}
    explicit auto_holder(T value) : m_value(value) {}
    ~auto_holder() { reset(Traits::Invalid()); }
    auto_holder(const auto_holder&) = delete;
    auto_holder& operator=(const auto_holder&) = delete;

    T get() const { return m_value; }
    bool valid() const { return Traits::Valid(m_value); }
    // Closes the held value if valid, then holds the new one.
    void reset(T value) {
        if (Traits::Valid(m_value)) Traits::Close(m_value);
        m_value = value;
    }
    // Gives up ownership without closing.
    T release() {
        T v = m_value;
        // Marked empty before returning, so the destructor finds nothing to close and the caller
        // must close the value.
        m_value = Traits::Invalid();
        return v;
    }

private:
    T m_value;
};

struct FdTraits {
    static int Invalid() { return -1; }
    // Descriptor 0 counts as valid, since open may return it once standard input is closed.
    static bool Valid(int fd) { return fd >= 0; }
    static void Close(int fd) { ::close(fd); }
};

struct FindHandleTraits {
    static DIR_Wrapper* Invalid() { return nullptr; }
    static bool Valid(DIR_Wrapper* h) { return h != nullptr; }
    static void Close(DIR_Wrapper* h) { CloseDirAndChangeDir(h); }
};

struct FilePtrTraits {
    static FILE* Invalid() { return nullptr; }
    static bool Valid(FILE* f) { return f != nullptr; }
    // fclose also flushes buffered output, and its result is dropped here.
    static void Close(FILE* f) { fclose(f); }
};

using auto_handle = auto_holder<int, FdTraits>;
using auto_find_handle = auto_holder<DIR_Wrapper*, FindHandleTraits>;
using auto_fileptr = auto_holder<FILE*, FilePtrTraits>;
