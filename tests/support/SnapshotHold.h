// Holds one machine of a simulated world inside its first snapshot file work
// (creation or removal) until released, so a test can see what runs
// meanwhile. Set up while no snapshot runs; the hook goes with the holder.
#pragma once

#include <atomic>
#include <future>
#include <string>

#include "platform/vsphere/VSphereWorld.h"

class SnapshotHold {
public:
    SnapshotHold(VSphereSim::World& world, const std::string& vmName)
        : m_world(world), m_released(m_release.get_future().share()) {
        std::shared_future<void> released = m_released;
        m_world.SetSnapshotFileWorkHook([this, vmName, released](const std::string& name) {
            // The first file work only: later ones run through.
            if (name != vmName || m_bEntered.exchange(true)) return;
            m_entered.set_value();
            released.wait();
        });
    }
    // The holder goes only once the held call has returned.
    ~SnapshotHold() {
        Release();
        m_world.SetSnapshotFileWorkHook(nullptr);
    }
    SnapshotHold(const SnapshotHold&) = delete;
    SnapshotHold& operator=(const SnapshotHold&) = delete;

    // Returns once the machine's file work has started.
    void WaitEntered() { m_entered.get_future().wait(); }
    void Release() {
        if (m_bReleased) return;
        m_bReleased = true;
        m_release.set_value();
    }

private:
    VSphereSim::World& m_world;
    std::promise<void> m_entered, m_release;
    std::shared_future<void> m_released;
    std::atomic<bool> m_bEntered{false};
    bool m_bReleased = false;
};
