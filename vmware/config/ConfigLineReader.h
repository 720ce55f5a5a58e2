// Reads a file line by line, a line being every byte up to and including the
// next line feed (or to the end of the file). Lines may be of any length and
// hold any byte: only the head of a line, its text up to the first NUL byte,
// is kept in memory, and the rest can be copied or skipped as a stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class CConfigLineReader {
public:
    // No limit on the head of a line.
    static const size_t c_nNoLimit = static_cast<size_t>(-1);

    explicit CConfigLineReader(FILE* file, size_t maxHead = c_nNoLimit);

    // Starts the next line (skipping what is left of the current one) and
    // gives its head: the bytes before the first NUL, the line feed included
    // when the line has no NUL, at most maxHead bytes. False at the end of
    // the file or on a read error (ReadFailed tells which).
    bool NextHead(std::string& head);
    // The head stopped at maxHead before the line's first NUL or line feed.
    bool HeadTruncated() const { return m_bTruncated; }
    // The head ended at a NUL byte that the line holds.
    bool HeadEndedAtNul() const { return m_bNul; }
    // Consumes the rest of the current line after its head, writing it to
    // out when out is set. False on a read or write error.
    bool FinishLine(FILE* out);
    // The same, appending the rest to the text.
    bool FinishLine(std::string& rest);
    // The full length of the current line; final once FinishLine returned.
    uint64_t LineLength() const { return m_nLineLength; }
    bool ReadFailed() const { return m_bReadError; }
    bool WriteFailed() const { return m_bWriteError; }
    int Errno() const { return m_nErrno; }

private:
    bool Fill();
    // Hands the rest of the current line to sink(bytes, count), piece by piece.
    template <typename Sink>
    bool ConsumeLine(Sink sink);

    FILE* m_pFile;
    size_t m_nMaxHead;
    std::unique_ptr<char[]> m_buffer;  // not cleared: only filled bytes are read
    size_t m_nPos = 0;
    size_t m_nEnd = 0;
    bool m_bEof = false;
    bool m_bLineOpen = false;  // bytes of the current line are still unread
    bool m_bTruncated = false;
    bool m_bNul = false;
    bool m_bReadError = false;
    bool m_bWriteError = false;
    int m_nErrno = 0;
    uint64_t m_nLineLength = 0;
};
