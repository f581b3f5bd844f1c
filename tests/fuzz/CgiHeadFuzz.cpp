// The reader of a CGI program's head: where it ends, also across chunk
// boundaries, and how it is answered.
#include "FuzzFolder.h"
#include "http/CgiHead.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = FuzzText(data, size);
    const CgiHeadEnd end = FindCgiHeadEnd(text);
    std::deque<std::string> chunks;
    for (size_t offset = 0; offset < text.size(); offset += 7) chunks.push_back(text.substr(offset, 7));
    // Cut into pieces or not, the text holds the same blank line.
    if (ChunksHoldCgiHeadEnd(chunks) != end.Found()) std::abort();
    CgiHeadHasLocation(text);
    if (!end.Found()) return 0;
    if (end.After() > text.size()) std::abort();
    const CgiHeadPlan plan = PlanCgiHead(text);
    if (plan.textFrom > text.size() || plan.headEnd > text.size()) std::abort();
    return 0;
}
