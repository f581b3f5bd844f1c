// The request head parser, fed in two pieces split where the first byte
// says, then every accessor a request's handling uses.
#include "http/CHttpHeader.h"
#include "FuzzFolder.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text = FuzzText(data + 1, size - 1);
    const size_t split = data[0] * text.size() / 256;
    // A head that ends holds no CR but those of its line ends.
    const HttpHeadEnd end = HttpHeadEnd::Of(text);
    if (end.Found() && end.Broken()) std::abort();
    for (size_t i = 0; end.Found() && i < end.After(); ++i)
        if (text[i] == '\r' && text[i + 1] != '\n') std::abort();
    CHttpHeader header;
    if (!header.Parse(text.data(), split) && !header.Parse(text.data() + split, text.size() - split)) return 0;
    (void)header.GetMethod();
    (void)header.GetPath();
    (void)header.GetPathInfo();
    (void)header.GetQuery();
    (void)header.GetHeader("Host:");
    (void)header.GetContentLength();
    (void)header.LacksHost();
    (void)header.GetBytesAfterBody();
    std::string host;
    uint16_t port = 80;
    header.GetHostAndPort(host, port);
    size_t index = header.GetFirstFieldIndex();
    while (header.GetHeaderField(index)) {
    }
    header.SetHeader("X-Forwarded-For:", "127.0.0.1");
    std::string request;
    header.BuildRequest(request);
    return 0;
}
