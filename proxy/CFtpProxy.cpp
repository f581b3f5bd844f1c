/*
 * Fetches one file or directory listing from an FTP server and turns it into an HTTP answer, as a
 * state machine that leaves the control connection to its caller. The caller hands in reply bytes
 * through AddControlData, calls Step for the next command to send and takes the answer from
 * ReadOutput. Step moves m_State on by one reply at a time: login, CWD per path element, then a
 * listing, or a file if the last element is no directory. File data passes through m_Output; a
 * listing is gathered whole in m_Text first. Failures go through Fail, which still says QUIT.
 */
#include "proxy/CFtpProxy.h"

#include "foundation/StringHelpers.h"
#include "foundation/UrlCoding.h"
#include "proxy/FtpDirectoryPage.h"

#include <algorithm>
#include <cstring>

namespace {

// States of the conversation (the reply they wait for in brackets).
enum : int32_t {
    // The values matter: Step tests the ranges 6 to 9 and 13 to 16, and ReadListing and ReadFile
    // move on with ++m_State, so 7, 8, 9 and 14, 15, 16 must stay consecutive.
    kGreeting = 0,     // 220
    kUser = 1,         // 331 or 230
    kPassword = 2,     // 230
    kCwd = 3,          // 250 per path element
    kListType = 30,    // 200 to TYPE A
    kListPath = 4,     // 200 to PORT, 227 to PASV
    kListStart = 5,    // 150 (125, 200) to LIST
    kListWait = 6,     // the data connection
    kListRead = 7,     // listing data and 226
    kListRest = 8,     // the other of the two
    kListDone = 9,
    kFileType = 10,    // 200 to TYPE I
    kFilePath = 11,    // 200 to PORT, 227 to PASV
    kFileStart = 12,   // 150 (125, 200) to RETR
    kFileWait = 13,    // the data connection
    kFileRead = 14,    // file data and 226
    kFileRest = 15,    // the other of the two
    kFileDone = 16,
    kQuit = -1,        // the goodbye to QUIT
};

// A reply text is shown to the browser with at most this much.
constexpr size_t kShownReply = 2048;
// The user name and the password are each cut to this length before they go into a command.
constexpr size_t kMaxLoginText = 1024;

// The length 3 is needed, because without it the string would end at the NUL and the NUL would not
// be searched for.
bool HoldsLineBreakOrNul(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// FTP servers may report a finished transfer with either code.
bool IsTransferEnd(int32_t code) { return code == 226 || code == 250; }

// A number of at most three digits and at most 255.
bool ReadByte(const std::string& text, size_t& at, int& value) {
    // Leaves the position behind the digits for the caller. "256" is read and then refused, a
    // fourth digit is refused at once, and no digit at all fails as well.
    const size_t start = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (at - start == 3) return false;
        value = value * 10 + (text[at++] - '0');
    }
    return at > start && value <= 255;
}

} // namespace

CFtpProxy::CFtpProxy(const std::string& path, const std::string& host, uint16_t port, const std::string& userInfo,
                     bool passive)
    : m_UserInfo(userInfo), m_Host(host), m_Port(port), m_Passive(passive) {
    // The text is split before it is decoded, so an encoded colon stays in its part: "a%3Ab:c"
    // gives the user "a:b" and the password "c". Without a colon the whole text serves as both
    // user and password.
    const size_t colon = userInfo.find(':');
    m_User = UrlDecode(userInfo.substr(0, colon));
    m_Password = UrlDecode(colon == std::string::npos ? userInfo : userInfo.substr(colon + 1));

    std::vector<std::string> elements;
    StrSplit(!path.empty() && path[0] == '/' ? path.substr(1) : path, elements, "/");
    // "a/b/" names a and b; an empty element between two slashes stays.
    while (!elements.empty() && elements.back().empty()) elements.pop_back();
    // The elements still to be entered; AfterCwd takes them off the front one by one.
    m_Elements.assign(elements.begin(), elements.end());
}

CFtpProxy::~CFtpProxy() = default;

// These texts end up in USER, PASS, CWD and RETR lines, where a line break would start a second
// command. The constructor doesn't test them, so this has to be asked first. The user information
// is decoded here just as the constructor does it, while the path must come decoded already.
bool CFtpProxy::IsSafeRequest(const std::string& decodedPath, const std::string& userInfo) {
    const size_t colon = userInfo.find(':');
    const std::string user = UrlDecode(userInfo.substr(0, colon));
    // Without a colon the password is the same text as the user, which is tested anyway.
    const std::string password = colon == std::string::npos ? std::string() : UrlDecode(userInfo.substr(colon + 1));
    return !HoldsLineBreakOrNul(decodedPath) && !HoldsLineBreakOrNul(user) && !HoldsLineBreakOrNul(password);
}

void CFtpProxy::SetIconHost(const std::string& host, uint16_t port) {
    m_IconHost = host;
    m_IconPort = port;
}

void CFtpProxy::AddControlData(const char* text, size_t length) {
    // Takes the text only up to a NUL, so what follows one in the same block is dropped.
    m_Replies.append(text, strnlen(text, length));
}

std::string CFtpProxy::BuildPortCommand(const std::string& address, uint16_t port) {
    std::string line = "PORT " + address.substr(0, 64) + "," + std::to_string(port >> 8) + "," +
                       std::to_string(port & 0xFF);
    std::replace(line.begin(), line.end(), '.', ',');
    return line;
}

bool CFtpProxy::ParsePassiveReply(const std::string& reply, std::string& address, uint16_t& port) {
    // Starts behind the code and its blank, otherwise the 227 itself would be read as the first
    // number. The minimum keeps a shorter reply within bounds.
    size_t at = std::min<size_t>(4, reply.size());
    while (at < reply.size() && (reply[at] < '0' || reply[at] > '9')) ++at;
    int values[6] = {};
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (at >= reply.size() || reply[at] != ',') return false;
            ++at;
        }
        if (!ReadByte(reply, at, values[i])) return false;
    }
    address = std::to_string(values[0]) + "." + std::to_string(values[1]) + "." + std::to_string(values[2]) + "." +
              std::to_string(values[3]);
    port = static_cast<uint16_t>(values[4] * 256 + values[5]);
    // Port 0 can't be connected to, so it counts as a failed parse.
    return port != 0;
}

// Looks at the front of m_Replies without removing anything. For "220-Hello\r\n220 Ready\r\n" the
// search for "220 " finds the second line, and end is the place of that line's LF.
CFtpProxy::Reply CFtpProxy::ScanReply() const {
    Reply reply;
    size_t digits = 0;
    // Nine digits at most, so the code always fits its 32 bits.
    while (digits < m_Replies.size() && digits < 9 && m_Replies[digits] >= '0' && m_Replies[digits] <= '9')
        reply.code = reply.code * 10 + (m_Replies[digits++] - '0');
    // A multi-line reply ("220-...") ends only with the line that has its
    // code and a blank.
    const size_t last = m_Replies.find(std::to_string(reply.code) + " ");
    if (last == std::string::npos) return reply;
    reply.end = m_Replies.find('\n', last);
    reply.complete = reply.end != std::string::npos;
    return reply;
}

// Answers 1 when a command is to be sent, -1 when there is nothing to send for now and 0 when the
// conversation is over. Each call uses up at most one reply.
int CFtpProxy::Step(std::string& command, const std::string& localAddress, CTimer& timer) {
    command.clear();
    int32_t code = 0;
    // In these states the data connection needs attention even when the server says nothing. They
    // run with code 0, which stands for no new reply; the other states wait for a complete one.
    const bool mayBeQuiet = (m_State >= kListWait && m_State <= kListDone) ||
                            (m_State >= kFileWait && m_State <= kFileDone);
    if (!(mayBeQuiet && m_Replies.empty())) {
        const Reply reply = ScanReply();
        if (!reply.complete) {
            // An unfinished reply is waited for until it grows past kMaxReply. Then its beginning
            // is kept as the text to show and the request fails.
            if (m_Replies.size() <= kMaxReply) return -1;
            m_LastReply = m_Replies.substr(0, kShownReply);
            m_Replies.clear();
            return Fail(command);
        }
        // The transfer's last reply may come before the data connection is
        // seen; it stays for the states that read the data.
        const bool early = (m_State == kListWait || m_State == kFileWait) && IsTransferEnd(reply.code);
        if (!early) {
            // The goodbye to QUIT must not replace the reply that explains a failure.
            if (m_State != kQuit) m_LastReply = m_Replies.substr(0, reply.end);
            // Removes this one reply with its LF; replies that came behind it wait for the next
            // calls.
            m_Replies.erase(0, reply.end + 1);
            code = reply.code;
        }
    }

    switch (m_State) {
    case kGreeting:
        if (code != 220) return Fail(command);
        return Send(command, "USER " + (m_UserInfo.empty() ? std::string("anonymous") : m_User.substr(0, kMaxLoginText)),
                    kUser);
    case kUser:
        if (code == 331)
            return Send(command,
                        "PASS " + (m_UserInfo.empty() ? std::string(kAnonymousPassword) : m_Password.substr(0, kMaxLoginText)),
                        kPassword);
        // A 230 right after USER means the server wants no password, so PASS is left out.
        if (code != 230) return Fail(command);
        m_State = kPassword;
        return AfterLogin(command);
    case kPassword:
        if (code != 230) return Fail(command);
        return AfterLogin(command);
    case kCwd: return AfterCwd(command, code);
    case kListType:
        if (code != 200) return Fail(command);
        return OpenDataPath(command, localAddress, kListPath);
    case kListPath: return StartTransfer(command, code, localAddress, timer, "LIST", kListStart);
    case kListStart: return TransferAccepted(command, code, timer, kListWait, kListRead);
    case kListWait: return AwaitDataConnection(command, code, timer, kListRead);
    case kListRead:
    case kListRest: return ReadListing(command, code, timer);
    case kListDone:
        // The entries must be there before the head is marked ready, because ReadOutput builds the
        // page from them.
        SplitListing();
        m_HeadReady = true;
        return Send(command, "QUIT", kQuit);
    case kFileType:
        if (code != 200) return Fail(command);
        return OpenDataPath(command, localAddress, kFilePath);
    case kFilePath:
        if (m_Elements.empty()) return Fail(command);
        // The one element left is the name that CWD refused; it is fetched from the directory
        // entered last.
        return StartTransfer(command, code, localAddress, timer, "RETR " + m_Elements.front(), kFileStart);
    case kFileStart: return TransferAccepted(command, code, timer, kFileWait, kFileRead);
    case kFileWait: return AwaitDataConnection(command, code, timer, kFileRead);
    case kFileRead:
    case kFileRest: return ReadFile(command, code, timer);
    case kFileDone: return Send(command, "QUIT", kQuit);
    default:
        // Reached in kQuit once the server has answered the QUIT.
        m_Listener.reset();
        return 0;
    }
}

// The request is marked as failed but still ends in order: QUIT goes out, and Step reports 0 only
// after the reply to it.
int CFtpProxy::Fail(std::string& command) {
    m_Failed = true;
    m_Data.reset();
    return Send(command, "QUIT", kQuit);
}

// Sends nothing itself. It fills in the command for Step's caller and sets the state that will
// judge the reply, so the two can't drift apart.
int CFtpProxy::Send(std::string& command, const std::string& line, int32_t next) {
    command = line + "\r\n";
    m_State = next;
    return 1;
}

// Called after the login and again after each CWD that worked. With no element left the path is a
// directory, and TYPE A begins its listing.
int CFtpProxy::AfterLogin(std::string& command) {
    if (m_Elements.empty()) return Send(command, "TYPE A", kListType);
    return Send(command, "CWD " + m_Elements.front(), kCwd);
}

int CFtpProxy::AfterCwd(std::string& command, int32_t code) {
    if (code == 250) {
        m_CurrentPath += m_Elements.front() + "/";
        m_Elements.pop_front();
        return AfterLogin(command);
    }
    // Only the last element may name a file.
    if (m_Elements.size() > 1) return Fail(command);
    m_FileMode = true;
    return Send(command, "TYPE I", kFileType);
}

// In active mode the listener has to stand before PORT can name its port, which the system
// chooses. In passive mode there is nothing to open until the server's 227 names one.
int CFtpProxy::OpenDataPath(std::string& command, const std::string& localAddress, int32_t next) {
    if (m_Passive) return Send(command, "PASV", next);
    m_Listener = std::make_unique<CStdSocket>();
    m_Listener->Create(localAddress, 0, CStdSocket::kStream);
    m_Listener->Listen();
    std::string address;
    uint16_t port = 0;
    m_Listener->GetLocalAddress(address, port);
    return Send(command, BuildPortCommand(address, port), next);
}

// Active mode needs the 200 to PORT and passive mode the 227 to PASV; any other reply fails. Step
// has already moved the reply into m_LastReply, which is why the port is parsed from there.
int CFtpProxy::StartTransfer(std::string& command, int32_t code, const std::string& localAddress, CTimer& timer,
                             const std::string& transfer, int32_t next) {
    if (!m_Passive && code == 200) return Send(command, transfer, next);
    if (!m_Passive || code != 227) return Fail(command);
    std::string named;
    uint16_t port = 0;
    // The address a 227 names is not used: a server could otherwise point
    // this machine at any host and port.
    if (m_ServerAddress.empty() || !ParsePassiveReply(m_LastReply, named, port)) return Fail(command);
    m_Data = std::make_unique<CStdSocket>();
    m_Data->Create(localAddress, 0, CStdSocket::kStream);
    // The result isn't looked at here: AwaitDataConnection polls the socket, and the timer
    // restarted below limits how long that may take.
    m_Data->Connect(m_ServerAddress.c_str(), port);
    timer.Restart();
    return Send(command, transfer, next);
}

int CFtpProxy::TransferAccepted(std::string& command, int32_t code, CTimer& timer, int32_t waitState,
                                int32_t readState) {
    if (!m_Passive) {
        // 125: the server connected back before the command came, as it may.
        if (code != 150 && code != 125) return Fail(command);
        // The server may have connected by now, so one attempt is made at once; otherwise the wait
        // state tries again on later steps.
        if (AcceptFromServer())
            DataConnected(readState);
        else
            m_State = waitState;
        return -1;
    }
    if (code != 150 && code != 125 && code != 200) return Fail(command);
    m_State = waitState;
    // Passes 0 rather than the code, since the 150 is used up and AwaitDataConnection would take
    // any reply as a failure.
    return AwaitDataConnection(command, 0, timer, readState);
}

int CFtpProxy::AwaitDataConnection(std::string& command, int32_t code, CTimer& timer, int32_t readState) {
    // Any reply but the transfer's end (kept aside) means the server gave up.
    if (code != 0) return Fail(command);
    if (!m_Passive) {
        if (AcceptFromServer()) DataConnected(readState);
        return -1;
    }
    // A missing data socket counts as a failed connect.
    const int connected = m_Data ? m_Data->IsConnected() : -1;
    if (connected == 1) {
        DataConnected(readState);
        return -1;
    }
    if (connected < 0 || timer.Expired()) return Fail(command);
    return -1;
}

void CFtpProxy::DataConnected(int32_t readState) {
    m_State = readState;
    // A file is passed on while it arrives, so its head can go out now. A listing has to be
    // complete first, and kListDone marks its head ready.
    if (readState == kFileRead) m_HeadReady = true;
}

// Only looks and doesn't wait. After a stranger's connection the listener stays open, so the
// server can still get through; after the right one it is closed, as one data connection is all
// that is needed.
bool CFtpProxy::AcceptFromServer() {
    if (!m_Listener || !m_Listener->ReadSelect(0)) return false;
    auto socket = std::make_unique<CStdSocket>();
    m_Listener->Accept(*socket);
    std::string peer;
    uint16_t port = 0;
    // Anyone may connect to the listening port; only the server's own
    // connection carries the data.
    if (!socket->GetPeerAddress(peer, port) || peer != m_ServerAddress) return false;
    m_Data = std::move(socket);
    m_Listener.reset();
    return true;
}

// False means the server closed the data connection and m_Data is gone. True means it is still
// open, whether or not bytes came.
bool CFtpProxy::ReadData(CTimer& timer) {
    // The browser takes one piece at a time; the next is read once it has gone.
    if (m_FileMode && !m_Output.Empty()) return true;
    char buffer[kFilePiece];
    // The buffer has the size of kFilePiece, so kListingPiece must not be larger.
    const int32_t count = m_Data->Read(buffer, m_FileMode ? kFilePiece : kListingPiece);
    if (count == 0) {
        m_Data.reset();
        return false;
    }
    if (count > 0) {
        if (m_FileMode)
            m_Output.Push(std::string(buffer, static_cast<size_t>(count)));
        else
            TakeListingText(buffer, static_cast<size_t>(count));
        // Each piece restarts the time, so a long transfer isn't cut off as long as data keeps
        // coming.
        timer.Restart();
    }
    return true;
}

void CFtpProxy::TakeListingText(const char* data, size_t length) {
    length = strnlen(data, length);
    // Text beyond kMaxListing is dropped while reading goes on, so the server can finish its
    // transfer normally.
    if (m_Text.size() >= kMaxListing) return;
    m_Text.append(data, std::min(length, kMaxListing - m_Text.size()));
}

// The listing is done when two things have happened, in either order: the data connection closed
// and the 226 or 250 came. kListRead waits for both and kListRest for the other one; there m_Data
// tells which, as an empty pointer means the reply is still missing.
int CFtpProxy::ReadListing(std::string& command, int32_t code, CTimer& timer) {
    if (m_State == kListRest && !m_Data) {
        if (IsTransferEnd(code)) m_State = kListDone;
        else if (code != 0) return Fail(command);
        return -1;
    }
    if (m_State == kListRest) {
        if (!ReadData(timer)) m_State = kListDone;
        return -1;
    }
    // Both can happen in one call: the closed connection moves 7 to 8, and the reply below then
    // moves 8 to 9, which is kListDone.
    if (m_Data && !ReadData(timer)) m_State = kListRest;
    if (IsTransferEnd(code))
        ++m_State;
    else if (code != 0)
        // The listing broke off: what the server said is the answer.
        return Fail(command);
    return -1;
}

// The same two events as in ReadListing, but with no page to build at the end. If the reply comes
// last, QUIT is sent at once; if the data ends last, kFileDone sends it on the next step.
int CFtpProxy::ReadFile(std::string& command, int32_t code, CTimer& timer) {
    if (m_State == kFileRest && !m_Data) {
        if (IsTransferEnd(code)) return Send(command, "QUIT", kQuit);
        if (code != 0) return Fail(command);
        return -1;
    }
    if (m_State == kFileRest) {
        // While the browser hasn't taken the last piece, ReadData reports true without reading, so
        // the file isn't taken as finished too early.
        if (!ReadData(timer)) m_State = kFileDone;
        return -1;
    }
    if (m_Data && !ReadData(timer)) m_State = kFileRest;
    if (IsTransferEnd(code))
        ++m_State;
    else if (code != 0)
        return Fail(command);
    return -1;
}

void CFtpProxy::SplitListing() {
    const char* text = m_Text.data();
    size_t at = 0;
    const size_t size = m_Text.size();
    while (at < size) {
        // A CR is taken to be followed by an LF, hence the step of two characters. Only when no CR
        // is left in the text are the lines split at single LFs.
        size_t end = m_Text.find('\r', at);
        size_t terminator = 2;
        if (end == std::string::npos) {
            end = m_Text.find('\n', at);
            terminator = 1;
        }
        const bool last = end == std::string::npos;
        if (last) end = size;
        FtpListEntry entry;
        // Lines that ParseListLine turns down are left out of the page.
        if (ParseListLine(entry, text + at, static_cast<int32_t>(end - at))) m_Entries.push_back(entry);
        if (last) break;
        at = end + terminator;
        // The first test must come first: a CR as the last character puts the position one past
        // the size, and the unsigned subtraction would then wrap round. A rest of at most two
        // characters, such as a blank line's CRLF, ends the loop.
        if (size <= at || size - at <= 2) break;
    }
}

// Gives 0 until DataConnected or kListDone has marked the head ready. The head then fills a call
// of its own, and later calls take the body from m_Output.
int32_t CFtpProxy::ReadOutput(char* buffer, uint32_t size) {
    if (m_HeadReady) {
        std::string head;
        std::string page;
        if (m_FileMode) {
            // The length of the file isn't known, so no Content-Length is sent; in HTTP/1.0 the
            // end of the connection then ends the body.
            head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
        } else {
            FtpDirectoryView view{m_Host, m_Port, m_UserInfo, m_CurrentPath, m_IconHost, std::move(m_Entries)};
            page = BuildDirectoryPage(view);
            m_Entries.clear();
            // The page is built before its head because the head has to name the page's size in
            // bytes.
            head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                   "\r\n\r\n";
        }
        // The head is sent in one piece or not at all.
        if (head.size() > size) return 0;
        m_Output.Push(std::move(page));
        m_Text.clear();
        std::memcpy(buffer, head.data(), head.size());
        m_HeadReady = false;
        m_HeadSent = true;
        return static_cast<int32_t>(head.size());
    }
    if (!m_HeadSent) return 0;
    return static_cast<int32_t>(m_Output.Take(buffer, size));
}
