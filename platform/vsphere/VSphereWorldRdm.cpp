// Raw device mappings of the simulated hosts: a mapping descriptor's extent
// names its mapping file beside it ("-rdm.vmdk" in virtual mode,
// "-rdmp.vmdk" in physical mode), and the mapping file names the LUN it
// stands for, as a host's mapping file points at its device. Reading a
// mapping reads the LUN's image.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/vdisk/VDisk.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

namespace {
// WriteRdmMapping writes this key and MappedLun searches for it, so both sides change together.
const char kMappingKey[] = "lun = ";

// The mapping file a descriptor names, refused when it would leave the
// descriptor's folder.
bool MappingFileOf(const std::string& local, const ZxVDisk::Descriptor& d, std::string& mapping, std::string& error) {
    // Takes exactly one extent of type VMFSRDM with a plain file name. For "/x/a.vmdk" with the
    // extent "a-rdm.vmdk" the result is "/x/a-rdm.vmdk"; a name with a slash, or "..", is refused.
    if (d.extents.size() != 1 || d.extents[0].strType != "VMFSRDM" || d.extents[0].strFile.empty() ||
        d.extents[0].strFile.find('/') != std::string::npos || d.extents[0].strFile == "..") {
        error = "The mapping descriptor [" + local + "] names no mapping file beside it.";
        return false;
    }
    mapping = ZxVDisk::DirOf(local) + "/" + d.extents[0].strFile;
    return true;
}
}  // namespace

bool World::WriteRdmMapping(const SimDisk& disk, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::string local, mapping;
    ZxVDisk::Descriptor d;
    if (!LocalPath(disk.strFile, local, error)) return false;
    // The descriptor has to exist already, because the mapping file's name comes from its extent;
    // only the mapping file is written here.
    const ZxVDisk::Status st = ZxVDisk::ReadDescriptorFile(local, &d);
    if (!st.ok()) {
        error = st.message;
        return false;
    }
    if (!MappingFileOf(local, d, mapping, error)) return false;
    const std::string text = std::string(kMappingKey) + "\"" + disk.strLun + "\"\n";
    const int fd = open(mapping.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The result of the close counts too, as some file systems report a failed write only then.
    if (fd >= 0 && close(fd) != 0) written = false;
    if (!written) error = "Cannot write the mapping file [" + mapping + "].";
    return written;
}

bool World::MappedLun(const std::string& datastorePath, bool& isRdm, bool& physical, std::string& lun,
                      std::string& error) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // The results are cleared first, so an ordinary disk returns true with isRdm false and no LUN.
    // A failure after the type is known leaves isRdm set and lun empty.
    isRdm = physical = false;
    lun.clear();
    std::string local, mapping, text;
    ZxVDisk::Descriptor d;
    if (!LocalPath(datastorePath, local, error)) return false;
    const ZxVDisk::Status st = ZxVDisk::ReadDescriptorFile(local, &d);
    if (!st.ok()) {
        error = st.message;
        return false;
    }
    if (!d.IsRdm()) return true;
    isRdm = true;
    physical = d.strCreateType == ZxVDisk::kCreateTypeRdmPhysical;
    if (!MappingFileOf(local, d, mapping, error)) return false;
    const int fd = open(mapping.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[512];
    // One short line is expected, so a single read of up to 512 bytes does. A file that can't be
    // opened or is empty leaves the text empty and ends in the error below.
    const ssize_t got = fd >= 0 ? read(fd, buffer, sizeof(buffer)) : -1;
    if (fd >= 0) close(fd);
    if (got > 0) text.assign(buffer, static_cast<size_t>(got));
    // In the text lun = "naa.60" the key starts at 0 and is 6 characters long, so the name begins
    // at 7, its closing quote is at 13, and 6 characters are taken. A failed search passes npos on
    // to the end, where one check catches it. From here on the local variable open hides the
    // system call of that name.
    const size_t open = text.find(std::string(kMappingKey) + "\"");
    const size_t begin = open == std::string::npos ? open : open + strlen(kMappingKey) + 1;
    const size_t end = begin == std::string::npos ? begin : text.find('"', begin);
    if (end == std::string::npos || end == begin) {
        error = "The mapping file [" + mapping + "] names no LUN.";
        return false;
    }
    lun = text.substr(begin, end - begin);
    return true;
}

bool World::ReadLunContent(const std::string& canonicalName, unsigned long long offset, void* buffer,
                           size_t length, std::string& error) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    const SimLun* lun = nullptr;
    for (const auto& l : luns)
        if (l.strCanonicalName == canonicalName) lun = &l;
    if (!lun) {
        error = "The LUN [" + canonicalName + "] does not exist.";
        return false;
    }
    // The length is compared with what is left after the offset, because offset + length could
    // overflow. With a size of 1000 and an offset of 900, a length of 100 passes and 101 is
    // refused.
    if (offset > static_cast<unsigned long long>(lun->llSize) ||
        length > static_cast<unsigned long long>(lun->llSize) - offset) {
        error = "The read passes the end of LUN [" + canonicalName + "].";
        return false;
    }
    // A LUN nothing was written to yet reads as zeros.
    memset(buffer, 0, length);
    const int fd = open(LunImagePath(canonicalName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    size_t done = 0;
    // A read may return less than asked, so it goes on from where it stopped. Past the end of an
    // image shorter than the LUN, the buffer keeps its zeros.
    while (done < length) {
        const ssize_t got = pread(fd, static_cast<char*>(buffer) + done, length - done,
                                  static_cast<off_t>(offset + done));
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    return true;
}

}  // namespace VSphereSim
