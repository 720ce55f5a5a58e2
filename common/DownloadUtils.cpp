/*
 * Downloads a URL into a new file, unpacks a zip archive and removes a file's Zone.Identifier
 * marker. The three operations are independent and share only the log object. Each checks its
 * input first, logs most failures where they occur and reports the outcome as a bool. A download
 * is held in memory as a whole before the target file is created, so a failed request leaves no
 * file behind.
 */
#include "common/DownloadUtils.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "common/FileUtils.h"
#include "common/FormatUtils.h"
#include "common/LogMasking.h"
#include "platform/archive/C7zip.h"
#include "platform/base/FXPath.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/CWqFile.h"
#include "platform/file/FXFile.h"
#include "platform/http/ZXLibCurl.h"
#include "platform/log/EvDebug.h"

namespace {
EvDebug& Log() {
    // Built on the first call, and C++ guarantees that threads arriving together still build it
    // once.
    static EvDebug log;
    return log;
}

// Owner-only: a downloaded file is not for other local users to change or run.
const int c_downloadFileMode = 0600;
// Largest piece handed to one write.
const unsigned int c_writeChunk = 1u << 30;
}  // namespace

bool DownloadFile(const std::string& url, const std::string& folder, const std::string& fileName) {
    if (url.empty()) {
        Log().Error(__PRETTY_FUNCTION__, "Empty URL");
        return false;
    }
    if (FXPath::DoesPathExist(folder) != 1) {
        Log().Error(__PRETTY_FUNCTION__, "Path: [%s] does not exist", folder.c_str());
        return false;
    }
    // A plain name keeps the target directly inside folder: "../x" and "a/b" are both refused
    // because of the slash.
    if (!IsPlainFileName(fileName)) {
        Log().Error(__PRETTY_FUNCTION__, "Invalid file name: [%s]", fileName.c_str());
        return false;
    }
    std::string target = folder;
    FXPath::Append(target, fileName, 0);
    // Checked before the request, so a name already taken costs no transfer.
    if (FXFile::DoesFileExist(target) == 1) {
        Log().Error(__PRETTY_FUNCTION__, "File already exists at: [%s]", target.c_str());
        return false;
    }
    // The URL is written to the log only in its masked form, here and in the error below.
    Log().Debug(__PRETTY_FUNCTION__, "Downloading [%s] to [%s]", MaskUrlForLog(url).c_str(), target.c_str());

    ZXLibCurl client;
    // The client needs its write callback set up before the request is sent.
    if (client.ZXLibCurlInit(nullptr, true, true, ZXLibCurl::WriteCallback()) != 1) return false;
    if (client.ZXLibCurlSendHttpReq(ZXLibCurl::ZXLIBCURL_GET, url, nullptr, true, nullptr) != 1) return false;
    const char* body = nullptr;
    size_t length = 0;
    client.GetHttpResponse(body, length, false);
    // Only a null body is a failure. A body of length 0 passes, skips the write loop and gives an
    // empty file and a true result.
    if (!body) {
        Log().Error(__PRETTY_FUNCTION__, "Invalid response received when downloading: [%s]",
                    MaskUrlForLog(url).c_str());
        return false;
    }

    CWqFile file;
    // O_EXCL makes the open fail if the file has appeared since the check above, for instance
    // during the transfer, so that file is not overwritten.
    CWqError err = file.Open(target, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, c_downloadFileMode);
    if (err.IsError()) {
        Log().Error(__PRETTY_FUNCTION__, "Failed to open file: [%s], Error: [%s]", target.c_str(),
                    err.AsString().c_str());
        return false;
    }
    // Pieces, so a body beyond what one write takes is written whole too.
    unsigned long long written = 0;
    while (written < length) {
        size_t left = length - static_cast<size_t>(written);
        // Compared as size_t before narrowing, so the cast can't lose bits. A body of 2.5 GiB goes
        // out as pieces of 1 GiB, 1 GiB and 0.5 GiB.
        unsigned int piece = left > c_writeChunk ? c_writeChunk : static_cast<unsigned int>(left);
        unsigned int done = 0;
        err = file.Write(body + written, piece, &done);
        // Added before the error test, so the failure message counts the bytes of a partly written
        // piece too.
        written += done;
        // A write that reports success but moves nothing would otherwise repeat forever.
        if (err.IsError() || done == 0) break;
    }
    file.Close();

    // Both tests are needed: when the loop stops on a write of 0 bytes, err is still clear and
    // only the byte count shows the failure.
    if (!err.IsError() && written == length) {
        Log().Debug(__PRETTY_FUNCTION__, "Downloaded [%s] bytes", IntToCommaString(written).c_str());
        return true;
    }
    Log().Error(__PRETTY_FUNCTION__, "Error writing data to file: [%s] Error: [%s] Expected Writes: [%s] Data Written: [%s]",
                target.c_str(), err.AsString().c_str(),
                IntToCommaString(static_cast<unsigned long long>(length)).c_str(), IntToCommaString(written).c_str());
    // The exclusive open succeeded, so this partial file was made by this call. Left in place, it
    // would make the next attempt stop at the existence check.
    if (FXFile::DoesFileExist(target) == 1) {
        CWqError removeErr = FXFile::RemoveFile(target);
        if (removeErr.IsError())
            Log().Error(__PRETTY_FUNCTION__, "Failed to delete file: [%s], error: [%s]", target.c_str(),
                        removeErr.AsString().c_str());
    }
    return false;
}

// The archive is handled as zip whatever its name ends in. Initialize must succeed before anything
// is extracted.
bool ExtractFile(const std::string& folder, const std::string& archiveName, const std::string& destination) {
    std::string archive = folder;
    FXPath::Append(archive, archiveName, 0);
    if (FXFile::DoesFileExist(archive) != 1) {
        Log().Error(__PRETTY_FUNCTION__, "File: [%s] does not exist", archive.c_str());
        return false;
    }
    Log().Debug(__PRETTY_FUNCTION__, "Extracting [%s] to [%s]", archive.c_str(), destination.c_str());
    C7zip extractor(ZXPI_Base().getHomeDirectory(), C7zip::FORMAT_ZIP);
    CWqError err = extractor.Initialize();
    if (err.IsError()) {
        Log().Error(__PRETTY_FUNCTION__, "Failed to initialize 7zip, Error: [%s]", err.AsString().c_str());
        return false;
    }
    err = extractor.ExtractFilesFromArchive(archive, destination);
    if (err.IsError()) {
        Log().Error(__PRETTY_FUNCTION__, "Failed to extract file: [%s] to folder: [%s], Error: [%s]", archive.c_str(),
                    destination.c_str(), err.AsString().c_str());
        return false;
    }
    return true;
}

namespace VMInfoUtils {
// False covers both a failed removal and a file that has no marker, so a caller can't take it as
// proof of an error; the log level tells the two apart.
bool UnblockFile(const std::string& path) {
    if (path.empty()) {
        Log().Error(__PRETTY_FUNCTION__, "File name is empty");
        return false;
    }
    if (FXFile::DoesFileExist(path) != 1) {
        Log().Error(__PRETTY_FUNCTION__, "File: [%s] does not exist.", path.c_str());
        return false;
    }
    // The marker is looked up as a separate file whose name is the full path plus the suffix:
    // "/d/a.zip" gives "/d/a.zip:Zone.Identifier".
    std::string marker = path + ":Zone.Identifier";
    if (FXFile::DoesFileExist(marker) != 1) {
        Log().Debug(__PRETTY_FUNCTION__, "File: [%s] does not exist", marker.c_str());
        return false;
    }
    if (FXFile::RemoveFile(marker).IsError()) {
        Log().Error(__PRETTY_FUNCTION__, "Failed to delete file: [%s]", marker.c_str());
        return false;
    }
    Log().Debug(__PRETTY_FUNCTION__, "Deleted file: [%s]", marker.c_str());
    return true;
}
}  // namespace VMInfoUtils
