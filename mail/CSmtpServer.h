#pragma once
// The SMTP server: one service per listening address and port. A session
// greets, reads command lines (pipelined ones in order), logs in with AUTH
// LOGIN, PLAIN or CRAM-MD5 against [MAILUSER], switches to TLS on STARTTLS,
// sorts each recipient into local, relayed or refused, and receives the
// message into a queue file that a delivery thread then hands on.
#include "foundation/ConfigFollower.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/SmtpSession.h"
#include "server/CServerFunktion.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CSmtpServer : public CServerFunktion, public CEmailBaseFunktion {
public:
    // Silence that ends a session.
    static constexpr uint64_t kIdleSeconds = 600;
    // One read of a step.
    static constexpr uint32_t kReadSize = 65535;
    // Longest command or AUTH line, CR LF included.
    static constexpr size_t kMaxLine = 512;

    CSmtpServer(uint32_t address, uint16_t port);
    ~CSmtpServer() override = default;

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

    // The verb and argument held in the session: `reply` receives the text
    // to send (possibly several lines, possibly empty); false closes the
    // session after the reply.
    bool ProcessSmtpCommand(CConnection* connection, SmtpSession& session, std::string& reply);

    // A [MAILUSER] entry with this login and password (password compared in
    // constant time); `address` receives its address.
    static bool CheckSmtpLogin(const std::string& user, const std::string& password, std::string& address);
    // The recipient's domain is a no-auth domain or lies below one.
    bool IsNoAuthDomain(const std::string& address) const;
    bool IsNoAuthIp(const std::string& peerAddress) const;
    // Appends the [BCCSEND] copies of a sender.
    static void AddBccSendRecipients(const std::string& sender, std::vector<SmtpRecipient>& recipients);
    // Keeps each address once, at its last place.
    static void RemoveDuplicateRecipients(std::vector<SmtpRecipient>& recipients);
    // One "Smtp.log" line for a local copy.
    static void WriteSmtpLog(const std::string& sender, const std::string& mailbox);
    // Some [MAILPARAMETER] MailPriorityHeader text occurs in the header block.
    static bool HasPriorityHeader(const std::string& headerBlock);

    int64_t SizeLimit() const { return CurrentSettings()->sizeLimit; }

private:
    // States of a step (CSmtpServer.cpp).
    int Greet(CConnection* connection, SmtpSession& session);
    // One read into the session's input; false when the session must close.
    bool ReadInput(CConnection* connection, SmtpSession& session);
    int Commands(CConnection* connection, SmtpSession& session);
    int AuthLine(CConnection* connection, SmtpSession& session);
    int SwitchToTls(CConnection* connection, SmtpSession& session);
    int Delivering(CConnection* connection, SmtpSession& session);
    // Takes the next complete line off the input; an over-long one is
    // answered with 500 in `replies`, in its turn, and dropped up to its line end.
    bool NextLine(SmtpSession& session, std::string& line, std::string& replies);
    void Send(CConnection* connection, const std::string& reply);

    // Commands (CSmtpServerCommands.cpp).
    static constexpr size_t kMaxHeloName = 255;
    static void NoteHelo(SmtpSession& session, bool extended);
    std::string EhloReply(CConnection* connection) const;
    std::string MailCommand(SmtpSession& session);
    bool RecipientCommand(CConnection* connection, SmtpSession& session, std::string& reply);
    // Why a remote recipient is refused; empty when it may be relayed.
    std::string RelayRefusal(CConnection* connection, const SmtpSession& session, const std::string& address) const;
    std::string StartTlsCommand(CConnection* connection, SmtpSession& session);

    // AUTH (CSmtpServerAuth.cpp).
    std::string AuthCommand(CConnection* connection, SmtpSession& session);
    std::string PlainLogin(CConnection* connection, SmtpSession& session, std::string response);
    // The answer to a 334 prompt; false closes the session.
    bool AuthResponse(CConnection* connection, SmtpSession& session, const std::string& line, std::string& reply);
    bool CramMd5Login(CConnection* connection, SmtpSession& session, const std::string& decoded);
    void LoggedIn(CConnection* connection, SmtpSession& session, const std::string& address);
    static std::string DecodeBase64(const std::string& text);
    static std::string EncodeBase64(const std::string& text);

    // Message data (CSmtpServerData.cpp).
    bool DataCommand(CConnection* connection, SmtpSession& session, std::string& reply);
    // The trace line at the head of the message: who handed it over, and how.
    static std::string ReceivedLine(const CConnection* connection, const SmtpSession& session);
    int ReceiveData(CConnection* connection, SmtpSession& session);
    // Takes received bytes into the message; true once its end has been read.
    bool TakeData(SmtpSession& session, std::string_view bytes);
    void EndOfData(CConnection* connection, SmtpSession& session);
    void FinishMessage(CConnection* connection, SmtpSession& session, const std::string& reply);

    // What the sessions read of [MAILPARAMETER], as the settings now stand.
    struct Settings {
        int64_t sizeLimit = 0;
        bool authRequired = false;
        std::vector<std::string> noAuthDomains;
        std::vector<std::string> noAuthIps;
    };
    static Settings ReadSettings(ConfigStore& config);
    std::shared_ptr<const Settings> CurrentSettings() const;
    mutable ConfigFollower<Settings> settings_{&CSmtpServer::ReadSettings};
};
