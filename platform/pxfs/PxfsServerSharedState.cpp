// One line "started nextHandle", then one line per export with its fields
// separated by tabs: name, access path, folder, addresses, handle, references.
#include "platform/pxfs/PxfsServerSharedState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

namespace Pxfs {

namespace {

// Splits at each tab and keeps empty fields, so n tabs give n + 1 entries: "a\t\tb" becomes "a",
// "", "b". Load relies on this, because an export with an empty address field must still count
// six.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

}  // namespace

// The SharedState built here loads whatever the file already holds, or keeps the server's own
// state when the file is empty. It is declared after the lock guard and so destroyed before it,
// which means the file is written back while m_lock is still held.
void PxfsServer::ShareStateInFile(const std::string& path) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_strStateFile = path;
    // What the server holds now is where every process starts from.
    SharedState shared(*this);
}

// With no path, or when the open fails, m_nFd stays -1 and the destructor does nothing.
PxfsServer::SharedState::SharedState(PxfsServer& server) : m_server(server) {
    if (m_server.m_strStateFile.empty()) return;
    m_nFd = open(m_server.m_strStateFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_nFd < 0) return;
    // Blocks until another holder lets go; a signal can interrupt the wait, so EINTR tries again.
    while (flock(m_nFd, LOCK_EX) != 0)
        if (errno != EINTR) break;
    Load();
}

PxfsServer::SharedState::~SharedState() {
    if (m_nFd < 0) return;
    // Saving comes before unlocking, so the next process to get the lock reads this request's
    // result.
    Save();
    flock(m_nFd, LOCK_UN);
    close(m_nFd);
}

void PxfsServer::SharedState::Load() {
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    // pread takes its own offset, so the descriptor's file position plays no part.
    while ((n = pread(m_nFd, buf, sizeof(buf), at)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    // An empty file: the first process to share has not saved yet.
    if (text.empty()) return;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line)) return;
    std::istringstream head(line);
    int started = 0;
    head >> started >> m_server.m_nNextHandle;
    m_server.m_bStarted = started != 0;
    // The file replaces the map rather than merging into it; otherwise exports removed by another
    // process would come back.
    m_server.m_exports.clear();
    while (std::getline(in, line)) {
        std::vector<std::string> f = Fields(line);
        if (f.size() != 6) continue;
        Export e;
        e.strName = f[0];
        e.strAccessPath = f[1];
        e.strFolder = f[2];
        e.strAddresses = f[3];
        try {
            e.nHandle = static_cast<unsigned int>(std::stoul(f[4]));
            e.nReferences = std::stoi(f[5]);
        } catch (const std::logic_error&) {
            continue;
        }
        m_server.m_exports[e.strName] = e;
    }
}

void PxfsServer::SharedState::Save() {
    std::ostringstream out;
    out << (m_server.m_bStarted ? 1 : 0) << " " << m_server.m_nNextHandle << "\n";
    for (const auto& entry : m_server.m_exports) {
        const Export& e = entry.second;
        out << e.strName << '\t' << e.strAccessPath << '\t' << e.strFolder << '\t' << e.strAddresses << '\t'
            << e.nHandle << '\t' << e.nReferences << "\n";
    }
    const std::string text = out.str();
    // Old content goes first, since a shorter text would leave the tail of the longer one behind.
    if (ftruncate(m_nFd, 0) != 0) return;
    size_t done = 0;
    while (done < text.size()) {
        // pwrite may take only part of the text; the next round continues at done.
        ssize_t n = pwrite(m_nFd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace Pxfs
