// Owned byte buffer that keeps its capacity across smaller allocations.
#pragma once

#include <cstddef>
#include <new>

template <typename T>
class CAutoMemory {
public:
    explicit CAutoMemory(bool owns = true) : m_capacity(0), m_buffer(nullptr), m_size(0), m_owns(owns) {}
    ~CAutoMemory() {
        if (m_owns) Release();
    }
    CAutoMemory(const CAutoMemory&) = delete;
    CAutoMemory& operator=(const CAutoMemory&) = delete;

    // n = 0 keeps the buffer for later use; a large enough buffer is reused;
    // otherwise a new one is allocated without throwing (null on failure).
    T* Allocate(unsigned long n) {
        if (n == 0) {
            m_size = 0;
            return nullptr;
        }
        if (m_buffer && m_capacity >= n) {
            m_size = n;
            return m_buffer;
        }
        Release();
        m_buffer = new (std::nothrow) T[n];
        if (!m_buffer) return nullptr;
        m_size = m_capacity = n;
        return m_buffer;
    }

    T* Ptr() { return m_size ? m_buffer : nullptr; }
    const T* Ptr() const { return m_size ? m_buffer : nullptr; }
    unsigned long long Size() const { return m_size; }
    unsigned long long Capacity() const { return m_capacity; }
    // Callers index only within Size(); Ptr() is null while the size is 0.
    T* operator[](unsigned long i) { return Ptr() + i; }

    void Release() {
        delete[] m_buffer;
        m_buffer = nullptr;
        m_capacity = 0;
        m_size = 0;
    }

private:
    unsigned long long m_capacity;
    T* m_buffer;
    unsigned long long m_size;
    bool m_owns;
};
