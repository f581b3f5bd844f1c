#include "http/CgiHead.h"

#include "foundation/StringHelpers.h"
#include "http/CHttpHeader.h"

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

int32_t StatusNumber(std::string_view text) {
    const int64_t number = ReadDecimal(std::string(text.substr(0, text.find('\n'))).c_str());
    // A status that is no three-digit number would make the status line unreadable.
    return number >= 100 && number <= 999 ? static_cast<int32_t>(number) : 500;
}

} // namespace

CgiHeadEnd FindCgiHeadEnd(std::string_view text) {
    CgiHeadEnd end;
    const size_t crlf = text.find("\r\n\r\n");
    const size_t lf = text.find("\n\n");
    if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
        end.offset = crlf;
        end.length = 4;
    } else if (lf != std::string_view::npos) {
        end.offset = lf;
        end.length = 2;
    }
    return end;
}

bool ChunksHoldCgiHeadEnd(const std::deque<std::string>& chunks) {
    // The last three bytes seen carry a blank line split over a boundary.
    std::string tail;
    for (const std::string& chunk : chunks) {
        const std::string joined = tail + chunk.substr(0, 3);
        if (FindCgiHeadEnd(joined).Found() || FindCgiHeadEnd(chunk).Found()) return true;
        tail += chunk.size() > 3 ? chunk.substr(chunk.size() - 3) : chunk;
        if (tail.size() > 3) tail.erase(0, tail.size() - 3);
    }
    return false;
}

bool CgiHeadHasLocation(std::string_view text) {
    const CgiHeadEnd end = FindCgiHeadEnd(text);
    return end.Found() && HeadHasField(text.substr(0, end.offset + 1), "Location:");
}

CgiHeadPlan PlanCgiHead(std::string_view output) {
    CgiHeadPlan plan;
    const CgiHeadEnd end = FindCgiHeadEnd(output);
    plan.headEnd = end.Found() ? end.After() : output.size();
    const std::string_view head = output.substr(0, plan.headEnd);
    plan.hasContentLength = HeadHasField(head, "Content-Length:");
    if (StrStartsWithNoCase(output, "Status:")) {
        plan.form = CgiHeadPlan::Form::StatusField;
        plan.status = StatusNumber(output.substr(7));
        const size_t lineEnd = output.find('\n');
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
