/*
 * Moves one message between memory and a file by joining the XML serializer and decoder to file
 * access. Save builds the whole text in memory before it touches the disk, and Load reads the
 * whole file before it decodes. Both leave their outcome in m_nLastError, so a caller has to read
 * the code before the next Save or Load replaces it.
 */
#include "platform/xml/vsXMLFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/AutoHolders.h"
#include "platform/file/CAtomicFileWriter.h"
#include "platform/log/EvDebug.h"
#include "platform/xml/XMLDecoder.h"
#include "platform/xml/XMLSerializer.h"

namespace {
const EvDebug& Log()
{
    static const EvDebug c_log;
    return c_log;
}
}  // namespace

vsXMLFile::vsXMLFile(const std::string& path) : m_strPath(path), m_nLastError(kXmlOk) {}

int vsXMLFile::Exists() const
{
    // A stat that fails for another reason, such as a folder that may not be searched, also
    // answers 0; the last error code is not touched.
    struct stat st;
    return (::stat(m_strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? 1 : 0;
}

int vsXMLFile::Save(const CNMessageBase& message)
{
    std::string text;
    m_nLastError = XMLSerializer::serialize(message, text, true);
    if (m_nLastError != kXmlOk) return 0;

    // The document replaces the file only once it is completely written.
    CAtomicFileWriter writer;
    // The steps stop at the first failure, so Commit is reached only after a complete Write.
    if (!writer.Open(m_strPath) || !writer.Write(text) || !writer.Commit()) {
        Log().Error(__PRETTY_FUNCTION__, "Cannot write [%s]: %s", m_strPath.c_str(), writer.ErrorText().c_str());
        m_nLastError = kXmlErrFile;
        return 0;
    }
    return 1;
}

int vsXMLFile::Load(CNMessageBase& message)
{
    auto_handle fd(::open(m_strPath.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // Saved at once because later calls, the logging included, may change errno.
        const int e = errno;
        Log().Error(__PRETTY_FUNCTION__, "Cannot open [%s]: %s", m_strPath.c_str(),
                    fd.get() < 0 ? std::strerror(e) : "not a regular file");
        m_nLastError = kXmlErrFile;
        return 0;
    }
    // Checking the measured size first avoids reading a file that the decoder would refuse anyway.
    if (static_cast<unsigned long long>(st.st_size) > XMLDecoder::GetLimits().nMaxBytes) {
        Log().Error(__PRETTY_FUNCTION__, "File [%s] of [%lld] bytes is too large", m_strPath.c_str(),
                    static_cast<long long>(st.st_size));
        m_nLastError = kXmlErrTooLarge;
        return 0;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            const int e = errno;
            Log().Error(__PRETTY_FUNCTION__, "Cannot read [%s]: %s", m_strPath.c_str(), std::strerror(e));
            m_nLastError = kXmlErrFile;
            return 0;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // The file may have grown since it was measured.
        if (text.size() > XMLDecoder::GetLimits().nMaxBytes) {
            // Checked after each piece, so the text exceeds the limit by at most one buffer of
            // 65536 bytes.
            m_nLastError = kXmlErrTooLarge;
            return 0;
        }
    }
    XMLDecoder decoder;
    // The message is first handed on here, so every earlier failure leaves it unchanged.
    m_nLastError = decoder.decode(text, message);
    return m_nLastError == kXmlOk ? 1 : 0;
}
