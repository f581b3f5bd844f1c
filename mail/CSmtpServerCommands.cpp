// The SMTP verbs: the verb table, the envelope commands and the relay rules.
#include "mail/CSmtpServer.h"

#include "foundation/CConfig.h"
#include "foundation/MailUserEntry.h"
#include "foundation/SslBinding.h"
#include "foundation/StringHelpers.h"
#include "server/CConnection.h"
#include "server/OwnNetworks.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Links SmtpVerbTable to the switch in ProcessSmtpCommand. A new verb needs a number here, a table
// entry before the closing one and a case; without the case it is answered with 500.
enum Verb {
    kUnknown = 0, kHelo, kEhlo, kMail, kRcpt, kData, kRset, kSend, kSoml, kSaml, kVrfy, kExpn, kHelp, kNoop, kTurn,
    kQuit, kAuth, kStartTls,
};

struct SmtpVerb {
    const char* text;
    int number;
};

// In the order of their numbers, ended by an entry without a text.
const SmtpVerb SmtpVerbTable[] = {
    {"HELO", kHelo}, {"EHLO", kEhlo}, {"MAIL", kMail}, {"RCPT", kRcpt}, {"DATA", kData}, {"RSET", kRset},
    {"SEND", kSend}, {"SOML", kSoml}, {"SAML", kSaml}, {"VRFY", kVrfy}, {"EXPN", kExpn}, {"HELP", kHelp},
    {"NOOP", kNoop}, {"TURN", kTurn}, {"QUIT", kQuit}, {"AUTH", kAuth}, {"STARTTLS", kStartTls}, {nullptr, kUnknown},
};

const char* const kClosingLine = "221 Ixta-Server Service closing transmission channel\r\n";
const char* const kSyntax = "501 Syntax error in parameter or arguments\r\n";
const char* const kBadSequence = "503 Bad sequence of commands\r\n";
// Also the answer in RelayRefusal when the sender, not the recipient, fails IsMailUserAddress.
const char* const kMailboxNotFound = "550 mailbox not found\r\n";
const char* const kRelayingDenied = "550 relaying denied\r\n";

// Recipients one message may have; more would let a client grow the
// session without bound.
constexpr size_t kMaxRecipients = 1000;

// Compares the whole verb, so "MAILX" does not match MAIL. The loop relies on the closing entry's
// null text to stop.
int LookUp(const std::string& verb) {
    for (const SmtpVerb* entry = SmtpVerbTable; entry->text; ++entry)
        if (StrEqualsNoCase(entry->text, verb)) return entry->number;
    return kUnknown;
}

// Where the "SIZE=" parameter of a MAIL argument begins, in any letter case,
// after a blank or the address's closing bracket; npos when there is none.
size_t FindSizeParameter(const std::string& argument) {
    for (size_t at = 1; at + 5 <= argument.size(); ++at)
        if ((argument[at - 1] == ' ' || argument[at - 1] == '>') &&
            StrStartsWithNoCase(std::string_view(argument).substr(at), "SIZE="))
            return at;
    return std::string::npos;
}

} // namespace

// Commands that need more input, such as AUTH, DATA and STARTTLS, set session.state themselves;
// the result only says whether the session goes on. False comes from QUIT and from DataCommand
// when the queue file cannot be started.
bool CSmtpServer::ProcessSmtpCommand(CConnection* connection, SmtpSession& session, std::string& reply) {
    switch (LookUp(session.verb)) {
    case kHelo:
        NoteHelo(session, false);
        reply = "250 Ixta-Server\r\n";
        return true;
    case kEhlo:
        NoteHelo(session, true);
        reply = EhloReply(connection);
        return true;
    case kMail:
        reply = MailCommand(session);
        return true;
    case kRcpt:
        return RecipientCommand(connection, session, reply);
    case kData:
        return DataCommand(connection, session, reply);
    case kRset:
        // Drops the envelope only; the login and the HELO name stay valid for the next message.
        session.sender.clear();
        session.recipients.clear();
        reply = "250 OK\r\n";
        return true;
    case kSend:
    case kSoml:
    case kSaml:
    case kVrfy:
    case kExpn:
    case kTurn:
        // These verbs are in the table so that they get 502, known but not offered, instead of the
        // 500 for an unknown word.
        reply = "502 Command not implemented\r\n";
        return true;
    case kHelp:
        reply = "214- Ixta Server 2.x\r\n214- Report bugs to\r\n214 postmaster@localhost\r\n";
        return true;
    case kNoop:
        reply = "250 Ok\r\n";
        return true;
    case kQuit:
        reply = kClosingLine;
        return false;
    case kAuth:
        reply = AuthCommand(connection, session);
        return true;
    case kStartTls:
        reply = StartTlsCommand(connection, session);
        return true;
    default:
        reply = "500 Syntax error, command unrecognized\r\n";
        return true;
    }
}

void CSmtpServer::NoteHelo(SmtpSession& session, bool extended) {
    // The name lands in a header line: it is kept to one printable word.
    std::string name = session.argument.substr(0, session.argument.find_first_of(" \t"));
    // The cast keeps bytes from 0x80 up: as a signed char they would be negative, count as below
    // the blank and be removed.
    name.erase(std::remove_if(name.begin(), name.end(),
                              [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; }),
               name.end());
    if (name.size() > kMaxHeloName) name.resize(kMaxHeloName);
    // May be empty; ReceivedLine then writes "unknown". The extended flag decides there between
    // SMTP and ESMTP.
    session.heloName = name;
    session.extended = extended;
}

// "250-" announces a further line and "250 " ends the reply, so optional lines must be added
// before the HELP line.
std::string CSmtpServer::EhloReply(CConnection* connection) const {
    std::string reply = "250-Ixta-Server\r\n";
    if (SizeLimit() > 0) reply += "250-SIZE " + std::to_string(SizeLimit()) + "\r\n";
    if (CurrentSettings()->authRequired) reply += "250-AUTH LOGIN CRAM-MD5 PLAIN\r\n250-AUTH=LOGIN CRAM-MD5 PLAIN\r\n";
    reply += "250-PIPELINING\r\n";
    // The same condition as in StartTlsCommand, so the offer disappears once TLS is on.
    if (IsSslReady() && !connection->clientSocket.sslOn) reply += "250-STARTTLS\r\n";
    return reply + "250 HELP\r\n";
}

std::string CSmtpServer::MailCommand(SmtpSession& session) {
    // The old envelope goes before anything is checked, so a refused MAIL leaves neither the
    // previous sender nor its recipients behind.
    session.sender.clear();
    session.recipients.clear();
    std::string argument = session.argument;
    int64_t declared = 0;
    // ESMTP keywords are case-blind; the keyword stands after the address.
    if (const size_t size = FindSizeParameter(argument); size != std::string::npos) {
        // Text without digits yields 0, which counts as no size declared.
        declared = std::strtoll(argument.c_str() + size + 5, nullptr, 10);
        // Cuts from the keyword to the end, so that "FROM:<> SIZE=900" becomes "FROM:<>" and the
        // null sender test on the last two characters works.
        argument.erase(size);
        StrTrim(argument);
    }
    std::string address = argument;
    // "FROM:<>" and "FROM: <>" both name the null sender of bounces.
    if (address.size() >= 2 && address.compare(address.size() - 2, 2, "<>") == 0)
        address = "<>";
    else if (!ExtractAddress(address, nullptr, false))
        return kSyntax;
    // The limit itself is already too much: with 1000, a declared 999 passes and 1000 is refused,
    // as in DataCommand. A negative size turns into a huge unsigned value and is refused too.
    // Recipients are not known yet, so local mail is checked as well.
    if (SizeLimit() > 0 && declared != 0 &&
        static_cast<uint64_t>(declared) >= static_cast<uint64_t>(SizeLimit()))
        return "552 Channel size limit exceeded\r\n";
    session.sender = address;
    // These copies stand in the list before the first RCPT and count towards kMaxRecipients.
    if (IsMailUserAddress(session.sender)) AddBccSendRecipients(session.sender, session.recipients);
    return "250 user accepted\r\n";
}

bool CSmtpServer::RecipientCommand(CConnection* connection, SmtpSession& session, std::string& reply) {
    // Where login is required, a logged-in client with a missing or foreign sender gets its own
    // address as sender. This must precede the empty-sender test, and it lets RelayRefusal's
    // sender checks pass.
    if (CurrentSettings()->authRequired && session.authenticated && (session.sender.empty() || !IsMailUserAddress(session.sender)))
        session.sender = session.authenticatedAddress;
    if (session.sender.empty()) {
        reply = kBadSequence;
        return true;
    }
    std::string address = session.argument;
    if (!ExtractAddress(address, nullptr, false)) {
        reply = kSyntax;
        return true;
    }
    if (session.recipients.size() >= kMaxRecipients) {
        reply = "452 Too many recipients\r\n";
        return true;
    }
    std::vector<std::string> expanded;
    ExpandRecipient(address, expanded);
    if (expanded.empty()) {
        reply = kMailboxNotFound;
        return true;
    }
    // A group is taken whole or not at all, so a refusal never leaves some
    // of its members behind.
    std::vector<SmtpRecipient> accepted;
    for (std::string& member : expanded) {
        std::string alias;
        // The alias is applied after expansion and once per member; its value is not expanded
        // again.
        if (CConfig().GetValue("MAILALIAS", member.c_str(), alias)) member = alias;
        // The test works on a copy, so the member is stored unchanged whatever happens to its
        // argument.
        std::string probe = member;
        if (IsLocalRecipient(probe)) {
            accepted.push_back({member, true});
            reply = "250 user found\r\n";
            continue;
        }
        const std::string refusal = RelayRefusal(connection, session, member);
        if (!refusal.empty()) {
            reply = refusal;
            return true;
        }
        accepted.push_back({member, false});
        // Each member overwrites the reply, so a group gets one answer, that of its last member: a
        // local one followed by a remote one reports forwarding.
        reply = "250 user not local, will forward\r\n";
    }
    // Reached only if no member was refused; until here session.recipients is unchanged.
    session.recipients.insert(session.recipients.end(), accepted.begin(), accepted.end());
    return true;
}

// Asked only for members that are not local. Without a login the client must be on an own network
// and, where login is required, also have an exempt address or recipient domain. The sender checks
// then apply to everyone, logged in or not.
std::string CSmtpServer::RelayRefusal(CConnection* connection, const SmtpSession& session,
                                      const std::string& address) const {
    const bool ownNetwork = IsOnOwnNetworks(connection->peerAddress);
    if (!session.authenticated) {
        if (!ownNetwork) return kRelayingDenied;
        if (CurrentSettings()->authRequired && !IsNoAuthIp(connection->peerAddress) && !IsNoAuthDomain(address))
            return "550 need to authenticate first\r\n";
    }
    if (!IsMailUserAddress(session.sender)) return kMailboxNotFound;
    // A logged-in client sends only as itself, never through another
    // user's upstream account.
    if (session.authenticated && !StrEqualsNoCase(session.sender, session.authenticatedAddress)) return kRelayingDenied;
    if (HasNoSmtpServer(session.sender)) return kRelayingDenied;
    return {};
}

bool CSmtpServer::IsNoAuthDomain(const std::string& address) const {
    // The last '@' counts, since a quoted local part may contain one itself.
    const size_t at = address.rfind('@');
    if (at == std::string::npos) return false;
    const std::string domain = StrToUpper(address.substr(at + 1));
    // Held in a variable so that the list lives through the loop even if the settings are replaced
    // meanwhile.
    const auto settings = CurrentSettings();
    // Each item is copied because leading '@' and '.' are stripped from it. The comparison is
    // exact against an upper-case domain, so only upper-case items can match.
    for (std::string item : settings->noAuthDomains) {
        while (!item.empty() && (item[0] == '@' || item[0] == '.')) item.erase(0, 1);
        // An empty item would otherwise equal an empty domain and match one ending in a dot.
        if (item.empty()) continue;
        if (domain == item) return true;
        // For item "EXAMPLE.COM", "MAIL.EXAMPLE.COM" matches because a dot stands at index 4, just
        // before the tail; "BADEXAMPLE.COM" has a 'D' there and fails. The size test keeps that
        // index from wrapping.
        if (domain.size() > item.size() && domain.compare(domain.size() - item.size(), item.size(), item) == 0 &&
            domain[domain.size() - item.size() - 1] == '.')
            return true;
    }
    return false;
}

// Compares whole address texts; ranges or other spellings of the same address do not match.
bool CSmtpServer::IsNoAuthIp(const std::string& peerAddress) const {
    const auto settings = CurrentSettings();
    for (const std::string& item : settings->noAuthIps)
        if (item == peerAddress) return true;
    return false;
}

std::string CSmtpServer::StartTlsCommand(CConnection* connection, SmtpSession& session) {
    if (!IsSslReady() || connection->clientSocket.sslOn) return "454 TLS not available\r\n";
    // Nothing the client said in the clear carries over into the TLS session.
    session.sender.clear();
    session.recipients.clear();
    session.authenticated = false;
    session.authenticatedAddress.clear();
    session.userName.clear();
    // Only the state changes here, because the 220 reply must still go out in the clear before the
    // handshake.
    session.state = SmtpSession::kSwitchTls;
    return "220 Ready to start TLS.\r\n";
}

void CSmtpServer::AddBccSendRecipients(const std::string& sender, std::vector<SmtpRecipient>& recipients) {
    std::string value;
    if (!CConfig().GetValue("BCCSEND", sender.c_str(), value)) return;
    std::vector<std::string> work;
    CConfig::SplitConfigList(value, work);
    std::vector<std::string> groupsSeen;
    // Works by index and copies the entry, because splitting a group writes to `work` during the
    // loop. A name may be a user key, which becomes that user's address, a group, or else an
    // address taken as it stands.
    for (size_t i = 0; i < work.size(); ++i) {
        std::string member = work[i];
        std::string found;
        if (CConfig().GetValue("MAILUSER", member.c_str(), found)) {
            if (const MailUserEntry user = MailUserEntry::Parse(found); user.Has(1)) member = user.address;
        } else if (CConfig().GetValue("MAILUSERGROUP", member.c_str(), found)) {
            bool seen = false;
            // Without this check two groups naming each other would be expanded for ever.
            for (const std::string& group : groupsSeen) seen = seen || StrEqualsNoCase(group, member);
            if (!seen) {
                groupsSeen.push_back(member);
                CConfig::SplitConfigList(found, work);
            }
            continue;
        }
        // Beyond the limit copies are left out silently; the sender's MAIL command still succeeds.
        if (member.empty() || recipients.size() >= kMaxRecipients) continue;
        std::string probe = member;
        recipients.push_back({member, IsLocalRecipient(probe)});
    }
}

// DataCommand calls this before it writes the envelope, so a relayed address is listed once.
// Addresses a, b, a become b, a, and the last entry's local flag counts. The comparison is exact:
// spellings that differ in letter case both stay.
void CSmtpServer::RemoveDuplicateRecipients(std::vector<SmtpRecipient>& recipients) {
    std::vector<SmtpRecipient> kept;
    for (size_t i = 0; i < recipients.size(); ++i) {
        bool later = false;
        for (size_t j = i + 1; j < recipients.size() && !later; ++j)
            later = recipients[j].address == recipients[i].address;
        if (!later) kept.push_back(recipients[i]);
    }
    recipients.swap(kept);
}
