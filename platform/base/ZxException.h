// The in-house exception: carries a message text.
#pragma once

#include <exception>
#include <string>

class ZxException : public std::exception {
public:
    explicit ZxException(std::string message) : m_strMessage(std::move(message)) {}
    const std::string& getMessage() const { return m_strMessage; }
    // The pointer refers to the message inside this object and is valid only as long as the
    // exception lives.
    const char* what() const noexcept override { return m_strMessage.c_str(); }

private:
    std::string m_strMessage;
};
