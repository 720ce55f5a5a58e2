// Time spans and time stamps in 100-nanosecond units.
#pragma once

#include <ctime>
#include <string>

class CTimeInterval {
public:
    CTimeInterval() : m_llValue(0) {}
    explicit CTimeInterval(long long units) : m_llValue(units) {}
    static CTimeInterval FromSeconds(long long s) { return CTimeInterval(s * 10000000LL); }
    static CTimeInterval FromMilliseconds(long long ms) { return CTimeInterval(ms * 10000LL); }
    // Truncated toward zero.
    long long AsMilliseconds() const { return m_llValue / 10000LL; }
    long long Value() const { return m_llValue; }

private:
    long long m_llValue;
};

// 100-nanosecond units since 1 January 1601.
class CTimeStamp {
public:
    CTimeStamp() : m_llValue(0) {}
    explicit CTimeStamp(long long units) : m_llValue(units) {}
    // 0 stays 0, so an unset Unix time stays unset.
    static CTimeStamp FromUnixTime(long long t) {
        return CTimeStamp(t == 0 ? 0 : t * 10000000LL + 116444736000000000LL);
    }
    long long Value() const { return m_llValue; }
    // "YYYY-MM-DD hh:mm:ss" in UTC, to the second; "0" for an unset stamp.
    std::string AsString() const {
        if (m_llValue == 0) return "0";
        long long units = m_llValue - 116444736000000000LL;
        long long seconds = units / 10000000LL - (units % 10000000LL < 0 ? 1 : 0);
        time_t t = static_cast<time_t>(seconds);
        struct tm parts;
        char text[32];
        if (!gmtime_r(&t, &parts) || !strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts))
            return std::to_string(m_llValue);
        return text;
    }

private:
    long long m_llValue;
};
