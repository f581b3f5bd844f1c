/*
 * Answers a browser directly: it runs the command URLs, fills page templates and sends them behind
 * a response head. HandleCommandUrl runs a command and names a page, but sends nothing itself.
 * SendMessagePage builds the body first, because the head states its length, then passes the head
 * and the body piece by piece through the raw-data filters to the client. A filter that finishes
 * the request ends the sending at that point. Login and logout both depend on the user rights
 * setting, and logout may also hang up the dial-up line.
 */
#include "http/CHttpBaseFunktion.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/StepActivity.h"
#include "foundation/StringHelpers.h"
#include "http/CHttpIsapi.h"
#include "foundation/FileLines.h"
#include "http/HttpDates.h"
#include "server/ConnectionState.h"
#include "platform/Clocks.h"
#include "platform/IsapiConstants.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/ServerClock.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

struct Reason {
    int32_t status;
    const char* phrase;
};

const Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

enum class Command { None, LogIn, LogOut, Mail, Online, News };

// The whole path must match, in either case: "/IXTA_Login" is LogIn, while "/ixta_login/" is None.
Command FindCommand(std::string_view path) {
    static constexpr std::pair<std::string_view, Command> kCommands[] = {
        {"/ixta_login", Command::LogIn}, {"/ixta_logout", Command::LogOut}, {"/ixta_mail", Command::Mail},
        {"/ixta_dail", Command::Online}, {"/ixta_news", Command::News},
    };
    // Every command is named below "/ixta_": any other path costs this look alone.
    if (!StrStartsWithNoCase(path, "/ixta_")) return Command::None;
    for (const auto& [name, command] : kCommands)
        if (StrEqualsNoCase(path, name)) return command;
    return Command::None;
}

// A form field's value: the text after its first '=', or all of it.
std::string FieldValue(const std::string& part) {
    const size_t equals = part.find('=');
    return equals == std::string::npos ? part : part.substr(equals + 1);
}

bool UserRightsActive() { return CConfig().GetLong("USERRIGHTS", "ActivateUserRights") == 1; }

// A template line that takes the substitution text: exactly "%s", or "%s"
// standing between double quotes.
bool IsSubstitutionLine(const std::string& line) {
    // Quotes must stand right around the "%s" in a longer line: "Name: %s" does not count and goes
    // out unchanged.
    return line == "%s" || line.find("\"%s\"") != std::string::npos;
}

// The line with its first "%s" replaced by the (escaped) text and "%%" by
// '%'; any other '%' stays as it is. The text is never read as a format.
std::string Substitute(const std::string& line, const std::string& text) {
    // With the text a<b, the line "%s" 5%% %s becomes "a&lt;b" 5% %s: the first mark is filled,
    // the doubled sign shrinks, and the second mark is copied.
    std::string out;
    bool substituted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '%' && i + 1 < line.size()) {
            if (line[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (line[i + 1] == 's' && !substituted) {
                out += HtmlEscape(text);
                substituted = true;
                ++i;
                continue;
            }
        }
        out += line[i];
    }
    return out;
}

// The marker must be the entire line; with a blank before or after it, the line counts as ordinary
// template text.
const char* IncludeFileOf(const std::string& line) {
    if (line == "<!--SitetText-->") return "Messages/sitetxt.js";
    if (line == "<!--messages.css-->") return "Messages/messages.css";
    return nullptr;
}

constexpr uint32_t kMaxTemplateLine = 4095;
constexpr int64_t kSendPiece = 65536;
constexpr uint32_t kHeadBufferSize = 4096;

// Writes a response head into room known to be large enough: the pieces
// of fixed length are copied without a call, and no piece checks the room.
class HeadWriter {
public:
    // Room for the numbers, the dates and the fixed text of any head.
    static constexpr size_t kFixedRoom = 256 + 4 * 20 + 3 * kMaxHttpDate;

    // Points into a buffer it neither owns nor measures; resizing that buffer during the writing
    // would leave at_ dangling.
    explicit HeadWriter(char* start) : at_(start) {}
    template <size_t N>
    void Put(const char (&text)[N]) {
        // N counts the literal's closing zero byte, which must stay out of the head: "\r\n" has N
        // = 3 and copies two bytes.
        std::memcpy(at_, text, N - 1);
        at_ += N - 1;
    }
    void Put(std::string_view text) {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    // The longest 64-bit number, "-9223372036854775808", takes exactly 20 characters, so the
    // conversion cannot run out of room.
    void PutDecimal(int64_t number) { at_ = std::to_chars(at_, at_ + 20, number).ptr; }
    char* End() const { return at_; }

private:
    char* at_;
};

} // namespace

// Looks at each source character once, so the '&' of an entity just written is not escaped again.
// Text that is already escaped is, though: "&lt;" becomes "&amp;lt;". Escape once, at the point of
// insertion.
std::string HtmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

const char* CHttpBaseFunktion::ReasonPhrase(int32_t status) {
    for (const Reason& reason : kReasons)
        if (reason.status == status) return reason.phrase;
    // The status line then ends in the blank after the number, as the builder writes that blank
    // regardless.
    return "";
}

bool CHttpBaseFunktion::BuildResponseHeader(std::string& out, int32_t version, int32_t status,
                                            int64_t contentLength, const std::string& contentType, uint32_t flags,
                                            int64_t lastModified) const {
    // Written by hand: every answer has a head, and printf's work showed per request.
    const std::string_view reason = ReasonPhrase(status);
    const std::string& server = m_Version.GetFileVersion();
    // HeadWriter checks no bounds, so this sum must cover the longest head: kFixedRoom holds four
    // numbers, three dates and the fixed text, and the three texts of varying length are added. A
    // new header line or variable text needs its room counted here.
    out.resize(std::max(kHeadRoom, HeadWriter::kFixedRoom + reason.size() + server.size() + contentType.size()));
    HeadWriter head(out.data());
    head.Put("HTTP/");
    // Version 11 is split into 1 and 1, giving "HTTP/1.1".
    head.PutDecimal(version / 10);
    head.Put(".");
    head.PutDecimal(version % 10);
    head.Put(" ");
    head.PutDecimal(status);
    head.Put(" ");
    head.Put(reason);
    head.Put("\r\nServer: Ixta-Server/");
    head.Put(server);
    // Date and Expires both use this one value, so the two lines agree and the answer counts as
    // stale from the start.
    const int64_t now = platform::WallSecondsInRun(StepActivity::CurrentRun());
    // Each date is copied before the next is formatted: that may reuse its place.
    head.Put("\r\nDate: ");
    head.Put(FormatHttpDate(now));
    head.Put("\r\n");
    if (contentLength != 0) {
        head.Put("Content-Length: ");
        head.PutDecimal(contentLength);
        head.Put("\r\n");
    }
    if (!contentType.empty()) {
        head.Put("Content-Type: ");
        head.Put(contentType);
        head.Put("\r\n");
    }
    if (flags & kExpires) {
        head.Put("Expires: ");
        head.Put(FormatHttpDate(now));
        head.Put("\r\n");
    }
    if ((flags & kLastModified) && lastModified != kNoTime) {
        head.Put("Last-Modified: ");
        head.Put(FormatHttpDate(lastModified));
        head.Put("\r\n");
    }
    if (flags & kNoCache) head.Put("Pragma: no-cache\r\n");
    if (flags & kClose)
        head.Put("Connection: close\r\n");
    else
        head.Put("Connection: Keep-Alive\r\n");
    // Without this flag the head stays open: the caller may append lines and must then write the
    // empty line itself.
    if (flags & kBlankLine) head.Put("\r\n");
    out.resize(static_cast<size_t>(head.End() - out.data()));
    return true;
}

bool CHttpBaseFunktion::ParseIfModifiedSince(const std::string& value, int64_t& time, int64_t& length) {
    const size_t semicolon = value.find(';');
    const std::string date = value.substr(0, semicolon);
    // Without a ';' the whole value is searched for the length; as a date does not begin with
    // "Length", the result is -1. With "; length=1024" it is 1024.
    std::string rest = semicolon == std::string::npos ? value : value.substr(semicolon + 1);
    std::time_t asLocal = 0;
    // An unreadable date fails before either result is written.
    if (!CServerFunktion::ParseDateTime(date, asLocal)) return false;
    // The date's fields are UTC, but the reader takes them as local time:
    // reading them back as UTC gives the moment itself.
    std::tm fields = LocalTimeOf(asLocal);
    time = timegm(&fields);
    // For an empty or all-blank rest the search gives npos, which min turns into the full size, so
    // everything is erased.
    rest.erase(0, std::min(rest.size(), rest.find_first_not_of(' ')));
    if (StrCompareNoCase(rest, "Length", 6) != 0) {
        length = -1;
        return true;
    }
    // By now time is already set, so a caller must not use it when the answer is false.
    const size_t equals = rest.find('=');
    if (equals == std::string::npos) return false;
    length = std::atoll(rest.c_str() + equals + 1);
    return true;
}

bool CHttpBaseFunktion::HandleCommandUrl(const std::string& path, const std::string& query, std::string& page,
                                         CConnection* connection, std::string* target) {
    switch (FindCommand(path)) {
    case Command::None: return false;
    case Command::LogIn: page = LogIn(query, connection, target); break;
    case Command::LogOut: page = LogOut(connection); break;
    case Command::Mail:
        page = "Messages\\MailPickup.htm";
        // Without a server object no job is requested, but the page is still named.
        if (g_Server) {
            g_Server->RequestMailJob(1);
            g_Server->RequestMailJob(0);
        }
        break;
    case Command::Online: page = GoOnline(); break;
    case Command::News:
        page = "Messages\\NewsPickup.htm";
        if (g_Server) g_Server->RequestNewsJob(1);
        break;
    }
    return true;
}

bool CHttpBaseFunktion::IsActingCommand(const std::string& path, const std::string& query) {
    const Command command = FindCommand(path);
    // The empty-query test mirrors LogIn, which then names a page without trying a login; the two
    // must change together.
    return command != Command::None && !(command == Command::LogIn && query.empty());
}

std::string CHttpBaseFunktion::LogIn(const std::string& query, CConnection* connection, std::string* target) {
    // Cleared first, so that after a failed login no address from an earlier call remains.
    if (target) target->clear();
    if (!UserRightsActive()) return "Messages\\OnlyWithUser.htm";
    if (query.empty()) return "Messages\\logon.htm";
    // The fields count by position, whatever their names: address, user, password, and the rest is
    // ignored. "to=/a&user=u&pw=x&ok=1" gives "/a", "u" and "x".
    const size_t first = query.find('&');
    const size_t second = first == std::string::npos ? std::string::npos : query.find('&', first + 1);
    if (second == std::string::npos || !connection) return "Messages\\NotAllowed.htm";
    const size_t third = query.find('&', second + 1);
    const std::string address = FieldValue(query.substr(0, first));
    const std::string user = FieldValue(query.substr(first + 1, second - first - 1));
    // Without a third '&' the count is npos, which substr reads as everything up to the end.
    const std::string password = FieldValue(query.substr(second + 1, third == std::string::npos ? third : third - second - 1));
    // Logins from the form go through the same guard as every password login.
    if (IsLoginBlocked(connection, user)) return "Messages\\NotAllowed.htm";
    if (!m_Rights.Login(connection, user, password)) {
        AddLoginFailure(connection, user);
        // The same page as for missing fields or a blocked login, so the answer does not tell
        // which it was.
        return "Messages\\NotAllowed.htm";
    }
    ClearLoginFailures(connection, user);
    if (target) *target = address;
    return "Messages\\UserLogedOn.htm";
}

std::string CHttpBaseFunktion::LogOut(CConnection* connection) {
    if (!UserRightsActive()) return "Messages\\OnlyWithUser.htm";
    // Must come before the count below, which would otherwise still include this client and keep
    // the line up.
    if (connection) m_Rights.LogoutByAddress(connection);
    // The line stays up while others are still logged in, or on a flat rate.
    if (m_Rights.GetLoggedInCount() > 0 || CConfig().GetLong("RASPARAMETER", "RasFlatNoTimeout") != 0)
        return "Messages\\LogOffNoOff.htm";
    RequestHangUp(0, 0);
    return "Messages\\LogOffAndOff.htm";
}

std::string CHttpBaseFunktion::GoOnline() {
    // An open line is just marked as in use, so a repeated command does not dial again.
    if (IsOnline()) {
        MarkDialUpActivity();
        return "Messages\\Online.htm";
    }
    return DialOnDemand(0, 0, 0) ? "Messages\\Online.htm" : "Messages\\NoOnline.htm";
}

// No filter host, or no filter for this notification, counts as leave to go on. The null test must
// stay first, as it guards the two calls after it.
bool CHttpBaseFunktion::CallFilters(CHttpIsapi* filters, CConnection* connection, uint32_t notification, void* data,
                                    void* lengthOrPassword, uint32_t bufferSize) {
    // Most notifications no loaded filter registered for: they cost this look alone.
    return !filters || !filters->MayFilter(notification) ||
           filters->CallFilters(connection, notification, data, lengthOrPassword, bufferSize);
}

bool CHttpBaseFunktion::FilterRawData(CHttpIsapi* filters, CConnection* connection, std::string& bytes,
                                      uint32_t room) {
    uint32_t count = static_cast<uint32_t>(bytes.size());
    // The size now means room, while count keeps the number of real bytes and is passed by address
    // for the filter to change. A head of 300 bytes with room 4096 is handed over as 4096 and 300;
    // if the filter leaves count at 350, 350 bytes remain.
    bytes.resize(std::max<size_t>(room, bytes.size()));
    const bool goOn = CallFilters(filters, connection, win::SF_NOTIFY_SEND_RAW_DATA, bytes.data(), &count,
                                  static_cast<uint32_t>(bytes.size()));
    // A finished request leaves the string empty, so none of its bytes can still be sent.
    bytes.resize(goOn ? count : 0);
    return goOn;
}

int64_t CHttpBaseFunktion::SendThroughFilters(CHttpIsapi* filters, CConnection* connection, const char* data,
                                              size_t length, uint32_t room) {
    if (!filters || !filters->AnyFilterFor(win::SF_NOTIFY_SEND_RAW_DATA)) {
        SendToClient(connection, data, static_cast<int64_t>(length));
        return static_cast<int64_t>(length);
    }
    std::string bytes(data, length);
    // -1 keeps a finished request apart from a filter that merely left 0 bytes.
    if (!FilterRawData(filters, connection, bytes, room)) return -1;
    SendToClient(connection, bytes.data(), static_cast<int64_t>(bytes.size()));
    return static_cast<int64_t>(bytes.size());
}

int64_t CHttpBaseFunktion::SendToClient(CConnection* connection, const void* data, int64_t length) {
    const int64_t sent = connection->clientSocket.Send(data, length);
    // Pages flowing to a client on the dial-up link keep the line from idling.
    const ConnectionState* state = connection->state.get();
    // A connection without state or owner still sends; it just marks no activity.
    if (state && state->ServesDialUpClient() && connection->owner) connection->owner->MarkDialUpActivity();
    return sent;
}

bool CHttpBaseFunktion::BuildMessageBody(const char* page, const char* substitution, std::string& body) {
    body.clear();
    return ReadFileLines(page, kMaxTemplateLine, [&](const std::string& line) {
        if (const char* include = IncludeFileOf(line)) {
            // Included lines are copied as they stand, without substitution or further includes.
            // The result is not looked at, so an include that cannot be read does not fail the
            // page.
            ReadFileLines(include, kMaxTemplateLine, [&](const std::string& included) {
                body.append(included).append("\r\n");
            });
            return;
        }
        // Other lines bypass Substitute, so a "%%" in them stays doubled, as it does everywhere
        // when no substitution text is given.
        if (substitution && IsSubstitutionLine(line))
            body.append(Substitute(line, substitution));
        else
            body.append(line);
        body.append("\r\n");
    });
}

int32_t CHttpBaseFunktion::SendMessagePage(CConnection* connection, int32_t version, int32_t status,
                                           const char* page, CHttpIsapi* filters, bool keepStatus,
                                           const char* substitution, const char* extraHeader) {
    const uint32_t headOnlyFlags = kBlankLine | kExpires | kClose | kNoCache;
    std::string head;
    std::string body;
    bool withBody = page != nullptr;
    if (page && !BuildMessageBody(page, substitution, body)) {
        // The literal is split after \xF6 because the 'f' that follows is a hex digit and would be
        // read as part of the escape. A translated text must keep exactly one string placeholder,
        // for the page name.
        const char* const format = CLanguage::GetText(300, "Fehler: Konnte Datei \"%.1024s\" nicht \xF6" "ffnen.");
        CServer::LogRepeatedFailure("CHttpServer", CLogFile::TextLine(format, page));
        withBody = false;
    }
    if (!withBody) {
        // The blank line is held back so that the extra header can still join the head. With no
        // length line written, the closing connection marks the end. The status goes out as given
        // here, also when a page could not be opened.
        BuildResponseHeader(head, version, status, 0, "", headOnlyFlags & ~kBlankLine, kNoTime);
        // A 401 without its challenge could never be answered with a login.
        if (extraHeader) head.append(extraHeader).append("\r\n");
        head.append("\r\n");
    } else {
        std::string type = std::string("text/html; charset=") + CLanguage::GetText(-1, "iso-8859-1");
        // The builder copies the type verbatim and ends it with a line break, so the extra header
        // becomes a line of its own after Content-Type. It must not bring a trailing line break,
        // which would end the head early.
        if (extraHeader) type.append("\r\n").append(extraHeader);
        if (!keepStatus && !GetOrgStatusCodes()) status = 200;
        BuildResponseHeader(head, version, status, static_cast<int64_t>(body.size()), type, headOnlyFlags, kNoTime);
    }
    int64_t sent = SendThroughFilters(filters, connection, head.data(), head.size(), kHeadBufferSize);
    // A filter finished the request at the head, so no body may follow.
    if (sent < 0) return 0;
    for (size_t offset = 0; offset < body.size(); offset += kSendPiece) {
        // A body of 150000 bytes goes out as 65536, 65536 and 18928. The offset counts template
        // bytes and sent counts filtered ones, so the two may drift apart.
        const size_t length = std::min<size_t>(kSendPiece, body.size() - offset);
        const int64_t piece = SendThroughFilters(filters, connection, body.data() + offset, length, kSendPiece);
        // Tested before the addition, as -1 would otherwise falsify the total.
        if (piece < 0) break;
        sent += piece;
        if (piece == 0) break;
    }
    return static_cast<int32_t>(sent);
}
