#pragma once
// The POP3 server: one service per listening address and port. A session
// greets with its APOP timestamp, logs the user in (USER and PASS, APOP or
// AUTH CRAM-MD5), holds the mailbox through its "lock" file, serves the
// message list read at login and removes the messages marked deleted at
// QUIT. With [MAILPARAMETER] OnlyMailGateway=1 it serves no mailbox and
// relays each session to the upstream POP3 server the client names.
#include "mail/CEmailBaseFunktion.h"
#include "mailbox/PopSession.h"
#include "server/CServerFunktion.h"
#include "server/ServiceThreads.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CPopServer : public CServerFunktion, public CEmailBaseFunktion {
public:
    // Idle time-out of a session, also of a relayed one.
    static constexpr uint64_t kIdleSeconds = 600;
    // Longest wait for a fetch asked for at login; the mailbox opens anyway.
    static constexpr uint64_t kFetchWaitSeconds = 300;
    // A login within this many seconds of the last fetch asks for none.
    static constexpr double kFetchIntervalSeconds = 120;
    // One read of a step, and one chunk of message bytes.
    static constexpr uint32_t kReadSize = 65535;
    static constexpr uint32_t kMessageChunk = 32768;
    // Longest command line, and longest CRAM-MD5 response line.
    static constexpr size_t kMaxLine = 512;
    static constexpr size_t kMaxCramResponse = 1024;

    static constexpr const char* kSignOff = "+OK Ixta-Server POP3 signing off\r\n";
    static constexpr const char* kNotRemoved = "-ERR some deleted messages not removed\r\n";
    static constexpr const char* kBruteForce =
        "-ERR Brute Force Attack, your IP has been looked, and futher _access is not allowed.\r\n";

    CPopServer(uint32_t address, uint16_t port);
    ~CPopServer() override;

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

    // One command (word in session.command, argument in session.argument);
    // `reply` receives the text to send. False ends the session after it.
    bool DispatchCommand(CConnection* connection, PopSession& session, std::string& reply);
    // Makes the "lock" file of the mailbox of session.folder (the
    // [MAILUSER] key) and sets session.folder to its path; false when
    // another session holds it. Its message list is read by a
    // PopMailboxOpening.
    static bool TakeMailboxLock(PopSession& session);
    // Lets the message list and the mailbox go; nothing is deleted.
    static void ReleaseMailbox(PopSession& session);

    static void UndeleteAll(std::vector<MailListEntry>& messages);
    static void CountMessages(const std::vector<MailListEntry>& messages, int64_t& count, int64_t& octets);
    // The greeting's timestamp, unique for each connection of the process.
    static std::string MakeTimestamp(const std::string& localAddress);
    // The login guard's name for a POP3 user.
    static std::string GuardKey(const std::string& user) { return "POP:" + user; }

    bool IsGatewayMode() const { return m_GatewayMode; }

private:
    // STLS is offered while TLS is loaded and the connection is plain.
    static bool OffersStartTls(CConnection* connection);
    // States of a step (CPopServer.cpp).
    // Whether the session ends for its client's sake (SessionClient's rule;
    // the gateway's relay rule while it waits on its far side).
    static bool ClientGone(CConnection* connection, const PopSession& session);
    int Greet(CConnection* connection, PopSession& session);
    int ReadCommand(CConnection* connection, PopSession& session);
    int SendMessage(CConnection* connection, PopSession& session);
    int AwaitFetch(CConnection* connection, PopSession& session);
    int ReadCramResponse(CConnection* connection, PopSession& session);
    int SwitchToTls(CConnection* connection, PopSession& session);
    // One slice of the run in session.run; the worker is given back while
    // more is to come.
    int RunSlice(CConnection* connection, PopSession& session);
    // Starts `run`: its first slice comes after what is ready now.
    static void StartRun(PopSession& session, std::unique_ptr<PopCommandRun> run);

    // Reads what has arrived into session.input; false when the client has
    // closed or the idle time ran out.
    bool ReadInput(CConnection* connection, PopSession& session);
    // Takes the next whole line off the input; `tooLong` when it was cut.
    static bool NextLine(PopSession& session, size_t limit, std::string& line, bool& tooLong);
    void SendReply(CConnection* connection, const std::string& reply);
    static void TraceIn(const std::string& line);

    // Commands (CPopServerCommands.cpp).
    void UserCommand(PopSession& session, std::string& reply);
    void PassCommand(CConnection* connection, PopSession& session, std::string& reply);
    void ApopCommand(CConnection* connection, PopSession& session, std::string& reply);
    void AuthCommand(PopSession& session, std::string& reply);
    void StlsCommand(CConnection* connection, PopSession& session, std::string& reply);
    void TransactionCommand(int command, PopSession& session, std::string& reply);
    void ListCommand(PopSession& session, std::string& reply);
    void UidlCommand(PopSession& session, std::string& reply);
    void RetrCommand(PopSession& session, std::string& reply);
    void TopCommand(PopSession& session, std::string& reply);
    // The entry of the message number at the start of the argument, or null
    // with the error reply.
    static MailListEntry* CheckedEntry(PopSession& session, const std::string& argument, std::string& reply);
    static bool OpenMessageFile(PopSession& session, const MailListEntry& entry);
    void CheckCramResponse(CConnection* connection, PopSession& session, const std::string& line);
    // After a login found its user and folder: a fetch first, or the mailbox
    // now. The replies are the login command's.
    void CompleteLogin(CConnection* connection, PopSession& session, const char* success, const char* inUse,
                       std::string& reply);
    void LockMailbox(PopSession& session, const char* success, const char* inUse, std::string& reply);
    std::string CapabilityList(CConnection* connection) const;

    // Gateway (CPopServerGateway.cpp).
    int GatewayStart(CConnection* connection, PopSession& session, const std::string& line);
    int GatewayDial(CConnection* connection, PopSession& session);
    int GatewayConnect(CConnection* connection, PopSession& session);
    int GatewayGreeting(CConnection* connection, PopSession& session);
    int GatewayRelay(CConnection* connection, PopSession& session);
    void GatewayRefuse(CConnection* connection, PopSession& session);

    const bool m_GatewayMode;
    // When a login on this service last asked for a fetch, or its fetch ended.
    std::atomic<int64_t> m_LastFetchRequest{0};
    ServiceThreads m_Threads;
};
