/*
 * Turns the text of a disk descriptor into a Descriptor and back, and reads and replaces
 * descriptor files. Reading loads the whole file and passes it to ParseDescriptor, which checks it
 * and fills the caller's object only on success. Writing formats the object afresh, so comments
 * and keys the parser does not store are lost when a descriptor is read and written again. The
 * path helpers turn names stored in a descriptor into paths and back by text alone, without
 * looking at the disk. The last functions make the random ids.
 */
#include "platform/vdisk/VDiskDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

namespace ZxVDisk {

const char* const kCreateTypeFlat = "vmfs";
const char* const kCreateTypeDelta = "vmfsSparse";
const char* const kCreateTypeRdm = "vmfsRawDeviceMap";
const char* const kCreateTypeRdmPhysical = "vmfsPassthroughRawDeviceMap";

// Reads errno, so it has to be called right after the failing call, before any cleanup that could
// change it. Only ENOENT becomes NotFound; other errors become Io.
Status Status::Errno(const std::string& what, const std::string& path) {
    return Fail(errno == ENOENT ? Err::NotFound : Err::Io, what + " " + path + ": " + strerror(errno));
}

// The extents lie one after another, so their sizes add up: 2048 and 4096 sectors give 6144. No
// extents give 0.
uint64_t Descriptor::CapacitySectors() const {
    uint64_t total = 0;
    for (const Extent& e : extents) total += e.ullSectors;
    return total;
}

// The first entry with the key wins. A missing key gives an empty string, the same as a key stored
// with an empty value.
std::string Descriptor::Ddb(const std::string& key) const {
    for (const auto& kv : ddb)
        if (kv.first == key) return kv.second;
    return std::string();
}

// Changes the value in place, which keeps the order of the entries when the file is written again.
// If a key occurs twice only the first is changed, which is also the one Ddb returns.
void Descriptor::SetDdb(const std::string& key, const std::string& value) {
    for (auto& kv : ddb)
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    ddb.emplace_back(key, value);
}

namespace {
// Carriage returns count as blanks, so text with CRLF line ends parses the same. A string of
// blanks alone gives an empty one.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Takes off one outer pair only; a lone quote character or a quote on one side stays part of the
// value.
std::string Unquote(const std::string& s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

// Reads access, sector count, type, then an optional quoted file name and offset. The line RW 2048
// VMFS "disk-flat.vmdk" 0 gives access RW, 2048 sectors, type VMFS, that file and offset 0. On
// false the extent may be partly filled and must be dropped.
bool ParseExtent(const std::string& line, Extent* e) {
    std::istringstream in(line);
    std::string sectors;
    if (!(in >> e->strAccess >> sectors >> e->strType)) return false;
    if (e->strAccess != "RW" && e->strAccess != "RDONLY" && e->strAccess != "NOACCESS") return false;
    char* end = nullptr;
    errno = 0;
    e->ullSectors = strtoull(sectors.c_str(), &end, 10);
    // strtoull stops at the first character that is not a digit, so a count such as 12x is caught
    // by the end pointer and one too large by errno.
    if (errno != 0 || *end != '\0' || sectors.empty()) return false;
    std::string rest;
    std::getline(in, rest);
    rest = Trim(rest);
    // Only a ZERO extent may go without a file.
    if (rest.empty()) return e->strType == "ZERO";
    if (rest.front() != '"') return false;
    // The name runs to the closing quote rather than to the next blank, so file names with spaces
    // work.
    size_t close = rest.find('"', 1);
    if (close == std::string::npos) return false;
    e->strFile = rest.substr(1, close - 1);
    std::string offset = Trim(rest.substr(close + 1));
    if (!offset.empty()) {
        e->ullOffset = strtoull(offset.c_str(), &end, 10);
        if (*end != '\0') return false;
    }
    return !e->strFile.empty();
}
}  // namespace

Status ParseDescriptor(const std::string& text, Descriptor* out) {
    // Tools that write the descriptor in whole sectors pad it with NULs; a
    // NUL with text after it is not such padding.
    const size_t nul = text.find('\0');
    if (nul != std::string::npos && text.find_first_not_of('\0', nul) != std::string::npos)
        return Status::Fail(Err::BadFormat, "NUL inside the descriptor text");
    Descriptor d;
    // Emptied so that the check at the end can tell a text without a CID line from one that has
    // it.
    d.strCid.clear();
    std::istringstream in(nul == std::string::npos ? text : text.substr(0, nul));
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string line = Trim(raw);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        // Extent lines are recognised before the search for '=' counts, because a file name may
        // contain that character: "a=b.vmdk" must not be split into key and value.
        if (line.compare(0, 3, "RW ") == 0 || line.compare(0, 7, "RDONLY ") == 0 ||
            line.compare(0, 9, "NOACCESS ") == 0) {
            Extent e;
            if (!ParseExtent(line, &e))
                return Status::Fail(Err::BadFormat, "bad extent line " + std::to_string(lineNo) + ": " + line);
            d.extents.push_back(e);
            continue;
        }
        if (eq == std::string::npos)
            return Status::Fail(Err::BadFormat, "bad descriptor line " + std::to_string(lineNo) + ": " + line);
        // Splits at the first '=', so a value may contain more of them.
        std::string key = Trim(line.substr(0, eq));
        std::string value = Unquote(Trim(line.substr(eq + 1)));
        if (key.compare(0, 4, "ddb.") == 0)
            d.ddb.emplace_back(key, value);
        else if (key == "CID")
            d.strCid = value;
        else if (key == "parentCID")
            d.strParentCid = value;
        else if (key == "createType")
            d.strCreateType = value;
        else if (key == "parentFileNameHint")
            d.strParentHint = value;
        else if (key == "changeTrackPath")
            d.strChangeTrackPath = value;
        // version, encoding and keys of no use here are written anew
    }
    // Extents and tracking files sit beside the descriptor; a path there
    // would let a descriptor point reads, writes and deletes elsewhere.
    for (const Extent& e : d.extents)
        if (e.strFile.find('/') != std::string::npos)
            return Status::Fail(Err::BadFormat, "extent outside the descriptor's folder: " + e.strFile);
    if (d.strChangeTrackPath.find('/') != std::string::npos)
        return Status::Fail(Err::BadFormat, "tracking file outside the descriptor's folder: " + d.strChangeTrackPath);
    if (d.strCreateType.empty()) return Status::Fail(Err::BadFormat, "descriptor without createType");
    if (d.extents.empty()) return Status::Fail(Err::BadFormat, "descriptor without extent");
    if (d.IsDelta() && d.strParentHint.empty())
        return Status::Fail(Err::BadFormat, "delta descriptor without parentFileNameHint");
    // A missing CID is not an error; it gets this fixed value, while the fields checked above are
    // required.
    if (d.strCid.empty()) d.strCid = "fffffffe";
    *out = std::move(d);
    return Status::Ok();
}

// Optional keys are left out when empty and an offset when zero. Entries of the ddb list come
// last, in their stored order.
std::string FormatDescriptor(const Descriptor& d) {
    std::ostringstream o;
    o << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n";
    o << "CID=" << d.strCid << "\nparentCID=" << d.strParentCid << "\n";
    o << "createType=\"" << d.strCreateType << "\"\n";
    if (!d.strParentHint.empty()) o << "parentFileNameHint=\"" << d.strParentHint << "\"\n";
    if (!d.strChangeTrackPath.empty()) o << "changeTrackPath=\"" << d.strChangeTrackPath << "\"\n";
    o << "\n# Extent description\n";
    for (const Extent& e : d.extents) {
        o << e.strAccess << " " << e.ullSectors << " " << e.strType;
        if (!e.strFile.empty()) o << " \"" << e.strFile << "\"";
        if (e.ullOffset != 0) o << " " << e.ullOffset;
        o << "\n";
    }
    o << "\n# The Disk Data Base\n#DDB\n\n";
    for (const auto& kv : d.ddb) o << kv.first << " = \"" << kv.second << "\"\n";
    return o.str();
}

// Fails with NotFound when the file does not exist, and with BadFormat when the text is too large
// or does not parse.
Status ReadDescriptorFile(const std::string& path, Descriptor* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::Errno("open", path);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        // A read interrupted by a signal has delivered nothing and is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Status st = Status::Errno("read", path);
            close(fd);
            return st;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // A descriptor is a few hundred bytes; anything huge is not one.
        if (text.size() > (1u << 20)) {
            close(fd);
            return Status::Fail(Err::BadFormat, "not a descriptor (too large): " + path);
        }
    }
    close(fd);
    Status st = ParseDescriptor(text, out);
    // The parser sees only text, so the path is put in front of its message here.
    if (!st.ok()) st.message = path + ": " + st.message;
    return st;
}

Status WriteDescriptorFile(const std::string& path, const Descriptor& d) {
    std::string text = FormatDescriptor(d);
    // The temporary file is in the same folder, since rename cannot move a file across file
    // systems. A leftover from an earlier run is truncated by the open.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Status::Errno("create", tmp);
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where the last call stopped.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The status is taken before close and unlink, which could replace errno.
            Status st = Status::Errno("write", tmp);
            close(fd);
            unlink(tmp.c_str());
            return st;
        }
        done += static_cast<size_t>(n);
    }
    // Written whole under another name, then renamed over: a reader, or a
    // world reopened after its process died, sees the old text or the new,
    // never part of one. No fsync: the files outlive a process, not the
    // machine, and one per descriptor made snapshots slow.
    if (close(fd) != 0) {
        Status st = Status::Errno("close", tmp);
        unlink(tmp.c_str());
        return st;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        Status st = Status::Errno("rename", path);
        unlink(tmp.c_str());
        return st;
    }
    return Status::Ok();
}

// "/a/disk.vmdk" gives "/a", "/disk.vmdk" gives "/" and a bare "disk.vmdk" gives ".", so the
// result is a usable folder even when the path has no slash.
std::string DirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Relative names are taken from the descriptor's folder, not the process's working directory:
// "vm/a.vmdk" with "b.vmdk" gives "vm/b.vmdk".
std::string ResolveBeside(const std::string& descriptorPath, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    return DirOf(descriptorPath) + "/" + name;
}

// The reverse of ResolveBeside: a file in the same folder is stored by its bare name, so the
// folder can be moved as a whole. Folders are compared as text, so two spellings of one folder
// count as different and the path is kept as given.
std::string NameFrom(const std::string& descriptorPath, const std::string& filePath) {
    if (DirOf(descriptorPath) == DirOf(filePath)) return BaseOf(filePath);
    return filePath;
}

namespace {
// One generator per thread, seeded on first use, so the id functions need no lock.
std::mt19937_64& Rng() {
    static thread_local std::mt19937_64 rng(std::random_device{}());
    return rng;
}
}  // namespace

// Eight lower-case hex digits, with leading zeros kept.
std::string NewCid() {
    char buf[16];
    snprintf(buf, sizeof(buf), "%08x", static_cast<unsigned>(Rng()() & 0xffffffffu));
    return buf;
}

// Follows the layout of a random (version 4) UUID: the third group starts with 4 and the fourth
// with 8, 9, a or b. The text is 36 characters plus the NUL, which fits the 40 bytes here and in
// the tracking file's header.
std::string NewUuidText() {
    uint64_t a = Rng()(), b = Rng()();
    char buf[40];
    snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
             static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(0x4000 | (a & 0x0fff)),
             static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
             static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return buf;
}

}  // namespace ZxVDisk
