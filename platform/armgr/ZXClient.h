// A client of the backup system (a storage node among them) by id or name.
//
// Names come from whatever directory the process has installed; without one
// a client has no name. Tests install the simulated backup system
// (BackupSystemSim).
#pragma once

#include <memory>
#include <string>

// How the text of a client is to be read.
const int ZXCLIENT_NAME_TYPE_ID = 1;
const int ZXCLIENT_NAME_TYPE_NAME = 2;

class IZXClientDirectory {
public:
    virtual ~IZXClientDirectory() = default;
    // The client's name; empty when the directory does not know it.
    virtual std::string ClientName(const std::string& text, int nameType) = 0;
};

class ZXClient {
public:
    ZXClient(const std::string& text, int nameType);
    // Empty for a client the backup system does not know.
    const std::string& getName() const { return m_strName; }

    static void SetDirectory(std::shared_ptr<IZXClientDirectory> directory);

private:
    std::string m_strName;
};
