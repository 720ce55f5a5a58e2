// Smart pointer of the device-tree library: shared ownership of one device.
#pragma once

#include <memory>

class SPBase {
public:
    SPBase() : m_pObject(nullptr) {}
    // The shared_ptr remembers how to delete a T although it holds void. Each raw pointer may be
    // wrapped once; a second wrap would start its own count and delete the object twice, so share
    // by copying.
    template <typename T>
    explicit SPBase(T* object) : m_pObject(object), m_holder(object) {}
    void* get() const { return m_pObject; }
    void assign(const SPBase& other) {
        if (this == &other) return;
        m_pObject = other.m_pObject;
        m_holder = other.m_holder;
    }

private:
    void* m_pObject;
    std::shared_ptr<void> m_holder;
};

template <typename T>
class SP {
public:
    SP() = default;
    explicit SP(T* object) : m_base(object) {}
    SP(const SP& other) { m_base.assign(other.m_base); }
    SP& operator=(const SP& other) {
        m_base.assign(other.m_base);
        return *this;
    }
    // The cast is exact because the constructor stored a T*, not a pointer to a derived type.
    T* operator->() const { return static_cast<T*>(m_base.get()); }
    T* get() const { return static_cast<T*>(m_base.get()); }
    explicit operator bool() const { return m_base.get() != nullptr; }

private:
    SPBase m_base;
};

class ZxDevice;
