// In-process critical section and its scoped lock.
#pragma once

#include <new>

#include "platform/thread/ZxCriticalSectionH.h"

class ZxCriticalSection {
public:
    ZxCriticalSection() : m_pSection(new (std::nothrow) ZxCriticalSectionH) {
        if (!m_pSection) throw "Not enough memory to initialize ZxCriticalSection";
    }
    ~ZxCriticalSection() {
        delete m_pSection;
        m_pSection = nullptr;
    }
    ZxCriticalSection(const ZxCriticalSection&) = delete;
    ZxCriticalSection& operator=(const ZxCriticalSection&) = delete;

    void enter(bool wait) { m_pSection->enter(wait); }
    void leave() { m_pSection->leave(); }

private:
    ZxCriticalSectionH* m_pSection;
};

// Holds the section from construction to the end of the scope; a null section
// is allowed and does nothing.
class ZxCriticalSectionLock {
public:
    explicit ZxCriticalSectionLock(ZxCriticalSection* section) : m_pSection(section) {
        if (m_pSection) m_pSection->enter(true);
    }
    ~ZxCriticalSectionLock() {
        if (m_pSection) m_pSection->leave();
    }
    ZxCriticalSectionLock(const ZxCriticalSectionLock&) = delete;
    ZxCriticalSectionLock& operator=(const ZxCriticalSectionLock&) = delete;

private:
    ZxCriticalSection* m_pSection;
};
