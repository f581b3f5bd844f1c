#pragma once
// The proxy's FTP client for one ftp:// request. The proxy connection owns
// the control connection: it feeds the replies in (AddControlData), sends the
// command lines that Step asks for and hands the browser what ReadOutput
// gives. The fetcher owns the data connection and decides what comes next:
// log in, CWD along the path (a refused CWD on the last element makes it a
// file), then LIST for a directory page or RETR for the file. No call waits
// for the network.
#include "foundation/CStdSocket.h"
#include "foundation/CTimer.h"
#include "proxy/ByteQueue.h"
#include "proxy/FtpListEntry.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class CFtpProxy {
public:
    // The anonymous login's password: a placeholder in the form of an address.
    static constexpr const char* kAnonymousPassword = "proxy@ixta.test";
    // Most of a directory listing kept for the page; the rest is read and dropped.
    static constexpr size_t kMaxListing = 4u * 1024 * 1024;
    // A reply that grows past this without ending fails the conversation.
    static constexpr size_t kMaxReply = 64u * 1024;
    // One read of file data, handed out as one piece.
    static constexpr uint32_t kFilePiece = 65536;
    // One read of listing data.
    static constexpr uint32_t kListingPiece = 2047;

    // The path is the URL's path, already URL-decoded; the user information
    // is the URL's text before the host ("user" or "user:password"), still
    // encoded. With passive set the data connection goes out with PASV,
    // else the server connects back after PORT.
    CFtpProxy(const std::string& path, const std::string& host, uint16_t port, const std::string& userInfo,
              bool passive);
    virtual ~CFtpProxy();
    CFtpProxy(const CFtpProxy&) = delete;
    CFtpProxy& operator=(const CFtpProxy&) = delete;

    // False when the decoded path, user or password holds CR, LF or NUL:
    // such a text would end a command line and start one of its own.
    static bool IsSafeRequest(const std::string& decodedPath, const std::string& userInfo);

    // The name under which the page's icons are found.
    void SetIconHost(const std::string& host, uint16_t port);
    // The control connection's peer: every data connection goes to it, or in
    // active mode must come from it, whatever a reply names.
    void SetServerAddress(const std::string& address) { m_ServerAddress = address; }

    // Control-connection text as it arrived (up to a NUL byte).
    void AddControlData(const char* text, size_t length);

    // One step: 1 the command line (with CRLF) must be sent on the control
    // connection; -1 nothing to send, call again; 0 the conversation is over.
    // The local address is the control connection's own; data sockets bind to
    // it. The timer is the connection's: restarted when data arrives, and it
    // bounds a pending passive connect.
    int Step(std::string& command, const std::string& localAddress, CTimer& timer);

    // The next bytes for the browser (at most size); 0 when nothing is due now.
    int32_t ReadOutput(char* buffer, uint32_t size);

    bool HasFailed() const { return m_Failed; }
    const std::string& GetLastReply() const { return m_LastReply; }
    // The 200 head went to the browser: a failure now can only end the answer.
    bool HeadSent() const { return m_HeadSent; }
    // QUIT has been sent: only the server's goodbye is still awaited.
    bool IsQuitting() const { return m_State == -1; }
    int32_t StateNumber() const { return m_State; }

    // "PORT 10,0,0,2,19,137\r\n" for address 10.0.0.2 and port 5001.
    static std::string BuildPortCommand(const std::string& address, uint16_t port);
    // The address and port of a 227 reply ("227 Entering Passive Mode
    // (192,168,1,5,19,137)"); false when it names none.
    static bool ParsePassiveReply(const std::string& reply, std::string& address, uint16_t& port);

private:
    struct Reply {
        bool complete = false;
        int32_t code = 0;
        size_t end = 0; // the line feed that ends it
    };
    Reply ScanReply() const;
    // -1 waits for more of the reply, 0 goes on with the code.
    int TakeReply(int32_t& code);

    int Fail(std::string& command);
    int Send(std::string& command, const std::string& line, int32_t next);
    int AfterLogin(std::string& command);
    int AfterCwd(std::string& command, int32_t code);
    // Opens the way for the data connection: the PASV or PORT command.
    int OpenDataPath(std::string& command, const std::string& localAddress, int32_t next);
    // The reply to PASV or PORT; the transfer command follows.
    int StartTransfer(std::string& command, int32_t code, const std::string& localAddress, CTimer& timer,
                      const std::string& transfer, int32_t next);
    // The reply to LIST or RETR (150/125/200), then the wait for the data connection.
    int TransferAccepted(std::string& command, int32_t code, CTimer& timer, int32_t waitState, int32_t readState);
    int AwaitDataConnection(std::string& command, int32_t code, CTimer& timer, int32_t readState);
    void DataConnected(int32_t readState);
    // In active mode: takes the server's connection when one waits; a
    // connection from anywhere else is closed.
    bool AcceptFromServer();
    void ConnectPassive(const std::string& localAddress, CTimer& timer);

    int ReadListing(std::string& command, int32_t code, CTimer& timer);
    int ReadFile(std::string& command, int32_t code, CTimer& timer);
    // One read from the data socket into the listing or the output queue;
    // false when the server closed it (the socket is then gone).
    bool ReadData(CTimer& timer);
    void SplitListing();
    void TakeListingText(const char* data, size_t length);

    std::string m_UserInfo;
    std::string m_User;
    std::string m_Password;
    std::string m_Host;
    uint16_t m_Port = 21;
    std::string m_IconHost;
    uint16_t m_IconPort = 0;
    // What the browser has still to take: file pieces, or the listing's page.
    ByteQueue m_Output;
    bool m_FileMode = false;
    bool m_HeadSent = false;
    bool m_HeadReady = false;
    // The listing while it arrives.
    std::string m_Text;
    std::unique_ptr<CStdSocket> m_Data;
    std::unique_ptr<CStdSocket> m_Listener;
    std::string m_CurrentPath = "/";
    int32_t m_State = 0;
    std::string m_Replies;
    std::vector<FtpListEntry> m_Entries;
    std::deque<std::string> m_Elements;
    bool m_Passive = false;
    std::string m_LastReply;
    bool m_Failed = false;
    std::string m_ServerAddress;
};
