// The disk entries of a machine's configuration file, kept in step with the
// machine's disks as a host keeps them when it reconfigures the machine.
#include <cctype>
#include <map>
#include <sstream>
#include <string>

#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

namespace {
// "scsi0:1.fileName = ..." names a disk's device node; "scsi0.present"
// (the controller) does not.
bool IsDiskNodeLine(const std::string& line) {
    if (line.compare(0, 4, "scsi") != 0) return false;
    const size_t colon = line.find(':'), dot = line.find('.'), eq = line.find('=');
    return colon != std::string::npos && dot != std::string::npos && colon < dot &&
           (eq == std::string::npos || dot < eq);
}
}  // namespace

std::string World::ConfigDiskLines(const SimVM& vm) const {
    std::string out;
    // A disk in the machine's own folder is named alone, any other by its
    // volume path.
    const std::string folder = vm.strConfigFile.substr(0, vm.strConfigFile.rfind('/') + 1);
    for (const auto& d : vm.disks) {
        const std::string node = "scsi" + std::to_string(d.nBus) + ":" + std::to_string(d.nUnit);
        const std::string name = ConfigFileReference(folder, d.strFile);
        out += node + ".present = \"TRUE\"\n";
        out += node + ".fileName = \"" + name + "\"\n";
        out += node + ".deviceType = \"scsi-hardDisk\"\n";
        if (d.bIndependent) out += node + ".mode = \"independent-" + d.strMode + "\"\n";
    }
    return out;
}

bool World::WriteConfigDisks(const SimVM& vm, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (vm.strConfigFile.empty() || !DatastoreFileExists(vm.strConfigFile)) return true;
    std::string text;
    if (!ReadDatastoreFile(vm.strConfigFile, text, error)) return false;
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (!IsDiskNodeLine(line)) out += line + "\n";
    out += ConfigDiskLines(vm);
    return WriteDatastoreFile(vm.strConfigFile, out, error);
}

std::map<std::string, std::string> World::ConfigPairs(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
        while (!key.empty() && isspace(static_cast<unsigned char>(key.front()))) key.erase(0, 1);
        std::string value = line.substr(eq + 1);
        size_t open = value.find('"');
        size_t close = value.rfind('"');
        value = open != std::string::npos && close > open ? value.substr(open + 1, close - open - 1) : std::string();
        for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        out[key] = value;
    }
    return out;
}

}  // namespace VSphereSim
