// The reader of a CGI program's head: where it ends (the one head-end rule),
// also across chunk boundaries, and how it is answered.
#include "FuzzFolder.h"
#include "http/CgiHead.h"
#include "http/HttpHeadEnd.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = FuzzText(data, size);
    const HttpHeadEnd end = HttpHeadEnd::Of(text);
    std::list<std::string> chunks;
    for (size_t offset = 0; offset < text.size(); offset += 7) chunks.push_back(text.substr(offset, 7));
    // Cut into pieces or not, the text holds the same empty line or bare CR.
    if (ChunksHoldCgiHeadEnd(chunks) != end.Decided()) std::abort();
    HttpHeadEnd bytewise;
    for (char c : text) bytewise.Feed(std::string_view(&c, 1));
    if (bytewise.After() != end.After() || bytewise.EmptyLine() != end.EmptyLine() ||
        bytewise.Broken() != end.Broken())
        std::abort();
    CgiHeadHasLocation(text);
    if (end.Broken() && !PlanCgiHead(text).broken) std::abort();
    if (!end.Found()) return 0;
    if (end.After() > text.size() || end.EmptyLine() >= end.After() || end.After() - end.EmptyLine() > 2)
        std::abort();
    const CgiHeadPlan plan = PlanCgiHead(text);
    if (plan.textFrom > text.size() || plan.headEnd > text.size()) std::abort();
    return 0;
}
