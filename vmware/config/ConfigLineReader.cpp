/*
 * Walks a file through one 16 KB buffer that Fill loads again only when all its bytes are used.
 * NextHead collects the start of a line and leaves the line open if it stops before the line feed.
 * The rest then goes through ConsumeLine, either by a FinishLine call or by the next NextHead,
 * which skips it.
 */
#include "vmware/config/ConfigLineReader.h"

#include <cerrno>
#include <cstring>

namespace {
const size_t c_nChunk = 16 * 1024;
}

CConfigLineReader::CConfigLineReader(FILE* file, size_t maxHead)
    : m_pFile(file), m_nMaxHead(maxHead), m_buffer(new char[c_nChunk]) {}

bool CConfigLineReader::Fill() {
    if (m_nPos < m_nEnd) return true;
    if (m_bEof || m_bReadError || !m_pFile) return false;
    size_t n = fread(m_buffer.get(), 1, c_nChunk, m_pFile);
    m_nPos = 0;
    m_nEnd = n;
    if (n == 0) {
        // fread gives 0 both at the end of the file and on failure, and only ferror tells them
        // apart. Either state is kept, so later calls do not read again.
        if (ferror(m_pFile)) {
            m_bReadError = true;
            m_nErrno = errno ? errno : EIO;
        }
        m_bEof = true;
        return false;
    }
    return true;
}

bool CConfigLineReader::NextHead(std::string& head) {
    head.clear();
    if (m_bLineOpen && !FinishLine(nullptr)) return false;
    m_nLineLength = 0;
    m_bTruncated = false;
    m_bNul = false;
    // Tested before the line is opened, so a file that ends in a line feed does not yield an extra
    // empty line.
    if (!Fill()) return false;
    m_bLineOpen = true;
    while (Fill()) {
        const char* start = m_buffer.get() + m_nPos;
        size_t avail = m_nEnd - m_nPos;
        // The limit holds for the whole head, even when it spans several buffer loads.
        size_t room = m_nMaxHead - head.size();
        size_t scan = avail < room ? avail : room;
        size_t i = 0;
        for (; i < scan; ++i) {
            if (start[i] == '\0') break;
            if (start[i] == '\n') {
                ++i;
                head.append(start, i);
                m_nPos += i;
                m_nLineLength += i;
                m_bLineOpen = false;
                return true;
            }
        }
        head.append(start, i);
        m_nPos += i;
        m_nLineLength += i;
        // The NUL itself stays unread: for "ab", NUL, "cd" the head is "ab", and FinishLine passes
        // on the NUL and "cd".
        if (i < scan) {  // a NUL: the rest of the line is not text
            m_bNul = true;
            return true;
        }
        if (head.size() >= m_nMaxHead) {
            m_bTruncated = true;
            return true;
        }
    }
    m_bLineOpen = false;  // the last line of the file, without a line feed
    return !m_bReadError;
}

bool CConfigLineReader::FinishLine(FILE* out) {
    return ConsumeLine([&](const char* start, size_t take) {
        // After a failed write the bytes are still consumed, so the reader ends up at the start of
        // the next line.
        if (out && !m_bWriteError && fwrite(start, 1, take, out) != take) {
            m_bWriteError = true;
            m_nErrno = errno ? errno : EIO;
        }
    });
}

bool CConfigLineReader::FinishLine(std::string& rest) {
    return ConsumeLine([&](const char* start, size_t take) { rest.append(start, take); });
}

template <typename Sink>
bool CConfigLineReader::ConsumeLine(Sink sink) {
    while (m_bLineOpen) {
        if (!Fill()) {
            m_bLineOpen = false;
            break;
        }
        const char* start = m_buffer.get() + m_nPos;
        size_t avail = m_nEnd - m_nPos;
        const void* lf = memchr(start, '\n', avail);
        size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : avail;
        sink(start, take);
        m_nPos += take;
        m_nLineLength += take;
        if (lf) m_bLineOpen = false;
    }
    return !m_bReadError && !m_bWriteError;
}
