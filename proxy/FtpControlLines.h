#pragma once
// One direction of an FTP control connection cut into lines, so that a
// command or reply is recognised wherever it falls in a read and also when
// it spans reads. What is held is bounded: a line longer than kMaxLine is
// passed on in pieces that are never taken for a line of their own, and
// none of which ends in a CR (so each piece shows whether its CRs stand alone).
#include <cstddef>
#include <string>

class FtpControlLines {
public:
    static constexpr size_t kMaxLine = 4096;

    void Append(const char* data, size_t count) { m_Held.append(data, count); }
    // The next piece to pass on: a whole line with its line feed (`whole`
    // true), or part of an over-long line. False when nothing is ready.
    bool Next(std::string& piece, bool& whole);
    // Bytes still held: the start of an unfinished line.
    const std::string& Held() const { return m_Held; }
    void Clear() { m_Held.clear(); m_InLongLine = false; }

private:
    std::string m_Held;
    // The held bytes continue a line already passed on in part.
    bool m_InLongLine = false;
};
