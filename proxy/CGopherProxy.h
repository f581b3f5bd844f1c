#pragma once
// The proxy's Gopher client for one gopher:// request. The URL's path is
// "/" + item type + selector; the proxy connection sends the selector line
// that GetRequest gives, feeds the server's answer in with AddData and hands
// the browser what ReadOutput gives: documents and files as they arrive,
// menus (item type "1") as an HTML page once they are whole.
#include "proxy/ByteQueue.h"

#include <cstdint>
#include <string>

class CGopherProxy {
public:
    // Most of a menu kept for the page; a longer one is shown as far as this.
    static constexpr size_t kMaxMenu = 4u * 1024 * 1024;

    // The URL's path and path information, not yet URL-decoded.
    explicit CGopherProxy(const std::string& path);
    virtual ~CGopherProxy();
    CGopherProxy(const CGopherProxy&) = delete;
    CGopherProxy& operator=(const CGopherProxy&) = delete;

    // False when the decoded selector holds CR, LF, TAB or NUL: such a
    // selector would send the server more than one request line.
    static bool IsSafeRequest(const std::string& path);

    // The host and port of the icons in a menu page.
    void SetIconHost(const std::string& host, uint16_t port);
    // Writes the selector line (with CRLF) into the buffer: its length, or 0
    // when it does not fit or is not safe.
    int32_t GetRequest(char* buffer, uint32_t size);
    void AddData(const char* data, size_t length);
    // True when the browser can be answered: at once for a document, once
    // the end line "." has come (or the size bound is reached) for a menu.
    bool IsComplete();
    bool IsNotMenu() const { return !m_Menu; }
    // The next bytes for the browser: the head, then the item; 0 when none.
    int32_t ReadOutput(char* buffer, uint32_t size);

private:
    // The selector of a path and its item type.
    static std::string SelectorOf(const std::string& path, char& itemType);

    uint16_t m_IconPort = 0;
    std::string m_IconHost;
    // What the browser has still to take: the item's pieces, or the menu's page.
    ByteQueue m_Output;
    char m_ItemType = 0;
    bool m_Menu = false;
    bool m_HeadSent = false;
    // A menu: the text received.
    std::string m_Text;
    // Where the search for the menu's end line goes on.
    size_t m_EndSearch = 0;
    bool m_MenuEnded = false;
    std::string m_Path;
};

// The HTML page of a menu text: one line per item with an icon and a link,
// information lines as text.
std::string BuildMenuPage(const std::string& menu, const std::string& iconHost, uint16_t iconPort);
