/*
 * Loads the key = value lines of a file into a map that ignores the case of keys, takes changes in
 * memory, and saves by copying the file line by line into a temporary file that then replaces it.
 * Each entry remembers its line number and m_mapModifiedLines ties an edited line to its key,
 * which is how SaveChanges knows what to rewrite. Open must succeed before keys can be read or
 * edited. SetValue and the delete methods touch memory only, and reopening or closing drops what
 * was not saved. A successful save ends by loading the file again.
 */
#include "vmware/config/VMwareConfigFile.h"

#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file/CWqPath.h"
#include "platform/file/FXFile.h"
#include "platform/file/CAtomicFileWriter.h"
#include "vmware/config/ConfigLineReader.h"
#include "vmware/config/ConfigValueCodec.h"

namespace {
const char* c_whiteSpace = " \t\r\n";

// Where the value of a pair line lies: after the first "=" outside quotes
// (the backslash escapes one character, as the splitter reads it), trimmed
// of white space on both sides.
bool FindValueSpan(const std::string& line, size_t& begin, size_t& end) {
    bool quoted = false;
    size_t sep = std::string::npos;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            ++i;
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && c == '=') {
            sep = i;
            break;
        }
    }
    if (sep == std::string::npos) return false;
    // For the line a = "b" the separator is at 2, begin becomes 4 and end becomes 7. The quotes
    // belong to the span, so SaveChanges counts them when it compares this length with that of the
    // new value.
    size_t first = line.find_first_not_of(c_whiteSpace, sep + 1);
    // With nothing but white space after the separator the span has length 0, so in a length-bound
    // file only an empty value can replace it.
    if (first == std::string::npos) {
        begin = end = sep + 1;  // an empty value
        return true;
    }
    begin = first;
    end = line.find_last_not_of(c_whiteSpace) + 1;
    return true;
}

// A value written into a text file cannot end or add a line; inside a quoted
// value a quote cannot end it early.
std::string TextLineValue(const std::string& value) {
    // The size test keeps a lone quote from counting as both the opening and the closing one. The
    // value "a"b" with its outer quotes becomes "a|22b", while quotes in a value that is not
    // enclosed in quotes are copied unchanged.
    bool quotedValue = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\n') {
            out += "|0A";
        } else if (c == '\r') {
            out += "|0D";
        } else if (c == '\0') {
            out += "|00";
        } else if (c == '"' && quotedValue && i != 0 && i + 1 != value.size()) {
            out += "|22";
        } else {
            out += c;
        }
    }
    return out;
}
}  // namespace

// m_itCursor can start from m_mapEntries.end() because the class declares the map before the
// cursor, and members are initialized in the order of declaration.
VMwareConfigFile::VMwareConfigFile()
    : m_pFile(nullptr),
      m_nFileSize(0),
      m_statAtOpen(),
      m_itCursor(m_mapEntries.end()),
      m_bLoaded(false),
      m_bLengthBound(false) {}

VMwareConfigFile::~VMwareConfigFile() { CloseFile(); }

// Gives up the handle alone. Entries, pending edits and m_bLoaded stay, so lookups and edits work
// while no file is open.
void VMwareConfigFile::CloseFile() {
    if (m_pFile) {
        fclose(m_pFile);
        m_pFile = nullptr;
    }
}

// The whole file is read here and the handle is closed again, so none is held between Open and
// SaveChanges. What bridges that gap is m_statAtOpen, which the save compares with the file it
// finds then.
bool VMwareConfigFile::Open(const std::string& fileName, const std::string& folder) {
    if (m_pFile) {
        m_log.Error(__PRETTY_FUNCTION__, "Can not open File [%s]. File handle in use.", fileName.c_str());
        return false;
    }
    m_strFileName = fileName;
    m_strFolder = folder;
    m_strPath = CWqPath::Append(folder, fileName);
    m_pFile = CWqUTFOSAPI::fopen(m_strPath.c_str(), "rb");
    if (!m_pFile) {
        int err = errno;
        m_log.Error(__PRETTY_FUNCTION__, "Failed to open file [%s]. errno:%u Error:%s", m_strPath.c_str(),
                    static_cast<unsigned>(err), strerror(err));
        return false;
    }
    m_log.Debug(__PRETTY_FUNCTION__, "File [%s] opened Successfully", m_strPath.c_str());
    // A failed fstat leaves zeros, which match no ordinary file, so IsFileAsRead then turns down a
    // save that has edits.
    if (fstat(fileno(m_pFile), &m_statAtOpen) != 0) m_statAtOpen = {};
    m_nFileSize = 0;
    if (fseeko(m_pFile, 0, SEEK_END) == 0) {
        off_t size = ftello(m_pFile);
        if (size > 0) m_nFileSize = static_cast<uint64_t>(size);
    }
    rewind(m_pFile);
    m_log.Debug(__PRETTY_FUNCTION__, "File [%s] size [%lu]", m_strPath.c_str(), static_cast<unsigned long>(m_nFileSize));

    m_mapEntries.clear();
    m_mapModifiedLines.clear();
    // Clearing the map invalidates an iterator to any of its elements, so the cursor must be set
    // again wherever the map is emptied.
    m_itCursor = m_mapEntries.end();
    // Set before LoadFile, which may turn the flag on when it meets a NUL byte but does not turn
    // it off.
    m_bLengthBound = _stricmp(CWqPath::GetExt(fileName).c_str(), "vmsn") == 0;
    bool loaded = LoadFile();
    CloseFile();
    m_bLoaded = loaded;
    return loaded;
}

// Needs an open handle and gives false without one. Device and inode reveal a file that was
// replaced by another under the same name; size and modification time, down to the nanosecond,
// reveal one that was written in place.
bool VMwareConfigFile::IsFileAsRead() const {
    struct stat now;
    if (!m_pFile || fstat(fileno(m_pFile), &now) != 0) return false;
    return now.st_dev == m_statAtOpen.st_dev && now.st_ino == m_statAtOpen.st_ino &&
           now.st_size == m_statAtOpen.st_size && now.st_mtim.tv_sec == m_statAtOpen.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == m_statAtOpen.st_mtim.tv_nsec;
}

// Reads from the current position of m_pFile and adds to m_mapEntries without clearing it; Open
// does both preparations.
bool VMwareConfigFile::LoadFile() {
    if (!m_pFile) {
        m_log.Error(__PRETTY_FUNCTION__, "Failed to Load File. Invalid file Pointer.");
        return false;
    }
    CConfigLineReader reader(m_pFile, c_nMaxParsedLine);
    std::string head;
    uint64_t line = 0;
    // The count advances for skipped lines too, because SaveChanges finds an edited line again by
    // counting in the same way.
    for (; reader.NextHead(head); ++line) {
        if (reader.HeadEndedAtNul()) m_bLengthBound = true;
        if (head.empty() || reader.HeadTruncated()) continue;
        CWqString key, value;
        if (!ParseConfigFileLine(head.c_str(), key, value)) continue;
        m_log.DebugLvl(3, __PRETTY_FUNCTION__, "%s = \"%s\"", key.c_str(),
                       ZxConfigText::LoggableValue(key.str(), value.str()).c_str());
        ConfigFileData& entry = m_mapEntries[key.str()];
        entry.strValue = value.str();
        entry.nLineNumber = line;
        entry.bDeleted = false;
    }
    if (reader.ReadFailed()) {
        m_log.Error(__PRETTY_FUNCTION__, "Failed to read file [%s]. errno:%u Error:[%s]", m_strPath.c_str(),
                    static_cast<unsigned>(reader.Errno()), strerror(reader.Errno()));
        // A partly read file must not pass for a complete one, so the entries read so far are
        // dropped.
        m_mapEntries.clear();
        return false;
    }
    m_itCursor = m_mapEntries.end();
    return true;
}

// A pair has exactly one "=" outside quotes: a = "b=c" is accepted, a = b = c gives three pieces
// and is refused. On refusal key and value keep what they held.
bool VMwareConfigFile::ParseConfigFileLine(const char* line, CWqString& key, CWqString& value) const {
    if (!line) return false;
    std::vector<CWqString> pieces = CWqString(line).Tokenize("=", '"', '"', '\\', true);
    if (pieces.size() != 2) return false;
    key = pieces[0];
    key.RTrimAll();
    key.LTrimAll();
    value = pieces[1];
    value.RTrimAll();
    value.LTrimAll();
    return true;
}

bool VMwareConfigFile::GetValue(const std::string& key, std::string& value) const {
    EntryMap::const_iterator it = m_mapEntries.find(key);
    if (it == m_mapEntries.end()) {
        m_log.Debug(__PRETTY_FUNCTION__, "Key [%s] not found.", key.c_str());
        return false;
    }
    value = it->second.strValue;
    return true;
}

// Starts a walk in the map's key order, not in file order. The position is the single member
// m_itCursor, so two walks over one object cannot overlap.
bool VMwareConfigFile::GetFirstKeyValue(std::string& key, std::string& value) {
    m_itCursor = m_mapEntries.begin();
    if (m_itCursor == m_mapEntries.end()) return false;
    key = m_itCursor->first;
    value = m_itCursor->second.strValue;
    return true;
}

// Once the end is reached the cursor stays there and further calls keep returning false. The same
// holds before GetFirstKeyValue was called.
bool VMwareConfigFile::GetNextKeyValue(std::string& key, std::string& value) {
    if (m_itCursor == m_mapEntries.end()) return false;
    ++m_itCursor;
    if (m_itCursor == m_mapEntries.end()) return false;
    key = m_itCursor->first;
    value = m_itCursor->second.strValue;
    return true;
}

// Changes existing keys only; an unknown key gives false and is not added, since an edit needs a
// line to go to.
bool VMwareConfigFile::SetValue(const std::string& key, const std::string& value) {
    EntryMap::iterator it = m_mapEntries.find(key);
    if (it == m_mapEntries.end()) {
        m_log.Debug(__PRETTY_FUNCTION__, "Key [%s] not found.", key.c_str());
        return false;
    }
    it->second.strValue = value;
    m_mapModifiedLines[it->second.nLineNumber] = key;
    return true;
}

// The entry is marked and not erased, because SaveChanges looks it up by key when it reaches the
// line to drop.
bool VMwareConfigFile::DeleteKey(const std::string& key) {
    EntryMap::iterator it = m_mapEntries.find(key);
    if (it == m_mapEntries.end()) {
        m_log.Debug(__PRETTY_FUNCTION__, "Key [%s] not found.", key.c_str());
        return false;
    }
    it->second.bDeleted = true;
    m_mapModifiedLines[it->second.nLineNumber] = key;
    return true;
}

// The search is case-sensitive, unlike lookups by key, and the result is true even when no key
// matched.
bool VMwareConfigFile::DeleteSubKeys(const std::string& text) {
    for (EntryMap::value_type& kv : m_mapEntries) {
        if (kv.first.find(text) == std::string::npos) continue;
        kv.second.bDeleted = true;
        m_mapModifiedLines[kv.second.nLineNumber] = kv.first;
    }
    return true;
}

// The original stays untouched until Commit, so every failure before that leaves it as it was.
// Without edits the file is still copied and replaced, with the same content.
bool VMwareConfigFile::SaveChanges() {
    // The temporary file lies in the folder of the original, so the final rename stays within one
    // directory.
    std::string tempBase = CWqPath::Append(m_strFolder, m_strFileName + "_temp");
    CAtomicFileWriter writer;
    if (!writer.Open(m_strPath, tempBase)) {
        m_log.Debug(__PRETTY_FUNCTION__, "Failed to open a temp file [%s] for writing. errno:%u Error:[%s]",
                    tempBase.c_str(), static_cast<unsigned>(writer.Errno()), writer.ErrorText().c_str());
        return false;
    }
    if (!m_pFile) {
        m_pFile = CWqUTFOSAPI::fopen(m_strPath.c_str(), "rb");
        if (!m_pFile) {
            int err = errno;
            m_log.Error(__PRETTY_FUNCTION__, "Failed to open file [%s]. errno:%u Error:[%s]", m_strPath.c_str(),
                        static_cast<unsigned>(err), strerror(err));
            return false;
        }
    }
    rewind(m_pFile);
    // Edits are tied to line numbers, which mean nothing in a file that has changed. Without edits
    // there is nothing to misplace and the check is skipped.
    if (!m_mapModifiedLines.empty() && !IsFileAsRead()) {
        m_log.Error(__PRETTY_FUNCTION__, "File [%s] changed since it was opened; changes not saved", m_strPath.c_str());
        CloseFile();
        return false;
    }

    CConfigLineReader reader(m_pFile, c_nMaxParsedLine);
    std::string head;
    bool ok = true;
    uint64_t line = 0;
    for (; ok && reader.NextHead(head); ++line) {
        std::map<uint64_t, std::string>::const_iterator mod = m_mapModifiedLines.find(line);
        if (mod == m_mapModifiedLines.end()) {
            // The head may be only the first part of a long line; FinishLine copies the remainder
            // to the new file.
            ok = writer.Write(head) && reader.FinishLine(writer.Stream());
            continue;
        }
        const std::string& key = mod->second;
        m_log.Debug(__PRETTY_FUNCTION__, "Key [%s] is a modified key.", key.c_str());
        EntryMap::const_iterator entry = m_mapEntries.find(key);
        if (entry == m_mapEntries.end()) {
            m_log.Debug(__PRETTY_FUNCTION__, "Unable to find Key [%s].", key.c_str());
            ok = false;
            break;
        }
        const ConfigFileData& data = entry->second;
        CWqString lineKey, lineValue;
        // A second guard beside the file check: the line itself must still parse to the same key.
        // The comparison ignores case, as the map does, since the stored spelling may come from an
        // earlier duplicate.
        if (reader.HeadTruncated() || !ParseConfigFileLine(head.c_str(), lineKey, lineValue) ||
            _stricmp(lineKey.c_str(), key.c_str()) != 0) {
            m_log.Error(__PRETTY_FUNCTION__,
                        "Line [%lu] of [%s] no longer holds key [%s]: the file changed since it was opened",
                        static_cast<unsigned long>(line), m_strPath.c_str(), key.c_str());
            ok = false;
            break;
        }
        // In a text file the line is written anew, so its former spacing around "=" is not kept.
        // The rest of the old line is consumed first with no output; for a deleted key that is all
        // that happens, and the line is gone.
        if (!m_bLengthBound) {
            ok = reader.FinishLine(nullptr);
            if (ok && !data.bDeleted) ok = writer.Write(key + " = " + TextLineValue(data.strValue) + "\n");
            continue;
        }
        // Binary container: only the old value's bytes change.
        size_t begin = 0, end = 0;
        // Each refusal below clears ok, which abandons the whole save and not just this one edit.
        // Dropping a line here would shift every byte after it.
        if (data.bDeleted) {
            m_log.Error(__PRETTY_FUNCTION__, "Cannot delete key [%s] from [%s]: the file's layout depends on its length",
                        key.c_str(), m_strPath.c_str());
            ok = false;
        } else if (reader.HeadTruncated() || !FindValueSpan(head, begin, end)) {
            m_log.Error(__PRETTY_FUNCTION__, "Cannot find the value of key [%s] in [%s]", key.c_str(),
                        m_strPath.c_str());
            ok = false;
        } else if (end - begin != data.strValue.size()) {
            m_log.Error(__PRETTY_FUNCTION__,
                        "Cannot set key [%s] in [%s]: the new value has %lu bytes and the old one %lu; the file's "
                        "layout depends on its length",
                        key.c_str(), m_strPath.c_str(), static_cast<unsigned long>(data.strValue.size()),
                        static_cast<unsigned long>(end - begin));
            ok = false;
        } else {
            // The head keeps its length, because the new value has exactly end - begin bytes: "12"
            // with its quotes can become "34" but not "5".
            std::string edited = head.substr(0, begin) + data.strValue + head.substr(end);
            ok = writer.Write(edited) && reader.FinishLine(writer.Stream());
        }
    }
    if (ok && !m_mapModifiedLines.empty() && m_mapModifiedLines.rbegin()->first >= line && !reader.ReadFailed()) {
        m_log.Error(__PRETTY_FUNCTION__, "File [%s] has no line [%lu] any more: it changed since it was opened",
                    m_strPath.c_str(), static_cast<unsigned long>(m_mapModifiedLines.rbegin()->first));
        ok = false;
    }
    if (ok && (reader.ReadFailed() || reader.WriteFailed())) {
        m_log.Error(__PRETTY_FUNCTION__, "Failed to copy file [%s]. errno:%u Error:[%s]", m_strPath.c_str(),
                    static_cast<unsigned>(reader.Errno()), strerror(reader.Errno()));
        ok = false;
    }
    // Closed on success and failure alike, so that a later Open does not find the handle in use.
    CloseFile();
    if (!ok) return false;  // the writer removes its temporary file
    if (!writer.Commit()) {
        if (writer.FailedStage() == CAtomicFileWriter::eRename) {
            m_log.Debug(__PRETTY_FUNCTION__, "Failed to rename file [%s] to [%s] error - %s",
                        writer.TempPath().c_str(), m_strPath.c_str(), writer.ErrorText().c_str());
        } else {
            m_log.Error(__PRETTY_FUNCTION__, "Failed to write file [%s]. errno:%u Error:[%s]",
                        writer.TempPath().c_str(), static_cast<unsigned>(writer.Errno()),
                        writer.ErrorText().c_str());
        }
        return false;
    }
    ReOpenFile();
    return true;
}

// Open receives references to the very members it assigns, which is harmless because std::string
// allows self-assignment.
bool VMwareConfigFile::ReOpenFile() {
    CloseFile();
    m_mapEntries.clear();
    m_mapModifiedLines.clear();
    m_itCursor = m_mapEntries.end();
    m_bLoaded = false;
    return Open(m_strFileName, m_strFolder);
}

// The handle is normally closed already, so m_bLoaded is what tells whether there is anything to
// close.
bool VMwareConfigFile::Close() {
    if (!m_pFile && !m_bLoaded) {
        m_log.Error(__PRETTY_FUNCTION__, "No file is currently opened.");
        return false;
    }
    CloseFile();
    m_mapEntries.clear();
    m_mapModifiedLines.clear();
    m_itCursor = m_mapEntries.end();
    m_bLoaded = false;
    return true;
}
