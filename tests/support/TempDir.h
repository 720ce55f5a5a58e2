// A temporary folder for a test, removed with everything in it at scope exit.
#pragma once

#include <string>

namespace ZxTest {
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    // Writes a whole file (binary) and returns its path.
    std::string Write(const std::string& name, const std::string& content) const;
    static std::string Read(const std::string& path);

private:
    std::string m_path;
};
}  // namespace ZxTest
