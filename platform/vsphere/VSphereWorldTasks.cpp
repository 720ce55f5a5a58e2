// Tasks of the simulated server that run over time: their progress follows
// the process's steady clock (a fake clock in tests), they can be cancelled
// while they run, and they change the world only when they end.
#include <algorithm>

#include "platform/base/ZxEnv.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

namespace {
// Anything but "running" counts as ended, whether the task succeeded, failed or was cancelled.
bool Ended(const SimTask& t) { return t.strState != "running"; }
}  // namespace

// RunTask reads the duration once, at the start, so a new value reaches only tasks started later.
// Zero removes the entry, which RunTask treats as a duration of zero.
void World::SetTaskDuration(const std::string& name, unsigned long ms) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (ms == 0)
        m_taskDurations.erase(name);
    else
        m_taskDurations[name] = ms;
}

std::string World::RunTask(const std::string& name, const std::string& target,
                           std::function<bool(const std::string& id, std::string& error)> change) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::string id = StartTask(name, target);
    // This reference is used only before UpdateTasks, because a change run there may alter the
    // list and leave it dangling.
    SimTask& task = tasks.back();
    task.ullStartMs = ZxEnv::MonotonicMs();
    auto d = m_taskDurations.find(name);
    task.ullDurationMs = d == m_taskDurations.end() ? 0 : d->second;
    // A task without a change would never end by itself.
    task.change = change ? std::move(change) : [](const std::string&, std::string&) { return true; };
    // With a duration of zero the change runs here, so the caller gets the id of a task that has
    // already ended.
    UpdateTasks();
    return id;
}

void World::UpdateTasks() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    unsigned long long now = ZxEnv::MonotonicMs();
    // A change may start or end other tasks, so the list is walked by id.
    std::vector<std::string> due;
    for (auto& t : tasks) {
        if (Ended(t) || !t.change) continue;
        // A clock reading before the start counts as zero, since the unsigned difference would
        // otherwise wrap and end the task at once.
        unsigned long long elapsed = now > t.ullStartMs ? now - t.ullStartMs : 0;
        if (elapsed >= t.ullDurationMs) {
            due.push_back(t.strId);
        } else {
            // The duration can't be zero here, and progress stays between 0 and 99: 1500 ms of
            // 4000 ms gives 37.
            t.nProgress = static_cast<int>(elapsed * 100 / t.ullDurationMs);
        }
    }
    for (const auto& id : due) {
        auto it = std::find_if(tasks.begin(), tasks.end(), [&](const SimTask& t) { return t.strId == id; });
        // A change run earlier in this loop may have ended this task or removed it from the list.
        if (it == tasks.end() || Ended(*it)) continue;
        // The change leaves the task before it runs, so a nested UpdateTasks skips this task
        // instead of running the change twice. The iterator isn't used after the call, and
        // FinishTask goes by id.
        std::function<bool(const std::string&, std::string&)> change = std::move(it->change);
        it->change = nullptr;
        std::string error;
        bool ok = change(id, error);
        FinishTask(id, ok, ok ? std::string() : error);
    }
}

bool World::TaskState(const std::string& id, SimTask& task) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    UpdateTasks();
    for (const auto& t : tasks) {
        if (t.strId != id) continue;
        task = t;
        task.change = nullptr;
        return true;
    }
    return false;
}

bool World::CancelTask(const std::string& id, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // A task whose time is already up ends normally here, and the cancellation is then refused.
    UpdateTasks();
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](const SimTask& t) { return t.strId == id; });
    if (it == tasks.end()) {
        error = "The task [" + id + "] was not found.";
        return false;
    }
    if (Ended(*it)) {
        error = "The operation is not allowed in the current state of the task [" + id + "].";
        return false;
    }
    it->change = nullptr;
    std::string name = it->strName;
    FinishTask(id, false, CancelledTaskText());
    Log("Task [" + name + "] (" + id + ") cancelled");
    return true;
}

// Drops ended tasks from the front of the list and keeps the order of the rest; running tasks
// never count towards the limit. The swap invalidates references and iterators into the list.
void World::TrimEndedTasks() {
    size_t ended = static_cast<size_t>(std::count_if(tasks.begin(), tasks.end(), Ended));
    if (ended <= kMaxEndedTasks) return;
    size_t drop = ended - kMaxEndedTasks;
    std::vector<SimTask> kept;
    kept.reserve(tasks.size() - drop);
    for (auto& t : tasks) {
        if (drop > 0 && Ended(t)) {
            --drop;
            continue;
        }
        kept.push_back(std::move(t));
    }
    tasks.swap(kept);
}

}  // namespace VSphereSim
