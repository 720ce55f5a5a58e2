/*
 * Scores each queued item by the scarcest free-slot count among its datastores and returns the
 * best, leaving queue and counters unchanged.
 */
#include "vmware/snapmount/SnapScheduling.h"

SSnapChoice ChooseSnapWorkItem(const std::list<SSnapThreadArgs*>& queue,
                               const std::map<std::string, unsigned int>& freeSlots, const SnapChoiceTrace& trace) {
    SSnapChoice choice;
    for (const auto& slot : freeSlots)
        if (slot.second > choice.nHighest) choice.nHighest = slot.second;
    if (choice.nHighest == 0) return choice;

    for (SSnapThreadArgs* item : queue) {
        // Starting from the highest count lets an item without datastores win at once; with A=3
        // and B=1, an item on both scores 1.
        unsigned int activity = choice.nHighest;
        for (const std::string& ds : item->m_lstDatastores) {
            auto found = freeSlots.find(ds);
            const unsigned int free = found == freeSlots.end() ? 0u : found->second;
            if (free < activity) activity = free;
        }
        if (trace) trace(*item, activity, choice.nActivity, choice.nHighest);
        // A tie keeps the earlier item, and an activity of 0 is never chosen.
        if (activity > choice.nActivity) {
            choice.pItem = item;
            choice.nActivity = activity;
        }
        if (choice.nActivity >= choice.nHighest) break;
    }
    return choice;
}
