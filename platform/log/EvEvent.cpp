/*
 * Gathers typed message arguments and keeps reported messages in order behind a mutex, handing out
 * copies of the list.
 */
#include "platform/log/EvEvent.h"

// For KIND_INT the value points to an int, otherwise to null-terminated text.
void ArgumentInfo::AddArgument(const void* value, int kind) {
    Argument a{kind, 0, std::string()};
    if (kind == KIND_INT) {
        a.number = value ? *static_cast<const int*>(value) : 0;
    } else {
        const char* t = static_cast<const char*>(value);
        a.text = t ? t : "";
    }
    m_args.push_back(a);
}

EvEvent::EvEvent(const EvEvent& other)
    : m_llJobId(other.m_llJobId), m_nLocaleId(other.m_nLocaleId), m_reported(other.ReportedEvents()) {}

EvEvent& EvEvent::operator=(const EvEvent& other) {
    if (this == &other) return *this;
    // Copied under the other object's lock before this one is taken; holding both could deadlock
    // two opposite assignments.
    std::vector<EvMessageContainer> copy = other.ReportedEvents();
    std::lock_guard<std::mutex> g(m_lock);
    m_llJobId = other.m_llJobId;
    m_nLocaleId = other.m_nLocaleId;
    m_reported = std::move(copy);
    return *this;
}

void EvEvent::ReportEvent(const EvMessageContainer& msg) {
    std::lock_guard<std::mutex> g(m_lock);
    m_reported.push_back(msg);
}

std::vector<EvMessageContainer> EvEvent::ReportedEvents() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_reported;
}
