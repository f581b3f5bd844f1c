// The commands of the session itself: CAPABILITY, STARTTLS, LOGOUT, NOOP,
// LOGIN, AUTHENTICATE, CHECK, IDLE and NAMESPACE.
#include "mailbox/CImapServer.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/CMd5.h"
#include "foundation/SslBinding.h"
#include "foundation/StringHelpers.h"
#include "mail/CMailDatabase.h"
#include "mail/CScannEmail.h"
#include "mailbox/ImapKeywords.h"
#include "mailbox/ImapParseContext.h"
#include "mailbox/ImapPollRun.h"
#include "mailbox/ImapTokens.h"
#include "server/CConnection.h"

#include <cctype>
#include <cstring>

namespace {

// One LOGIN argument at `at`: an atom, a quoted string with "\\" and "\""
// escapes, or a literal (its data is in the text behind "{n}\r\n").
bool ReadLoginArgument(const std::string& text, size_t& at, std::string& value) {
    while (at < text.size() && text[at] == ' ') ++at;
    // Nothing but blanks was left, so the argument is missing. An empty argument has to be written
    // as "" or {0}.
    if (at >= text.size()) return false;
    value.clear();
    if (text[at] == '"') {
        for (++at; at < text.size(); ++at) {
            if (text[at] == '"') {
                ++at;
                return true;
            }
            // Steps over the backslash so that the next character is taken literally, even a quote
            // that would otherwise end the string.
            if (text[at] == '\\' && at + 1 < text.size()) ++at;
            value += text[at];
        }
        // The text ended before the closing quote.
        return false;
    }
    if (text[at] == '{') {
        const size_t close = text.find('}', at);
        if (close == std::string::npos || text.compare(close + 1, 2, "\r\n") != 0) return false;
        const std::string digits = text.substr(at + 1, close - at - 1);
        // At most five digits means at most 99999, so stoul below can neither throw nor overflow.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const size_t size = std::stoul(digits);
        // Skips "}" and the line end. For "{3}\r\nabc" starting at 0, close is 2, the data starts
        // at 5, and at ends up at 8.
        at = close + 3;
        // The line end was found above, so at cannot lie beyond the text and the subtraction
        // cannot wrap below zero.
        if (text.size() - at < size) return false;
        value = text.substr(at, size);
        at += size;
        return true;
    }
    while (at < text.size() && text[at] != ' ' && text[at] != '\r' && text[at] != '\n') value += text[at++];
    // An atom ends at a blank or a line end, and at is left on that character for the next call or
    // for the caller's check of the end.
    return true;
}

} // namespace

std::string CImapServer::Capabilities(const ImapSession& session) const {
    // STARTTLS is offered under the same condition that Simple checks when the command arrives;
    // change both together.
    const bool tlsOffered = IsSslReady() && !session.connection->clientSocket.sslOn;
    return std::string("* CAPABILITY IMAP4rev1") + (tlsOffered ? " STARTTLS" : "") +
           " AUTH=CRAM-MD5 AUTH=PLAIN AUTH=LOGIN IDLE LITERAL+ NAMESPACE XLIST\r\n";
}

// The position of a name in the table is its bit number, so the order must not change. Flags of 9
// (bits 0 and 3) give "\Seen \Deleted". Registered keywords follow the fixed names.
std::string CImapServer::FlagNames(uint64_t flags) {
    static const char* const names[] = {"\\Seen",   "\\Answered", "\\Flagged",    "\\Deleted",  "\\Draft",
                                        "\\Recent", "$MDNSent",   "$Redirected", "$Forwarded"};
    std::string text;
    for (size_t bit = 0; bit < std::size(names); ++bit) {
        if (!(flags & (uint64_t{1} << bit))) continue;
        if (!text.empty()) text += ' ';
        text += names[bit];
    }
    for (const std::string& keyword : ImapKeywords::KeywordNames(flags)) {
        if (!text.empty()) text += ' ';
        text += keyword;
    }
    return text;
}

// Handles the commands that carry no parsed arguments of their own. Some fill in the reply at
// once; others start a run and leave the reply empty, because the answer comes when the run ends.
// Each case checks the login level it needs, and an unknown command leaves the reply untouched.
void CImapServer::Simple(ImapParseContext& context, int command) {
    using namespace imap_token;
    ImapSession& session = *context.session;
    std::string& reply = context.reply;
    const std::string& tag = session.tag;
    switch (command) {
    case kCapability:
        reply = Capabilities(session) + tag + " OK CAPABILITY completed\r\n";
        return;
    case kStarttls:
        // Tested again here because a client can send STARTTLS without having been offered it.
        if (!IsSslReady() || session.connection->clientSocket.sslOn) {
            reply = tag + " BAD STARTTLS not available\r\n";
            return;
        }
        reply = tag + " OK STARTTLS completed\r\n";
        // The session only notes that TLS is due: the OK still has to go out in plain text before
        // the handshake begins.
        session.state = ImapSession::kTlsPending;
        return;
    case kLogout:
        reply = "* BYE IMAP4rev1 server terminating connection\r\n" + tag + " OK LOGOUT completed\r\n";
        session.loginLevel = 0;
        session.state = ImapSession::kClosing;
        return;
    case kNoop:
        // With a mailbox selected NOOP also looks for changes, so its completion line travels with
        // the poll. Otherwise there is nothing to look at and it is answered at once.
        if (session.loginLevel == 2) {
            Poll(session, tag + " OK NOOP completed\r\n");
            return;
        }
        reply = tag + " OK NOOP completed\r\n";
        return;
    case kLogin:
        LoginUser(context, session);
        return;
    case kCheck:
        if (session.loginLevel != 2) {
            reply = tag + kBadSequence;
            return;
        }
        Poll(session, tag + " OK CHECK completed\r\n");
        return;
    case kIdle:
        if (session.loginLevel < 1) {
            reply = tag + kBadSequence;
            return;
        }
        StartIdle(session, reply);
        return;
    case kNamespace:
        if (session.loginLevel < 1) {
            reply = tag + kBadSequence;
            return;
        }
        reply = "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n" + tag + " OK NAMESPACE command completed\r\n";
        return;
    case kClose:
    case kExpunge:
        if (session.loginLevel != 2) {
            reply = tag + kBadSequence;
            return;
        }
        // The flag tells the two commands apart: EXPUNGE reports, while CLOSE leaves the mailbox
        // without reporting.
        RemoveDeleted(session, reply, command == kExpunge);
        return;
    default:
        return;
    }
}

// Checks a plain password for LOGIN and for the PLAIN and LOGIN mechanisms, and records the
// outcome for the login block. Callers ask IsLoginBlocked first, as it is not asked here.
bool CImapServer::CheckLogin(ImapSession& session, const std::string& user, const std::string& password) {
    std::string folder;
    if (!AuthenticateMailUser(user, password, folder)) {
        AddLoginFailure(session.connection, user);
        return false;
    }
    ClearLoginFailures(session.connection, user);
    session.userFolder = folder;
    session.user = user;
    // Callers get here only at level 0, so this makes it 1: logged in, no mailbox selected.
    session.loginLevel += 1;
    return true;
}

// Reads both arguments from the raw command text, starting at the parser's position. The reply
// begins with the tag, and each outcome appends its own ending.
void CImapServer::LoginUser(ImapParseContext& context, ImapSession& session) {
    std::string& reply = context.reply;
    reply = session.tag;
    if (session.loginLevel != 0) {
        reply += kBadSequence;
        return;
    }
    size_t at = context.position;
    std::string user, password;
    // The second call goes on where the first one stopped, through the shared at. If the user name
    // cannot be read, the password is not tried.
    const bool read = ReadLoginArgument(context.command, at, user) && ReadLoginArgument(context.command, at, password);
    // Both arguments must use up the whole command; text left over is refused like a wrong
    // password, without counting as a failed login.
    if (!read || at != context.command.size()) {
        reply += " NO wrong username/password\r\n";
        return;
    }
    // Asked before the password is checked, so a blocked attempt neither reaches the check nor
    // adds another failure.
    if (IsLoginBlocked(session.connection, user)) {
        reply += " NO too many failed logins; try again later\r\n";
        return;
    }
    reply += CheckLogin(session, user, password) ? " OK LOGIN completed\r\n" : " NO wrong username/password\r\n";
}

// Sends the first prompt and notes the mechanism; the client's next line then goes to
// FinishAuthentication. An unsupported mechanism returns before the state changes, so the session
// goes on taking commands.
void CImapServer::Authenticate(ImapParseContext& context, const std::string& mechanism) {
    ImapSession& session = *context.session;
    std::string& reply = context.reply;
    if (session.loginLevel != 0) {
        reply = session.tag + kBadSequence;
        return;
    }
    if (StrEqualsNoCase(mechanism, "CRAM-MD5")) {
        // CheckCramMd5 computes its digest over this same session.challenge, so it must not change
        // between the prompt and the answer.
        reply = "+ " + CScannEmail::EncodeBase64Text(session.challenge) + "\r\n";
        session.authMechanism = ImapSession::kCramMd5;
    } else if (StrEqualsNoCase(mechanism, "PLAIN")) {
        // An empty challenge: clients decode whatever follows "+ " as base64.
        reply = "+ \r\n";
        session.authMechanism = ImapSession::kPlain;
    } else if (StrEqualsNoCase(mechanism, "LOGIN")) {
        reply = "+ VXNlcm5hbWU6\r\n";
        session.authMechanism = ImapSession::kLogin;
    } else {
        reply = session.tag +
                " NO - authenticate failure: unsupported authentication mechanism, credentials rejected\r\n";
        return;
    }
    // For the LOGIN mechanism an empty pendingText means that the user name is still to come, so
    // nothing old may remain in it.
    session.pendingText.clear();
    session.state = ImapSession::kAuthenticate;
}

// Expects "user digest" and splits at the last blank, because a user name may contain blanks but
// the digest does not: "sales desk 1f2e" gives the user "sales desk". A block and a wrong digest
// both return false, so the client sees the same answer for either.
bool CImapServer::CheckCramMd5(ImapSession& session, const std::string& response) {
    const size_t blank = response.rfind(' ');
    if (blank == std::string::npos) return false;
    const std::string user = response.substr(0, blank);
    if (IsLoginBlocked(session.connection, user)) return false;
    // Passed as a function because the password is known only inside the lookup; it returns the
    // digest a client with that password would have sent.
    const auto expected = [&](const std::string& password) {
        char digest[40];
        HmacMd5(password.c_str(), session.challenge.c_str(), digest, sizeof digest);
        return std::string(digest);
    };
    std::string folder;
    // Any result other than kAccepted counts as a failed login.
    if (AuthenticateMailUserDigest(user, expected, response.substr(blank + 1), folder) != DigestLogin::kAccepted) {
        AddLoginFailure(session.connection, user);
        return false;
    }
    ClearLoginFailures(session.connection, user);
    session.userFolder = folder;
    session.user = user;
    session.loginLevel += 1;
    return true;
}

// Takes the client's answer to the prompt, checks it by the mechanism noted in Authenticate, and
// sends the tagged result. It sends directly instead of filling in a reply. The LOGIN mechanism
// passes through here twice, first with the user name and then with the password.
void CImapServer::FinishAuthentication(CConnection* connection, ImapSession& session, const std::string& line) {
    std::string result;
    // A single "*" is how an IMAP client gives up an authentication, so it is tested before base64
    // decoding.
    if (line == "*") {
        result = " BAD authentication cancelled\r\n";
    } else {
        std::string decoded = CScannEmail::DecodeBase64Text(line);
        switch (session.authMechanism) {
        case ImapSession::kPlain: {
            // The text is an authorization name, a user and a password separated by NUL
            // characters; the first part is ignored. For "\0box\0pw", first is 0 and second is 4,
            // so the user is the 3 characters from 1 and the password starts at 5.
            const size_t first = decoded.find('\0');
            const size_t second = first == std::string::npos ? first : decoded.find('\0', first + 1);
            if (second == std::string::npos) {
                result = " NO wrong username/password\r\n";
                break;
            }
            const std::string user = decoded.substr(first + 1, second - first - 1);
            std::string password = decoded.substr(second + 1);
            // Anything after a further NUL is cut off.
            password = password.substr(0, password.find('\0'));
            if (IsLoginBlocked(connection, user))
                result = " NO too many failed logins; try again later\r\n";
            else
                result = CheckLogin(session, user, password) ? " OK PLAIN authentication successful\r\n"
                                                             : " NO wrong username/password\r\n";
            break;
        }
        case ImapSession::kCramMd5:
            decoded = decoded.substr(0, decoded.find('\0'));
            result = CheckCramMd5(session, decoded) ? " OK CRAM-MD5 authentication successful\r\n"
                                                    : " NO authentication failed\r\n";
            break;
        default:
            if (session.pendingText.empty()) {
                // An empty user name is stored as a single NUL. Otherwise pendingText would stay
                // empty and the next line would be taken for the user name again.
                session.pendingText = decoded.empty() ? std::string(1, '\0') : decoded;
                Send(connection, session, "+ UGFzc3dvcmQ6\r\n");
                // Returns with the state still kAuthenticate and the tag kept, as both are needed
                // for the password line.
                return;
            } else {
                const std::string user = session.pendingText;
                // Cleared as soon as it is copied, so that the name does not carry over into
                // another attempt.
                session.pendingText.clear();
                if (IsLoginBlocked(connection, user))
                    result = " NO too many failed logins; try again later\r\n";
                else
                    result = CheckLogin(session, user, decoded) ? " OK LOGIN authentication successful\r\n"
                                                                : " NO wrong username/password\r\n";
            }
        }
    }
    session.pendingText.clear();
    // Only the authentication state is left here; if the session has moved to another state, that
    // one stands.
    if (session.state == ImapSession::kAuthenticate) session.state = ImapSession::kCommands;
    Send(connection, session, session.tag + result);
    // Cleared last, since the answer above is built from it.
    session.tag.clear();
}

// Used by NOOP and CHECK. The completion line already contains the tag, and the run receives it to
// finish with.
void CImapServer::Poll(ImapSession& session, std::string completion) {
    session.run = std::make_unique<ImapPollRun>(session.mailboxPath, std::move(completion),
                                                SliceMessages(MailIndexSync::kSliceItems));
    session.state = ImapSession::kRunning;
}

// Starts IDLE on the selected mailbox, or on the INBOX when there is none. The first refresh is
// made at once and not as a run, so a mailbox that cannot be read is answered with NO before the
// client starts waiting.
void CImapServer::StartIdle(ImapSession& session, std::string& reply) {
    if (session.mailboxPath.empty()) {
        const auto inbox = MailboxFolder(session, "INBOX");
        if (inbox) session.mailboxPath = *inbox;
    }
    // The true keeps \Recent in the rows, so idling does not take it from a later SELECT.
    const auto snapshot = session.mailboxPath.empty() ? nullptr : RefreshMailbox(session.mailboxPath, true);
    if (!snapshot) {
        reply = session.tag + " NO error in starting idle\r\n";
        return;
    }
    // Outside a selected mailbox IDLE watches the INBOX from now on; inside
    // one, changes the session has not yet seen are reported by the first poll.
    if (session.loginLevel != 2) session.messages.Share(snapshot);
    reply = "+ idling\r\n";
    // From here on the timer sets the pace: it is started with kIdlePollSeconds as the interval
    // between looks at the mailbox.
    session.state = ImapSession::kIdle;
    session.idleTimer.Start(kIdlePollSeconds);
}
