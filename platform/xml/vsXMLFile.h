// A message kept in one XML file.
#pragma once

#include <string>

#include "platform/xml/CNMessageBase.h"

class vsXMLFile {
public:
    explicit vsXMLFile(const std::string& path);

    // 1 when the path names an existing regular file, else 0.
    int Exists() const;
    // Writes the message's XML text (indented) to the file: 1 on success, 0 on
    // failure. The text goes to a temporary file in the same folder that
    // then replaces the file, so a failed save leaves an older file whole.
    int Save(const CNMessageBase& message);
    // Reads the file into the message (its class must be the document's): 1
    // on success, 0 on failure with the message unchanged. A file beyond the
    // decoder's size limit is refused unread.
    int Load(CNMessageBase& message);

    // EXmlError code of the last Save or Load (0 after success).
    int GetLastError() const { return m_nLastError; }
    const std::string& GetPath() const { return m_strPath; }

private:
    std::string m_strPath;
    int m_nLastError;
};
