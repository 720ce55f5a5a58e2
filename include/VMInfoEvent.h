// The event an asynchronous disk read or write (ReadVmdkAsync,
// WriteVmdkAsync) sets when it completes: the agent creates one, hands it to
// the slot and waits on it.
#pragma once

#include "ZXVMInfoExport.h"

class ZxEventH;

// Owns one platform event. bAutoReset: a successful wait returns the event to
// unsignalled (otherwise it stays signalled until reset).
class ZX_EXPORT ZxEvent {
public:
    explicit ZxEvent(bool bAutoReset = true);
    ~ZxEvent();
    ZxEvent(const ZxEvent&) = delete;
    ZxEvent& operator=(const ZxEvent&) = delete;

    // True when signalled within ms milliseconds, false on time-out.
    bool wait(unsigned long ms);
    void wait();
    void set();
    void reset();

private:
    ZxEventH* m_pEvent;
};
