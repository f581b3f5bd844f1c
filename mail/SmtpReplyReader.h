#pragma once
// Gathers what an upstream SMTP server sends into whole replies. A reply is
// complete at its last line ("250 ok", or a line that is no "ddd-"
// continuation), however the bytes were cut into reads; bytes behind it are
// kept for the next reply, so a server that pipelines or answers early loses
// nothing. A reply that grows past the bound without ending is an error.
#include <cstddef>
#include <string>
#include <string_view>

class SmtpReplyReader {
public:
    // Longest reply taken, its line ends included.
    static constexpr size_t kMaxReply = 64 * 1024;

    enum class Result { kIncomplete, kComplete, kTooLong };

    // NUL bytes are dropped: no reply text holds one.
    void Append(std::string_view bytes);
    // Moves the next complete reply into `reply`.
    Result Take(std::string& reply);
    void Clear() { buffer_.clear(); }
    bool Empty() const { return buffer_.empty(); }

    // The reply's code: its leading number, 0 when it has none.
    static int Code(const std::string& reply);

private:
    std::string buffer_;
};
