/*
 * Turns the start of a program's output into a plan for the answer: where the head ends, which
 * status goes out, from which byte the text is passed on and how long the body is. HttpHeadEnd
 * alone decides where the head stops, and once it has found an end, the field searches see nothing
 * behind it. ChunksHoldCgiHeadEnd tells when enough output has come for PlanCgiHead; nothing is
 * kept between calls.
 */
#include "http/CgiHead.h"

#include "foundation/StringHelpers.h"
#include "http/CHttpHeader.h"
#include "http/HttpHeadEnd.h"

#include <algorithm>
#include <string>

namespace {

// A line of the head part that begins with the field name (any case).
bool HeadHasField(std::string_view head, const char* name) {
    size_t line = 0;
    while (line < head.size()) {
        if (StrStartsWithNoCase(head.substr(line), name)) return true;
        const size_t next = head.find('\n', line);
        if (next == std::string_view::npos) break;
        line = next + 1;
    }
    return false;
}

std::optional<uint64_t> BodyLength(std::string_view head) {
    std::string lengths;
    for (size_t line = 0; line < head.size();) {
        const size_t next = std::min(head.find('\n', line), head.size());
        const std::string_view text = head.substr(line, next - line);
        // On a last line without LF, next is head.size(), so this steps past the end and the loop
        // stops.
        line = next + 1;
        if (StrStartsWithNoCase(text, "Transfer-Encoding:")) return std::nullopt;
        if (!StrStartsWithNoCase(text, "Content-Length:")) continue;
        std::string_view value = text.substr(15);
        if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
        // Repeated fields are joined, " 5" and " 5" to " 5, 5", so that one ReadContentLength call
        // judges them together.
        lengths += (lengths.empty() ? "" : ",") + std::string(value);
    }
    uint64_t length = 0;
    if (lengths.empty() || !CHttpHeader::ReadContentLength(lengths, length)) return std::nullopt;
    return length;
}

int32_t StatusNumber(std::string_view text) {
    const int64_t number = ReadDecimal(std::string(text.substr(0, text.find('\n'))).c_str());
    // A status that is no three-digit number would make the status line unreadable.
    return number >= 100 && number <= 999 ? static_cast<int32_t>(number) : 500;
}

} // namespace

bool ChunksHoldCgiHeadEnd(const std::list<std::string>& chunks) {
    HttpHeadEnd end;
    for (const std::string& chunk : chunks) {
        // One reader takes all chunks, so CR LF CR at the end of one and LF at the start of the
        // next still end the head.
        end.Feed(chunk);
        if (end.Decided()) return true;
    }
    return false;
}

bool OutputHeadHasField(std::string_view text, const char* name) {
    const HttpHeadEnd end = HttpHeadEnd::Of(text);
    return HeadHasField(end.Found() ? text.substr(0, end.EmptyLine()) : text, name);
}

bool CgiHeadHasLocation(std::string_view text) {
    const HttpHeadEnd end = HttpHeadEnd::Of(text);
    return end.Found() && HeadHasField(text.substr(0, end.EmptyLine()), "Location:");
}

CgiHeadPlan PlanCgiHead(std::string_view output) {
    CgiHeadPlan plan;
    const HttpHeadEnd end = HttpHeadEnd::Of(output);
    if (end.Broken()) {
        plan.broken = true;
        plan.status = 500;
        return plan;
    }
    plan.headEnd = end.Found() ? end.After() : output.size();
    const std::string_view head = output.substr(0, plan.headEnd);
    plan.bodyLength = BodyLength(head);
    if (StrStartsWithNoCase(output, "Status:")) {
        plan.form = CgiHeadPlan::Form::StatusField;
        plan.status = StatusNumber(output.substr(7));
        const size_t lineEnd = output.find('\n');
        // "Status: 404 Not Found" with CR LF takes 23 bytes, so the text goes out from offset 23
        // and the program's own status line is left out.
        plan.textFrom = lineEnd == std::string_view::npos ? plan.headEnd : lineEnd + 1;
    } else if (StrStartsWithNoCase(output, "HTTP/1.")) {
        plan.form = CgiHeadPlan::Form::OwnStatus;
        const size_t blank = head.find(' ');
        plan.status = blank == std::string_view::npos ? 500 : StatusNumber(head.substr(blank + 1));
    } else if (CgiHeadHasLocation(output)) {
        plan.status = 302;
    }
    if (plan.textFrom > plan.headEnd) plan.textFrom = plan.headEnd;
    return plan;
}
