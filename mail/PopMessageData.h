#pragma once
// The data of one RETR reply, turned back into the message it carries: the
// lines arrive in pieces of any size; the reply ends at a line holding a
// single "."; lines beginning with "." lose that stuffed dot (header lines
// too); sender-written envelope lines ("X-MailFr-/X-MailTo-Ixta-Server:"
// and their continuations) are dropped from the header, since delivery
// would take them for the server's own. Only the line in progress is held,
// so memory stays small whatever the message size.
#include <functional>
#include <string>
#include <string_view>

class PopMessageData {
public:
    // Receives the message bytes, in order; false when they could not be stored.
    using Sink = std::function<bool(std::string_view)>;

    // A line still without its LF is written on once this much of it is held.
    static constexpr size_t kMaxHeldLine = 2048;

    // One piece of reply data: true once the final "." line has arrived
    // (what follows it is ignored). `stored` becomes false when the sink failed.
    bool Add(std::string_view bytes, const Sink& sink, bool& stored);
    bool IsComplete() const { return m_Complete; }

private:
    // One whole line (with its LF), or the start of a long one.
    void TakeLine(std::string_view line, bool whole, std::string& out);

    std::string m_Line;
    bool m_InHeader = true;
    bool m_LineStart = true;
    bool m_Dropping = false;
    bool m_Complete = false;
};
