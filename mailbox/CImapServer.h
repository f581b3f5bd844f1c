#pragma once
// The IMAP4rev1 server: one service per listening address and port. Each
// connection carries an ImapSession through greeting, commands (with
// literals, LITERAL+ and pipelining), the AUTHENTICATE exchange, the switch
// to TLS and IDLE. Mailboxes are folders of the mail store below the user's
// mailbox folder, each with its message files and its "Mail3.db".
#include "mail/CEmailBaseFunktion.h"
#include "mail/CMailDatabase.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/ImapSession.h"
#include "server/CServerFunktion.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CMailDatabase;
class ImapFolders;

class CImapServer : public CServerFunktion, public CEmailBaseFunktion, public ImapCommands {
public:
    // Inactivity before the autologout, and the IDLE poll period.
    static constexpr uint64_t kIdleSeconds = 1800;
    static constexpr uint64_t kIdlePollSeconds = 10;
    // One read of a step.
    static constexpr uint32_t kReadSize = 65535;
    // Longest command line (literal data not counted) and AUTHENTICATE response.
    static constexpr size_t kMaxLine = 65536;
    // Literals other than an APPEND's; an APPEND's unless MaximalMailSize says less.
    static constexpr uint64_t kMaxLiteral = 64 * 1024;
    static constexpr uint64_t kMaxAppendLiteral = 64ull * 1024 * 1024;

    static constexpr const char* kGreeting = "* OK IMAP4rev1 Service at Ixta-Server ready\r\n";
    static constexpr const char* kAutologout = "* BYE Autologout; idle for too long\r\n";
    static constexpr const char* kContinue = "+ Ready for additional command text.\r\n";
    static constexpr const char* kBadSequence = " BAD bad sequece of command\r\n";
    static constexpr const char* kBadCommand = " BAD - command unknown or arguments invalid\r\n";

    CImapServer(uint32_t address, uint16_t port);
    ~CImapServer() override = default;

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;
    void LogConnectionState(CConnection* connection) override;

    // Executes the complete commands at the start of the session's input,
    // one after the other, each answered before the next is parsed.
    void AssembleImapCommand(CConnection* connection, ImapSession& session);
    // Executes `session.command` (its tag taken off) and leaves the answer in `reply`.
    void ParseImapCommand(ImapSession& session, std::string& reply);

    // The grammar's calls.
    void Simple(ImapParseContext& context, int command) override;
    void Authenticate(ImapParseContext& context, const std::string& mechanism) override;
    void Mailbox(ImapParseContext& context, int command, const std::string& name) override;
    void Rename(ImapParseContext& context, const std::string& from, const std::string& to) override;
    void List(ImapParseContext& context, int command, const std::string& reference,
              const std::string& pattern) override;
    void Status(ImapParseContext& context, const std::string& name, uint32_t items) override;
    void Copy(ImapParseContext& context, const std::string& name) override;
    void Append(ImapParseContext& context, const std::string& name, uint64_t flags,
                const std::string& date) override;
    void Fetch(ImapParseContext& context) override;
    void Store(ImapParseContext& context, int mode, bool silent, uint64_t flags) override;
    void Search(ImapParseContext& context) override;
    void AddFetchItem(ImapParseContext& context, FetchItem item, int peek, int section, int rfc822) override;

    // The messages and counts of `folder` after its index was brought in
    // line with its files; none when the index can't be read. SELECT takes
    // \Recent off the rows, unless `keepRecent`: its snapshot, of its own,
    // shows just the messages it took \Recent from as recent.
    // With `synced`, the index was brought in line just now (a sliced sync)
    // and is only read.
    static std::shared_ptr<const ImapMailboxSnapshot> RefreshMailbox(const std::string& folder, bool keepRecent,
                                                                     bool synced = false);
    // The messages and counts as the open index holds them now; none when
    // it can't be read. With `taken` (a SELECT's, from its sync), just the
    // messages it took \Recent from show as recent.
    static std::shared_ptr<const ImapMailboxSnapshot> Snapshot(CMailDatabase& database,
                                                               const std::vector<int64_t>* taken);
    // The answer of a SELECT or EXAMINE of `folder` once its sync is done
    // (ImapSelectRun), `taken` its \Recent; the session has it selected.
    static std::string AnswerSelect(ImapSession& session, const std::string& folder, bool readOnly,
                                    const std::vector<int64_t>& taken);
    // The untagged lines that bring the session's view of the selected
    // mailbox up to date (EXPUNGE, FETCH FLAGS, EXISTS); the list follows.
    static std::string PollMailbox(ImapSession& session);
    // The same for the mailbox as `fresh` shows it; nothing when it is none
    // (a mailbox that can't be read is not empty).
    static std::string ReportChanges(ImapSession& session, const std::shared_ptr<const ImapMailboxSnapshot>& fresh);
    // The selected mailbox was deleted, moved away or made anew since it was
    // selected (its index is gone or has another UIDVALIDITY): the session's
    // UIDs and sequence numbers name nothing there any more.
    static bool SelectedMailboxLost(ImapSession& session);
    // What such a session is told before it is closed (RFC 2180, section 3.1).
    static constexpr const char* kMailboxLost = "* BYE the selected mailbox was deleted, renamed or made anew\r\n";
    // "\\Seen \\Answered ..." and the keyword names of flag bits.
    static std::string FlagNames(uint64_t flags);
    // The most messages a slice of a command over many messages takes:
    // each command's own unless set (tests set 1, so that every message is
    // a slice of its own).
    void SetSliceMessages(size_t messages) { sliceMessages_ = messages; }

protected:
    // The capability line for this session.
    std::string Capabilities(const ImapSession& session) const;

private:
    // States of a step.
    int Greet(CConnection* connection, ImapSession& session);
    int ReadCommands(CConnection* connection, ImapSession& session);
    int ReadAuthentication(CConnection* connection, ImapSession& session);
    int SwitchToTls(CConnection* connection, ImapSession& session);
    int Idle(CConnection* connection, ImapSession& session);
    int Close(CConnection* connection, ImapSession& session);
    int Autologout(CConnection* connection, ImapSession& session);

    // Sends what the FETCH response holds as far as the socket takes it;
    // true once all of it has gone (the session reads commands again).
    bool PumpOutput(CConnection* connection, ImapSession& session);
    // Run the next slice of the running command; true once it has been
    // answered (the session reads commands again).
    bool RunCommandSlice(CConnection* connection, ImapSession& session);
    // Sends a sliced command's response; the session reads commands again.
    bool FinishRun(CConnection* connection, ImapSession& session, const std::string& response);
    // A command still running (kSending, kRunning) goes on; true once it is done.
    bool ContinueCommand(CConnection* connection, ImapSession& session);
    int RunCommandStep(CConnection* connection, ImapSession& session);

    // Reads what has arrived into the session's input: 1 bytes, 0 none, -1 closed.
    int ReadInput(CConnection* connection, ImapSession& session);
    bool Send(CConnection* connection, ImapSession& session, const std::string& text);

    // The command reader: kCommand when a whole command (literals included)
    // has been cut from the input into `line`; kRefused when a line or a
    // literal was too long (`reply` says so).
    enum class Take { kMore, kCommand, kRefused, kFatal };
    Take NextCommand(CConnection* connection, ImapSession& session, std::string& line, std::string& reply);
    // The bound of an APPEND's literals: MaximalMailSize, at most kMaxAppendLiteral.
    static uint64_t AppendLiteralLimit();
    // The framing of the commands and of AUTHENTICATE's responses alike.
    static const ImapCommandReader& Reader();

    // Session commands (CImapServerSession.cpp).
    void LoginUser(ImapParseContext& context, ImapSession& session);
    void FinishAuthentication(CConnection* connection, ImapSession& session, const std::string& line);
    bool CheckLogin(ImapSession& session, const std::string& user, const std::string& password);
    bool CheckCramMd5(ImapSession& session, const std::string& response);
    // NOOP and CHECK of a selected mailbox: its sync runs in slices
    // (ImapPollRun), the changes and `completion` come with the last.
    void Poll(ImapSession& session, std::string completion);
    void StartIdle(ImapSession& session, std::string& reply);

    // Folder commands (CImapServerFolders.cpp).
    ImapFolders Folders(const ImapSession& session) const;
    void FolderCommand(ImapSession& session, std::string& reply, int command, const std::string& name);
    void ListFolders(ImapSession& session, std::string& reply, int command, const std::string& reference,
                     const std::string& pattern);

    // Selected-mailbox commands (CImapServerMailbox.cpp).
    // The folder of a mailbox name for SELECT, STATUS, APPEND and COPY ("INBOX" the user's own).
    std::optional<std::string> MailboxFolder(const ImapSession& session, const std::string& name) const;
    // SELECT and EXAMINE: the folder's sync runs in slices (ImapSelectRun).
    void SelectMailbox(ImapSession& session, std::string& reply, const std::string& name, bool readOnly);
    void RemoveDeleted(ImapSession& session, std::string& reply, bool report);
    void CopyMessages(ImapParseContext& context, ImapSession& session, const std::string& name);
    void AppendMessage(ImapParseContext& context, ImapSession& session, const std::string& name, uint64_t flags,
                       const std::string& date);
    // STORE and SEARCH (CImapServerSearch.cpp).
    void StoreFlags(ImapParseContext& context, ImapSession& session, int mode, bool silent, uint64_t flags);
    void StartSearch(ImapParseContext& context, ImapSession& session);

    size_t SliceMessages(size_t own) const { return sliceMessages_ ? sliceMessages_ : own; }
    size_t sliceMessages_ = 0;
};
