/*
 * Looks a client's name up once, on construction, in the directory installed at that moment. The
 * lookup runs outside the lock, and a later SetDirectory does not change existing objects.
 */
#include "platform/armgr/ZXClient.h"

#include <mutex>

namespace {
std::mutex g_directoryLock;
std::shared_ptr<IZXClientDirectory> g_directory;
}  // namespace

ZXClient::ZXClient(const std::string& text, int nameType) {
    std::shared_ptr<IZXClientDirectory> directory;
    {
        std::lock_guard<std::mutex> hold(g_directoryLock);
        directory = g_directory;
    }
    if (directory) m_strName = directory->ClientName(text, nameType);
}

void ZXClient::SetDirectory(std::shared_ptr<IZXClientDirectory> directory) {
    std::lock_guard<std::mutex> hold(g_directoryLock);
    g_directory = std::move(directory);
}
