// Synthetic VMFS volumes for the SAN discovery tests: image files holding the
// headers a VMFS LUN holds (as the simulated world writes them), and loop
// devices to present them as block devices.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/devtree/ZxDeviceTreeDouble.h"
#include "platform/vsphere/VmfsVolume.h"
#include "tests/support/TempDir.h"

namespace ZxSanTest {
using Uuid = VSphereSim::VmfsUuid;
using VSphereSim::c_nFsUuidAt;
using VSphereSim::c_nLabelAt;
using VSphereSim::FsHeaderOffset;
using VSphereSim::LvmHeaderOffset;
using VSphereSim::LvmUuidOffset;
using VSphereSim::PartitionOffset;
using VSphereSim::SVmfsImage;
using VSphereSim::UuidFrom;

// A single-extent volume of its own: the label, and uuids from the seed.
SVmfsImage Volume(const std::string& label, unsigned char seed);

// Writes a sparse image file holding the headers the description asks for;
// throws when it cannot.
void WriteVmfsImage(const std::string& path, const SVmfsImage& image);
// n bytes of a file at offset; fewer at its end.
std::string ReadBytes(const std::string& path, uint64_t offset, size_t n);
void WriteBytes(const std::string& path, uint64_t offset, const std::string& bytes);

// A loop device over a file, detached at scope exit. Attached() is false
// (with the reason in Error()) when the machine gives none.
class LoopDevice {
public:
    LoopDevice(const std::string& file, bool readOnly);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool Attached() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }
    const std::string& Error() const { return m_error; }

private:
    int m_fd = -1;
    std::string m_path;
    std::string m_error;
};

// Volumes of one test: image files in a temporary folder, the loop devices
// over them, and a device tree that lists exactly these devices.
class SanScene {
public:
    // Writes the image and presents it as a loop device listed by the tree;
    // the device path, or empty when no loop device could be had (Skip()
    // then says why).
    std::string AddLoopVolume(const std::string& name, const SVmfsImage& image, bool readOnly = false);
    // Writes the image and lists the file itself as a device.
    std::string AddFileVolume(const std::string& name, const SVmfsImage& image);
    std::string FileOf(const std::string& name) const { return m_dir.File(name + ".img"); }
    const std::string& SkipReason() const { return m_skip; }
    ZxDeviceTreeDouble& Tree() { return m_tree; }
    const ZxTest::TempDir& Dir() const { return m_dir; }

private:
    ZxTest::TempDir m_dir;
    ZxDeviceTreeDouble m_tree;
    std::vector<std::unique_ptr<LoopDevice>> m_loops;  // detached before the folder goes
    std::string m_skip;
};
}  // namespace ZxSanTest

// Adds a loop volume to the scene, or skips the test saying why.
#define ZX_ADD_LOOP_VOLUME(var, scene, ...)                                      \
    const std::string var = (scene).AddLoopVolume(__VA_ARGS__);                  \
    if (var.empty()) GTEST_SKIP() << "No loop device: " << (scene).SkipReason()
