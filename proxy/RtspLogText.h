#pragma once
// What "RTSP.log" shows of one direction's bytes: the text up to the first
// NUL byte, cut to a length, with the values of Authorization and
// Proxy-Authorization lines written as "***". A field split across two reads
// is still hidden: the object remembers where the last read stopped.
#include <cstddef>
#include <string>

class RtspLogText {
public:
    std::string Take(const char* data, size_t length, size_t limit);

private:
    // The start of the current line, lower-cased, while it may still become
    // one of the hidden field names.
    std::string m_LineStart;
    bool m_Tracking = true;
    bool m_Hiding = false;
};
