#pragma once
// What the web server and the HTTP proxy share to answer a browser
// themselves: response heads, the If-Modified-Since reader, the command URLs
// ("/ixta_login" ...) and the message pages below "Messages/".
#include "foundation/CVersion.h"
#include "server/CServerFunktion.h"

#include <cstdint>
#include <string>

class CConnection;
class CHttpIsapi;

class CHttpBaseFunktion : public CServerFunktion {
public:
    // Flag bits of BuildResponseHeader.
    static constexpr uint32_t kBlankLine = 0x01;
    static constexpr uint32_t kExpires = 0x02;
    static constexpr uint32_t kClose = 0x04; // else "Connection: Keep-Alive"
    static constexpr uint32_t kNoCache = 0x08;
    static constexpr uint32_t kLastModified = 0x10;
    // A time value that writes no Last-Modified line.
    static constexpr int64_t kNoTime = -1;
    // Room BuildResponseHeader takes at once, so that a head is not grown line
    // by line (a longer one only costs a copy).
    static constexpr size_t kHeadRoom = 512;

    CHttpBaseFunktion() = default;
    ~CHttpBaseFunktion() override = default;

    // The reason phrase of the status line; "" for a status without one.
    static const char* ReasonPhrase(int32_t status);

    // A response head. Version is the HTTP version times ten; a content length
    // of 0 writes no Content-Length line and an empty type no Content-Type line.
    // Time values are seconds since 1970 UTC.
    bool BuildResponseHeader(std::string& out, int32_t version, int32_t status, int64_t contentLength,
                             const std::string& contentType, uint32_t flags, int64_t lastModified) const;

    // "date[; length=n]": the date as a time value, the length or -1 without one.
    static bool ParseIfModifiedSince(const std::string& value, int64_t& time, int64_t& length);

    // False when the path is no command URL. Otherwise runs the command and
    // names the page to answer with; the target, when given, receives the
    // address a login form asked to go to afterwards.
    bool HandleCommandUrl(const std::string& path, const std::string& query, std::string& page,
                          CConnection* connection, std::string* target);
    // A command URL that acts: each but the login form's page, which a
    // login without its fields shows.
    static bool IsActingCommand(const std::string& path, const std::string& query);

    // Sends a complete answer made from a page template below "Messages/" (or
    // only a head without a page). The status goes out as given only with
    // keepStatus or [..] OrgStatusCodes=1, else as 200. The substitution text is
    // inserted HTML-escaped. Answers the bytes sent (head plus body).
    int32_t SendMessagePage(CConnection* connection, int32_t version, int32_t status, const char* page,
                            CHttpIsapi* filters, bool keepStatus, const char* substitution,
                            const char* extraHeader);

    // The page's body as SendMessagePage sends it; false when it can't be opened.
    static bool BuildMessageBody(const char* page, const char* substitution, std::string& body);

    // [..] OrgStatusCodes of the service, as the settings now stand.
    virtual bool GetOrgStatusCodes() { return false; }

protected:
    // Runs one filter notification through the host (none: every notification
    // passes) and answers false when a filter has finished the request.
    static bool CallFilters(CHttpIsapi* filters, CConnection* connection, uint32_t notification,
                            void* data = nullptr, void* lengthOrPassword = nullptr, uint32_t bufferSize = 0);
    // Sends and, for a client on the dial-up link, keeps the line from idling.
    static int64_t SendToClient(CConnection* connection, const void* data, int64_t length);
    // Runs bytes about to be sent through the SEND_RAW_DATA filters. A filter
    // may grow them up to the room it is told of, so `bytes` is given that
    // room first and cut to what the filter left. False when a filter has
    // finished the request.
    static bool FilterRawData(CHttpIsapi* filters, CConnection* connection, std::string& bytes, uint32_t room);
    // SendToClient after the SEND_RAW_DATA filters, which see a copy with
    // `room` (never the caller's buffer, which may hold just the bytes): the
    // bytes that went out, or -1 when a filter has finished the request.
    static int64_t SendThroughFilters(CHttpIsapi* filters, CConnection* connection, const char* data, size_t length,
                                      uint32_t room);

    CVersion m_Version;

private:
    std::string LogIn(const std::string& query, CConnection* connection, std::string* target);
    std::string LogOut(CConnection* connection);
    std::string GoOnline();
};

// Text made safe to stand in HTML text and attribute values.
std::string HtmlEscape(const std::string& text);
