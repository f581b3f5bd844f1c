/*
 * Rebuilds the head line by line, then copies the lines out in a second pass, because a
 * Transfer-Encoding that drops Content-Length may stand after it. Nothing is kept between calls.
 * Zero bytes pass through the rewriting, so IsReadable tests for them separately.
 */
#include "proxy/OriginResponseHead.h"

#include "foundation/StringHelpers.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace {

bool IsNamed(const std::string& line, std::string_view name) {
    // The colon must follow the name directly; Forwarded has already removed the blanks before it.
    return line.size() > name.size() && line[name.size()] == ':' &&
           StrEqualsNoCase(std::string_view(line).substr(0, name.size()), name);
}

} // namespace

std::string OriginResponseHead::Forwarded(const std::string& head) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < head.size()) {
        // Without a further LF the rest of the head is the last line, and `start` then lies past
        // the end, which ends the loop.
        const size_t end = std::min(head.find('\n', start), head.size());
        std::string line = head.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        std::replace(line.begin(), line.end(), '\r', ' ');
        if (!lines.empty() && IsBlankOrTab(line.front())) {
            // A folded line continues its field; one before any field belongs to none.
            if (lines.size() > 1) lines.back().append(" ").append(StrTrimmed(line));
            continue;
        }
        // The first line stays as it is, since a colon in a status line separates no field.
        if (const size_t colon = line.find(':'); !lines.empty() && colon != std::string::npos) {
            const std::string_view name = StrTrimmed(std::string_view(line).substr(0, colon));
            line = std::string(name) + ": " + std::string(StrTrimmed(std::string_view(line).substr(colon + 1)));
        }
        lines.push_back(std::move(line));
    }
    const bool coded = std::any_of(lines.begin(), lines.end(),
                                   [](const std::string& line) { return IsNamed(line, "Transfer-Encoding"); });
    std::string forwarded;
    for (const std::string& line : lines)
        if (!coded || !IsNamed(line, "Content-Length")) forwarded.append(line).append("\r\n");
    return forwarded + "\r\n";
}

bool OriginResponseHead::IsReadable(const std::string& head) { return head.find('\0') == std::string::npos; }
