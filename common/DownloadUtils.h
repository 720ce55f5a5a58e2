// Fetching a URL into a new file, unpacking an archive into a folder and
// removing the marker that flags a file as downloaded from the internet.
#pragma once

#include <string>

// Retrieves the URL into a new file "fileName" of an existing folder; an
// existing file is never replaced. True when the file was written whole.
bool DownloadFile(const std::string& url, const std::string& folder, const std::string& fileName);
// Unpacks "folder/archiveName" into destination.
bool ExtractFile(const std::string& folder, const std::string& archiveName, const std::string& destination);

namespace VMInfoUtils {
// Removes "<path>:Zone.Identifier" beside the file; true when it was removed.
bool UnblockFile(const std::string& path);
}  // namespace VMInfoUtils
