// Work items of the parallel VM snapshot operations and the rule that picks
// the next one. The rule is a pure function over a copy of the free-slot
// counters, so the scheduler and its tests see the same choice.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "include/VMInfoContexts.h"
#include "include/VMInfoStructs.h"

class CVMWareInfo;

// One virtual machine of a parallel snapshot operation: owned by the
// scheduler's queue until handed to the pool, then by the worker.
struct SSnapThreadArgs {
    SSnapThreadArgs(CVMWareInfo* owner, VMInfoStructs::EVMOperation operation, const MountCtx* ctx)
        : m_pOwner(owner), m_eOperation(operation), m_pCtx(ctx) {}

    // Fewer datastores is less.
    bool operator<(const SSnapThreadArgs& other) const { return m_lstDatastores.size() < other.m_lstDatastores.size(); }
    // Sort predicate of the queue: the machine with the most datastores goes
    // first, since it is the hardest to fit in once slots are taken.
    static bool Compare(const SSnapThreadArgs* a, const SSnapThreadArgs* b) { return *b < *a; }

    CVMWareInfo* m_pOwner;
    VMInfoStructs::EVMOperation m_eOperation;
    const MountCtx* m_pCtx;
    std::string m_strVMGuid;  // key of the machine in the context's per-VM map
    std::string m_strVMName;
    std::list<std::string> m_lstDatastores;  // keys of the datastores the machine uses
};

struct SSnapChoice {
    SSnapThreadArgs* pItem = nullptr;  // none when nothing may start now
    unsigned int nActivity = 0;        // free slots of the chosen item's busiest datastore
    unsigned int nHighest = 0;         // most free slots of any datastore
};

// Called for each item the rule looks at, with its activity, the best
// activity so far and the highest free-slot count.
using SnapChoiceTrace = std::function<void(const SSnapThreadArgs& item, unsigned int activity, unsigned int best,
                                           unsigned int highest)>;

// The first item of the queue whose busiest datastore has the most free
// slots; the walk stops as soon as an item reaches the highest count of any
// datastore. A datastore missing from the counters has no free slot.
SSnapChoice ChooseSnapWorkItem(const std::list<SSnapThreadArgs*>& queue,
                               const std::map<std::string, unsigned int>& freeSlots,
                               const SnapChoiceTrace& trace = SnapChoiceTrace());
