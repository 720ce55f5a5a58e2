// The simulated guest's "dd" onto its own disks, which lets a client make a
// running machine change its disks through guest operations (between
// backups, say), as a real guest's workload would.
#include <cerrno>
#include <cstdlib>
#include <random>
#include <sstream>
#include <vector>

#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

namespace {
// A count with an optional K or M suffix; false for anything else.
bool Amount(const std::string& text, bool suffix, unsigned long long& out) {
    // strtoull would itself accept leading blanks and signs and wrap -1 to a huge number, so the
    // first character must be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    // strtoull reports overflow through errno and does not clear it on success.
    errno = 0;
    out = strtoull(text.c_str(), &end, 10);
    if (errno != 0) return false;
    const std::string rest = end;
    if (rest.empty()) return true;
    if (!suffix || rest.size() != 1) return false;
    const unsigned shift = rest == "K" || rest == "k" ? 10 : rest == "M" ? 20 : 0;
    // The bound is tested before shifting, so no bits are lost; 4K becomes 4 << 10, which is 4096.
    if (shift == 0 || out > (~0ULL >> shift)) return false;
    out <<= shift;
    return true;
}
}  // namespace

// Operands are parsed and checked in full before the first write, so a bad command changes nothing
// on the disk.
bool World::RunGuestDiskWrite(SimVM& vm, const std::string& arguments, std::string& error) {
    std::string input = "/dev/urandom", output;
    unsigned long long block = 512, seek = 0, count = 0;
    bool counted = false;
    std::istringstream words(arguments);
    for (std::string word; words >> word;) {
        const size_t eq = word.find('=');
        // A word without an equals sign becomes the key as a whole, but ok is then false and it is
        // refused.
        const std::string key = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
        bool ok = eq != std::string::npos;
        if (key == "if")
            input = value;
        else if (key == "of")
            output = value;
        else if (key == "bs")
            ok = ok && Amount(value, true, block) && block > 0;
        else if (key == "seek")
            ok = ok && Amount(value, false, seek);
        else if (key == "count")
            ok = ok && (counted = Amount(value, false, count));
        else
            ok = ok && (key == "conv" || key == "status");
        if (!ok) {
            error = "dd: invalid operand '" + word + "'";
            return false;
        }
    }
    if (input != "/dev/urandom" && input != "/dev/zero") {
        error = "dd: failed to open '" + input + "': No such file or directory";
        return false;
    }
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    const std::string prefix = "/dev/sd";
    // /dev/sda is disk 0 and /dev/sdb disk 1. Any other output gives an index past the end, and a
    // letter below a wraps to a huge one, so the next check refuses both.
    const size_t disk = output.size() == prefix.size() + 1 && output.compare(0, prefix.size(), prefix) == 0
                            ? static_cast<size_t>(output.back() - 'a')
                            : vm.disks.size();
    if (disk >= vm.disks.size() || vm.disks[disk].IsRdm()) {
        error = "dd: failed to open '" + output + "': No such file or directory";
        return false;
    }
    const unsigned long long capacity = static_cast<unsigned long long>(vm.disks[disk].llCapacity);
    // Dividing avoids products that could overflow. With a capacity of 1048576 and bs=4096 there
    // are 256 blocks, so seek=250 leaves room for count=6.
    if (!counted || seek > capacity / block || count > (capacity - seek * block) / block) {
        error = "dd: '" + output + "': the blocks asked for do not fit the disk";
        return false;
    }
    std::mt19937_64 random(std::random_device{}());
    // The buffer holds at most 1 MiB, and larger writes reuse it. With count=0 it is empty and the
    // loop never runs.
    std::vector<unsigned char> piece(static_cast<size_t>(std::min<unsigned long long>(block * count, 1 << 20)));
    for (unsigned long long at = seek * block, end = at + block * count; at < end;) {
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(piece.size(), end - at));
        for (size_t i = 0; i < n; ++i) piece[i] = input == "/dev/zero" ? 0 : static_cast<unsigned char>(random());
        // A failure partway leaves the earlier pieces written.
        if (!WriteGuestDisk(vm, disk, at, piece.data(), n, error)) return false;
        at += n;
    }
    return true;
}

}  // namespace VSphereSim
