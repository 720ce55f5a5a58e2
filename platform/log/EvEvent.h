// Event messages: a message id with typed, ordered arguments, and the event
// object that reports them for a job.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "include/VMInfoMessage.h"

// Per-job event object: job id, locale, and the messages it reported.
class EvEvent {
public:
    EvEvent() = default;
    EvEvent(const EvEvent& other);
    EvEvent& operator=(const EvEvent& other);

    long long getJobId() const { return m_llJobId; }
    void setJobId(long long id) { m_llJobId = id; }
    int getLocaleId() const { return m_nLocaleId; }
    void setLocaleId(int id) { m_nLocaleId = id; }

    void ReportEvent(const EvMessageContainer& msg);
    std::vector<EvMessageContainer> ReportedEvents() const;

private:
    long long m_llJobId = 0;
    int m_nLocaleId = 0;
    mutable std::mutex m_lock;
    std::vector<EvMessageContainer> m_reported;
};
