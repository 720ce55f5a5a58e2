// CVMwareCleaner: the cleanup registry of temporary VMware entities. Declared with what the VMware object uses so far;
// its work is built with its own subsystem.
#pragma once

class CVMwareCleaner {
public:
    CVMwareCleaner();
    virtual ~CVMwareCleaner();
    CVMwareCleaner(const CVMwareCleaner&) = delete;
    CVMwareCleaner& operator=(const CVMwareCleaner&) = delete;
};
