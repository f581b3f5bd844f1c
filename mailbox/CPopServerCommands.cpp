// The commands of a POP3 session and its logins.
#include "mailbox/CPopServer.h"

#include "foundation/CConfig.h"
#include "foundation/CMd5.h"
#include "foundation/SslBinding.h"
#include "foundation/StringHelpers.h"
#include "mail/CScannEmail.h"
#include "mailbox/PopCommandTable.h"
#include "mailbox/PopListingRun.h"
#include "mailbox/PopMailboxOpening.h"
#include "mailbox/PopMailboxRemoval.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/ServerClock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>

namespace {

// Carries out one parsed POP3 command at a time and either fills in the reply text or leaves it
// empty for later work to answer. DispatchCommand first asks the login guard about the user, then
// picks the commands valid before or after login by session.authorised. PASS, APOP and CRAM-MD5
// all end in CompleteLogin, which may wait for a mail fetch before LockMailbox takes the mailbox.
// After that, commands work on session.messages, where a deletion is only a mark until QUIT. Long
// work is handed to a run or to a session state, so those commands return without blocking the
// worker.
const char* const kOutOfRange = "-ERR index out of range\r\n";
const char* const kDeleted = "-ERR messages is deleted\r\n";
const char* const kCommandError = "-ERR command error\r\n";
const char* const kInternalError = "-ERR Internal Servererror\r\n";
const char* const kInUse = "-ERR [IN-USE] unable to lock mailbox\r\n";

// The format must consume exactly two long long values. The longest use here, "+OK %lld %lld\r\n",
// needs at most 47 characters, so it fits the 96 bytes; a longer text would be cut by snprintf.
std::string Format(const char* format, long long first, long long second) {
    char text[96];
    std::snprintf(text, sizeof text, format, first, second);
    return text;
}

// The name a command's argument begins with (USER, APOP).
std::string FirstWord(const std::string& argument) { return argument.substr(0, argument.find(' ')); }

// MD5 over the timestamp directly followed by the password, as APOP defines it. The joined text is
// cut to 255 bytes, so a 40-byte timestamp leaves room for 215 bytes of password and later bytes
// do not change the digest.
std::string ApopDigest(const std::string& timestamp, const std::string& password) {
    CMd5 md5;
    const std::string joined = (timestamp + password).substr(0, 255);
    md5.Update(joined.data(), joined.size());
    md5.Final();
    return md5.GetHexDigest();
}

// The password is the HMAC key and the timestamp the message. The buffer holds 32 hex digits and
// the closing zero.
std::string CramDigest(const std::string& timestamp, const std::string& password) {
    char digest[33];
    HmacMd5(password.c_str(), timestamp.c_str(), digest, sizeof digest);
    return digest;
}

} // namespace

// CapabilityList and StlsCommand both ask this, so STLS is listed exactly when the command would
// be accepted.
bool CPopServer::OffersStartTls(CConnection* connection) {
    return IsSslReady() && !connection->clientSocket.sslOn;
}

std::string CPopServer::CapabilityList(CConnection* connection) const {
    std::string list = "+OK Capability list follows\r\nTOP\r\nUSER\r\nSASL CRAM-MD5\r\nRESP-CODES\r\nEXPIRE NEVER\r\nUIDL\r\n";
    if (OffersStartTls(connection)) list += "STLS\r\n";
    return list + "IMPLEMENTATION Ixta-Server-2\r\n.\r\n";
}

bool CPopServer::DispatchCommand(CConnection* connection, PopSession& session, std::string& reply) {
    reply.clear();
    const PopCommandTable::Command command = PopCommandTable::Find(session.command);
    // Failures count per address and user name: the user a command names,
    // else the one the session works for.
    const bool namesUser = command == PopCommandTable::kUser || command == PopCommandTable::kApop;
    // PASS names no user in its argument, so it is checked against the name an earlier USER or
    // APOP left in session.user. Once logged in, the session's own user is checked at every
    // command. With no name known yet, the check is skipped.
    const std::string user = namesUser && !session.authorised ? FirstWord(session.argument) : session.user;
    if (!user.empty() && IsLoginBlocked(connection, GuardKey(user))) {
        reply = std::string(kBruteForce) + kSignOff;
        return false;
    }
    switch (command) {
    case PopCommandTable::kUnknown:
        reply = "-ERR no such command\r\n";
        return true;
    case PopCommandTable::kQuit:
        if (!session.authorised) {
            reply = kSignOff;
            return false;
        }
        // The answer goes out only once the deleted messages are gone for good.
        StartRun(session, std::make_unique<PopMailboxRemoval>());
        return true;
    case PopCommandTable::kCapa:
        reply = CapabilityList(connection);
        return true;
    default:
        break;
    }
    // QUIT and CAPA were handled above because they are valid in both states. Everything below
    // depends on the login: before it there is no message list to work on.
    if (!session.authorised) {
        switch (command) {
        case PopCommandTable::kUser:
            UserCommand(session, reply);
            break;
        case PopCommandTable::kPass:
            PassCommand(connection, session, reply);
            break;
        case PopCommandTable::kApop:
            ApopCommand(connection, session, reply);
            break;
        case PopCommandTable::kAuth:
            AuthCommand(session, reply);
            break;
        case PopCommandTable::kStls:
            StlsCommand(connection, session, reply);
            break;
        default:
            reply = "-ERR command not allowed in auth. state\r\n";
        }
        return true;
    }
    TransactionCommand(command, session, reply);
    return true;
}

// ---- authorization state --------------------------------------------------------

void CPopServer::UserCommand(PopSession& session, std::string& reply) {
    session.user = session.argument;
    reply = "+OK User name accepted\r\n";
}

// A PASS with no USER before it fails without a lookup, because the empty name stops the condition
// first. AuthenticateMailUser also supplies session.folder, which LockMailbox needs.
void CPopServer::PassCommand(CConnection* connection, PopSession& session, std::string& reply) {
    session.password = session.argument;
    if (!session.user.empty() && AuthenticateMailUser(session.user, session.password, session.folder)) {
        CompleteLogin(connection, session, "+OK Passwort Ok\r\n", kInUse, reply);
        return;
    }
    reply = "-ERR invalid username or password\r\n";
    AddLoginFailure(connection, GuardKey(session.user));
}

void CPopServer::ApopCommand(CConnection* connection, PopSession& session, std::string& reply) {
    const size_t blank = session.argument.find(' ');
    // Without a blank there is no digest to check, so the line is refused before any lookup and
    // not counted as a failed login.
    if (blank == std::string::npos) {
        reply = "-ERR not supportet\r\n";
        return;
    }
    session.user = session.argument.substr(0, blank);
    const std::string digest = session.argument.substr(blank + 1);
    const std::string& timestamp = session.timestamp;
    // The expected digest is passed as a function of the password, so the password lookup stays
    // inside AuthenticateMailUserDigest and this method never handles the password outside that
    // call.
    auto expected = [&timestamp](const std::string& password) { return ApopDigest(timestamp, password); };
    switch (AuthenticateMailUserDigest(session.user, expected, digest, session.folder)) {
    case DigestLogin::kAccepted:
        CompleteLogin(connection, session, "+OK User logged in\r\n", kInUse, reply);
        return;
    case DigestLogin::kWrongDigest:
        reply = "-ERR permission denied\r\n";
        break;
    case DigestLogin::kUnknownUser:
        // Counted too: trying names must cost as much as trying passwords.
        reply = "-ERR not supportet\r\n";
        break;
    }
    AddLoginFailure(connection, GuardKey(session.user));
}

void CPopServer::AuthCommand(PopSession& session, std::string& reply) {
    // Only the first eight characters are compared, in any case, so "cram-md5" is accepted. The
    // size test refuses anything shorter.
    if (StrCompareNoCase(session.argument, "CRAM-MD5", 8) != 0 || session.argument.size() < 8) {
        reply = "-ERR Unrecognized authentication type\r\n";
        return;
    }
    // Base64 makes four characters of three bytes, so with its closing zero this buffer takes a
    // timestamp of up to 189 bytes (63 groups, 252 characters).
    char challenge[256];
    CScannEmail().EncodeBase64(session.timestamp.c_str(), challenge, sizeof challenge);
    reply = std::string("+ ") + challenge + "\r\n";
    // The next line from the client is now the encoded response, not a command.
    session.state = PopSession::kCramResponse;
}

void CPopServer::StlsCommand(CConnection* connection, PopSession& session, std::string& reply) {
    if (!OffersStartTls(connection)) {
        reply = "-ERR TLS not available\r\n";
        return;
    }
    reply = "+OK Ready to start TLS\r\n";
    // The reply must still reach the client in plain text, so the switch is only requested through
    // the state and not made here.
    session.state = PopSession::kSwitchTls;
}

// Decodes a response of the form "user digest" and splits it at the first blank: "bob 1a2b" gives
// user "bob" and digest "1a2b". Unlike a failed PASS or APOP, a failure here ends the session.
void CPopServer::CheckCramResponse(CConnection* connection, PopSession& session, const std::string& line) {
    std::vector<char> decoded(line.begin(), line.end());
    decoded.push_back('\0');
    const uint32_t length = line.empty() ? 0 : CScannEmail().DecodeBase64(decoded.data(), static_cast<uint32_t>(line.size()));
    // The decoding is done in place, so old characters may follow the result. The text ends at the
    // reported length or at the first zero byte, whichever comes first.
    const std::string text(decoded.data(), std::min<size_t>(length, std::strlen(decoded.data())));
    const size_t blank = text.find(' ');
    // Set before the login is completed, because CompleteLogin may replace it with the wait for a
    // fetch and the failure paths with kClosing. Setting it later would undo those. If the mailbox
    // is in use it stays, and the client can send another command.
    session.state = PopSession::kCommand;
    if (blank != std::string::npos) {
        const std::string user = text.substr(0, blank);
        // The AUTH command carried no user name, so DispatchCommand could not check this one; it
        // becomes known only after decoding.
        if (IsLoginBlocked(connection, GuardKey(user))) {
            SendReply(connection, std::string(kBruteForce) + kSignOff);
            session.state = PopSession::kClosing;
            return;
        }
        const std::string& timestamp = session.timestamp;
        auto expected = [&timestamp](const std::string& password) { return CramDigest(timestamp, password); };
        if (AuthenticateMailUserDigest(user, expected, text.substr(blank + 1), session.folder) ==
            DigestLogin::kAccepted) {
            // The session takes the name only after the digest matched, and before CompleteLogin,
            // which clears the failures counted under session.user.
            session.user = user;
            std::string reply;
            CompleteLogin(connection, session, "+OK maildrop locked and ready.\r\n",
                          "-ERR [IN-USE] unable to lock mailbox.\r\n", reply);
            SendReply(connection, reply);
            return;
        }
        AddLoginFailure(connection, GuardKey(user));
    }
    SendReply(connection, std::string("-ERR authentication exchange failed.\r\n") + kSignOff);
    session.state = PopSession::kClosing;
}

// Common end of all three login methods; session.user and session.folder must be set before the
// call. An empty reply means the client gets its answer later, after the fetch or after the
// message list has been read.
void CPopServer::CompleteLogin(CConnection* connection, PopSession& session, const char* success, const char* inUse,
                               std::string& reply) {
    ClearLoginFailures(connection, GuardKey(session.user));
    const int64_t now = ServerTimeNow();
    // The absolute difference also allows a fetch when the clock was set back by more than the
    // interval. With the last request at 1000, a login at 1120 asks for none and one at 1121 does.
    if (CConfig().GetLong("MAILPARAMETER", "FetchOnUserRequest") == 1 && session.countedBy &&
        std::fabs(static_cast<double>(now - m_LastFetchRequest.load())) > kFetchIntervalSeconds) {
        m_LastFetchRequest = now;
        session.countedBy->RequestMailJob(1);
        session.state = PopSession::kAwaitFetch;
        // From here the timer measures the wait for the fetch, 300 seconds, instead of the idle
        // time.
        connection->timer.Start(kFetchWaitSeconds);
        reply.clear();
        return;
    }
    LockMailbox(session, success, inUse, reply);
}

void CPopServer::LockMailbox(PopSession& session, const char* success, const char* inUse, std::string& reply) {
    // This turns session.folder from the user's key into the mailbox path, so the opening below
    // must be created after it. A repeated call needs the key again, not the path left by the
    // earlier one.
    session.mailboxLocked = TakeMailboxLock(session);
    if (session.mailboxLocked) {
        // The answer comes once the message list is read.
        reply.clear();
        StartRun(session, std::make_unique<PopMailboxOpening>(session.folder, success));
        return;
    }
    // The session stays in the authorization state and may try again.
    reply = inUse;
}

// ---- transaction state ----------------------------------------------------------

void CPopServer::TransactionCommand(int command, PopSession& session, std::string& reply) {
    switch (command) {
    case PopCommandTable::kStat:
        // Counted afresh at each STAT, so marks set by DELE or lifted by RSET since the last one
        // are reflected.
        CountMessages(session.messages, session.messageCount, session.octetTotal);
        reply = Format("+OK %lld %lld\r\n", session.messageCount, session.octetTotal);
        break;
    case PopCommandTable::kList:
        ListCommand(session, reply);
        break;
    case PopCommandTable::kRetr:
        RetrCommand(session, reply);
        break;
    case PopCommandTable::kDele:
        if (session.argument.empty()) {
            reply = kCommandError;
        } else if (MailListEntry* entry = CheckedEntry(session, session.argument, reply)) {
            // Only the mark is set; the file stays, which is what lets RSET take the deletion
            // back.
            entry->deleted = true;
            reply = "+OK message deletetd\r\n";
        }
        break;
    case PopCommandTable::kNoop:
        reply = "+OK\r\n";
        break;
    case PopCommandTable::kRset:
        UndeleteAll(session.messages);
        reply = "+OK\r\n";
        break;
    case PopCommandTable::kTop:
        TopCommand(session, reply);
        break;
    case PopCommandTable::kUidl:
        UidlCommand(session, reply);
        break;
    default:
        reply = "-ERR command not allowed in transaction state\r\n";
    }
}

// Message numbers start at 1 and follow the position in session.messages. Deleted entries keep
// their place, so after DELE 2 the third message is still number 3, and asking for 2 gives the
// deleted error. The returned pointer is valid only while the list is not changed.
MailListEntry* CPopServer::CheckedEntry(PopSession& session, const std::string& argument, std::string& reply) {
    const int64_t number = PopCommandTable::ReadNumber(argument);
    if (number < 1 || number > static_cast<int64_t>(session.messages.size())) {
        reply = kOutOfRange;
        return nullptr;
    }
    MailListEntry& entry = session.messages[static_cast<size_t>(number - 1)];
    if (entry.deleted) {
        reply = kDeleted;
        return nullptr;
    }
    return &entry;
}

void CPopServer::ListCommand(PopSession& session, std::string& reply) {
    if (!session.argument.empty()) {
        // On failure CheckedEntry has already written the error reply. On success the number is
        // printed as parsed, so other text in the argument is not echoed.
        if (const MailListEntry* entry = CheckedEntry(session, session.argument, reply))
            reply = Format("+OK %lld %lld\r\n", PopCommandTable::ReadNumber(session.argument), entry->Size);
        return;
    }
    // The full list can be long, so it is produced in slices by a run and the reply stays empty
    // here.
    StartRun(session, std::make_unique<PopListingRun>(PopListingRun::Kind::kSizes));
}

void CPopServer::UidlCommand(PopSession& session, std::string& reply) {
    if (!session.argument.empty()) {
        // An identifier longer than 245 characters is cut to its first 245.
        if (const MailListEntry* entry = CheckedEntry(session, session.argument, reply))
            reply = "+OK " + std::to_string(PopCommandTable::ReadNumber(session.argument)) + " " +
                    entry->PopUidl.substr(0, 245) + "\r\n";
        return;
    }
    StartRun(session, std::make_unique<PopListingRun>(PopListingRun::Kind::kUidls));
}

// The file is opened into a local first, so a failed open leaves the session's current file and
// buffers alone. On success the outgoing bytes and their position are reset, or the rest of an
// earlier message could be sent ahead of this one.
bool CPopServer::OpenMessageFile(PopSession& session, const MailListEntry& entry) {
    auto file = std::make_unique<CStdFile>(session.folder + "/" + entry.FileName, win::OPEN_EXISTING,
                                           win::GENERIC_READ, win::FILE_SHARE_READ);
    if (!file->IsOpen()) return false;
    session.messageFile = std::move(file);
    session.outgoing.clear();
    session.outgoingSent = 0;
    return true;
}

void CPopServer::RetrCommand(PopSession& session, std::string& reply) {
    if (session.argument.empty()) {
        reply = kCommandError;
        return;
    }
    const MailListEntry* entry = CheckedEntry(session, session.argument, reply);
    if (!entry) return;
    // Opened before the reply is chosen: after "+OK" the client expects message text, and an error
    // could no longer be reported.
    if (!OpenMessageFile(session, *entry)) {
        reply = kInternalError;
        return;
    }
    session.stream = PopMessageStream::WholeMessage();
    session.state = PopSession::kSending;
    reply = "+OK\r\n";
}

// The argument holds two numbers: for "3 10" the leading 3 is the message and the 10 after the
// last blank is the count of body lines. The checks run in the order range, missing line count,
// deleted mark, so "3" alone gives a command error even if message 3 is deleted.
void CPopServer::TopCommand(PopSession& session, std::string& reply) {
    const std::string& argument = session.argument;
    if (argument.empty()) {
        reply = kCommandError;
        return;
    }
    const int64_t number = PopCommandTable::ReadNumber(argument);
    if (number < 1 || number > static_cast<int64_t>(session.messages.size())) {
        reply = kOutOfRange;
        return;
    }
    const size_t blank = argument.rfind(' ');
    if (blank == std::string::npos) {
        reply = kCommandError;
        return;
    }
    const int64_t lines = PopCommandTable::ReadNumber(argument.substr(blank + 1));
    const MailListEntry& entry = session.messages[static_cast<size_t>(number - 1)];
    if (entry.deleted) {
        reply = kDeleted;
        return;
    }
    if (!OpenMessageFile(session, entry)) {
        reply = kInternalError;
        return;
    }
    session.stream = PopMessageStream::HeadAndLines(lines);
    session.state = PopSession::kSending;
    reply = "+OK\r\n";
}

// ---- list helpers -----------------------------------------------------------------

void CPopServer::UndeleteAll(std::vector<MailListEntry>& messages) {
    for (MailListEntry& entry : messages) entry.deleted = false;
}

// Deleted entries are left out of both results: sizes 100, 200 (deleted) and 300 give a count of 2
// and 400 octets. Both outputs are reset first, so old values do not matter.
void CPopServer::CountMessages(const std::vector<MailListEntry>& messages, int64_t& count, int64_t& octets) {
    count = 0;
    octets = 0;
    for (const MailListEntry& entry : messages) {
        if (entry.deleted) continue;
        ++count;
        octets += entry.Size;
    }
}
