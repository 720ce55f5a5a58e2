// CVMSnapUtil: the storage-array snapshot helper of a VMware object.
// Declared with what the VMware object uses so far; its work is built with
// the snapshot backup.
#pragma once

class EvEvent;

class CVMSnapUtil {
public:
    explicit CVMSnapUtil(EvEvent& event);
    virtual ~CVMSnapUtil();
    CVMSnapUtil(const CVMSnapUtil&) = delete;
    CVMSnapUtil& operator=(const CVMSnapUtil&) = delete;

private:
    [[maybe_unused]] EvEvent& m_event;  // used once the snapshot backup is built
};
