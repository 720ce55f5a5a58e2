// The processors this process may run on: its affinity, as a container or
// the caller (taskset) leaves it, may be fewer than the machine has.
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace ZxThreading {

inline int ProcessorsOfProcess() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace ZxThreading
