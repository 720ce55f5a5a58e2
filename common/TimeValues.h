// Time spans and time stamps in 100-nanosecond units.
#pragma once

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

private:
    long long m_llValue;
};
