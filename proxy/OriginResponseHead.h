#pragma once
// An origin's response head as the proxy passes it on, stores and judges it.
// Its field lines are rewritten as RFC 9112 asks of a proxy: no blank between
// a name and its colon (a reader that drops the blank takes "Set-Cookie :" for
// a cookie, one that keeps it does not), a folded line joined to its field by
// a blank, a bare CR made a blank, and no Content-Length beside
// Transfer-Encoding (the chunks frame the body; another reader would take the
// length). Every line ends in CR LF.
#include <string>

class OriginResponseHead {
public:
    // `head` is the status line and fields up to the empty line that ends them.
    static std::string Forwarded(const std::string& head);
    // No line holds a zero byte: no field may (RFC 9110 section 5.5), and
    // readers that stop at it or pass it read other fields. An answer whose
    // head holds one is refused as malformed.
    static bool IsReadable(const std::string& head);
};
