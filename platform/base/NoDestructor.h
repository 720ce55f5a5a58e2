// Holds an object that is constructed once and never destroyed, for process
// statics that other threads may still use while the process exits.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args) {
        new (&m_storage) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    T* get() { return reinterpret_cast<T*>(&m_storage); }

private:
    typename std::aligned_storage<sizeof(T), alignof(T)>::type m_storage;
};
