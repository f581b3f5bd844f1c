/*
 * Turns one gopher path into a request line and the server's answer into an HTTP answer.
 * GetRequest must come first: it sets the item type and with it whether AddData queues bytes as
 * they arrive or gathers menu text. For a menu the caller waits until IsComplete is true, because
 * the first successful ReadOutput builds the page from the text held by then and later text is
 * dropped. That call gives the head alone; the following ones give the queued bytes.
 */
#include "proxy/CGopherProxy.h"

#include "foundation/StringHelpers.h"
#include "foundation/UrlCoding.h"
#include "http/CHttpBaseFunktion.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const char* const kMenuEnd = "\r\n.\r\n";

const char* IconOf(char itemType) {
    switch (itemType) {
    case '0':
    case 'h': return "text.gif";
    case '1': return "dir.gif";
    case '4':
    case '5':
    case '6':
    case '9': return "binary.gif";
    case ':':
    case 'I':
    case 'g': return "image2.gif";
    case 'P': return "pdf.gif";
    default: return "unknown.gif";
    }
}

const char* ContentTypeOf(char itemType) {
    switch (itemType) {
    case '0':
    case '3': return "text/plain";
    case 'h': return "text/html";
    default: return "application/octet-stream";
    }
}

// Applied before escaping, so that the limit counts the server's characters and cannot split an
// HTML entity.
std::string Clip(const std::string& text, size_t limit) { return text.substr(0, limit); }

// One menu line as a page line: a link with its icon, or an information line's text.
std::string MenuPageLine(const std::string& line, const std::string& iconHost, uint16_t iconPort) {
    std::vector<std::string> fields;
    StrSplit(line, fields, "\t");
    // The fields are type and display text, selector, host and port; a line with fewer adds
    // nothing to the page.
    if (fields.size() < 4 || fields[0].empty()) return {};
    const char itemType = fields[0][0];
    // Every text here is the server's: escaped in the page, the selector
    // percent-encoded in the link.
    const std::string display = HtmlEscape(Clip(fields[0].substr(1), 255));
    if (itemType == 'i') return "\t" + display + "\n";
    std::string row = "<IMG BORDER=0 SRC=\"http://" + HtmlEscape(Clip(iconHost, 255)) + ":" + std::to_string(iconPort) +
                      "/ixta-intern/" + IconOf(itemType) + "\"> <A HREF=\"gopher://" + HtmlEscape(Clip(fields[2], 255)) +
                      ":" + HtmlEscape(Clip(fields[3], 5)) + "/" + HtmlEscape(std::string(1, itemType)) +
                      UrlEncode(Clip(fields[1], 255)) + "\">" + display + "</A>\r\n";
    return row;
}

} // namespace

CGopherProxy::CGopherProxy(const std::string& path) : m_Path(path) {}

CGopherProxy::~CGopherProxy() = default;

std::string CGopherProxy::SelectorOf(const std::string& path, char& itemType) {
    if (path.empty() || path == "/") {
        itemType = '1';
        return {};
    }
    // For "/0/about.txt" the type is '0' and the selector "/about.txt". The type is taken as it
    // stands; only the rest is decoded. The test above guarantees a character at start.
    const size_t start = path[0] == '/' ? 1 : 0;
    itemType = path[start];
    return UrlDecode(path.substr(start + 1));
}

bool CGopherProxy::IsSafeRequest(const std::string& path) {
    char itemType = 0;
    const std::string selector = SelectorOf(path, itemType);
    // The length 3 is given because a plain C string would end before the NUL and leave it out of
    // the set.
    if (selector.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
    // A search (type 7) sends its words behind one tab; any other tab would
    // add fields of the client's choosing.
    const auto tabs = std::count(selector.begin(), selector.end(), '\t');
    return tabs == 0 || (itemType == '7' && tabs == 1);
}

void CGopherProxy::SetIconHost(const std::string& host, uint16_t port) {
    m_IconHost = host;
    m_IconPort = port;
}

int32_t CGopherProxy::GetRequest(char* buffer, uint32_t size) {
    if (!IsSafeRequest(m_Path)) return 0;
    const std::string line = SelectorOf(m_Path, m_ItemType) + "\r\n";
    m_Menu = m_ItemType == '1';
    // A line exactly as long as the buffer is refused too: 20 bytes need a size of at least 21.
    if (line.size() >= size) return 0;
    std::memcpy(buffer, line.data(), line.size());
    return static_cast<int32_t>(line.size());
}

void CGopherProxy::AddData(const char* data, size_t length) {
    if (!m_Menu) {
        m_Output.Push(std::string(data, length));
        return;
    }
    if (m_HeadSent || m_Text.size() >= kMaxMenu) return;
    // Takes the piece up to its first NUL and cuts it to the room left, so m_Text never passes
    // kMaxMenu.
    m_Text.append(data, std::min(strnlen(data, length), kMaxMenu - m_Text.size()));
}

bool CGopherProxy::IsComplete() {
    if (!m_Menu || m_MenuEnded) return true;
    if (m_Text.size() >= kMaxMenu) return m_MenuEnded = true;
    const size_t end = m_Text.find(kMenuEnd, m_EndSearch);
    if (end == std::string::npos) {
        // The end mark has five bytes and may arrive split, so the last four are searched again:
        // after 100 bytes without it the next search starts at 96.
        m_EndSearch = m_Text.size() < 4 ? 0 : m_Text.size() - 4;
        return false;
    }
    // Keeps the CRLF of the last item and drops the dot line with whatever follows.
    m_Text.erase(end + 2);
    return m_MenuEnded = true;
}

int32_t CGopherProxy::ReadOutput(char* buffer, uint32_t size) {
    if (!m_HeadSent) {
        std::string head;
        std::string page;
        if (m_Menu) {
            page = BuildMenuPage(m_Text, m_IconHost, m_IconPort);
            head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContens-Size: " + std::to_string(page.size()) +
                   "\r\n\r\n";
        } else {
            head = std::string("HTTP/1.0 200 OK\r\nContent-Type: ") + ContentTypeOf(m_ItemType) + "\r\n\r\n";
        }
        // Returns before anything is queued or marked as sent, so a later call with a larger
        // buffer starts afresh and the page is not queued twice.
        if (head.size() > size) return 0;
        m_Output.Push(std::move(page));
        m_Text.clear();
        std::memcpy(buffer, head.data(), head.size());
        m_HeadSent = true;
        return static_cast<int32_t>(head.size());
    }
    return static_cast<int32_t>(m_Output.Take(buffer, size));
}

std::string BuildMenuPage(const std::string& menu, const std::string& iconHost, uint16_t iconPort) {
    std::string page = "<HTML><HEAD><TITLE>Gopher Respons</TITLE></HEAD>\r\n<BODY><H1>Gopher Respons</H1>\r\n<PRE>\r\n";
    for (size_t at = 0; at < menu.size();) {
        size_t end = menu.find('\n', at);
        if (end == std::string::npos) end = menu.size();
        std::string line = menu.substr(at, end - at);
        at = end + 1;
        // The line's CR belongs to no field: in the port it would break the link.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) page += MenuPageLine(line, iconHost, iconPort);
    }
    page += "</BODY>\r\n</HTML>\r\n";
    return page;
}
