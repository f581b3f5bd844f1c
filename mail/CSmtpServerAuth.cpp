// AUTH LOGIN, PLAIN and CRAM-MD5 against [MAILUSER]. Every attempt goes
// through the login guard of the client's address and the user name, and
// passwords and digests are compared in constant time.
#include "mail/CSmtpServer.h"

#include "foundation/CConfig.h"
#include "foundation/CMd5.h"
#include "foundation/StringHelpers.h"
#include "mail/CScannEmail.h"
#include "mail/MailConfigEntries.h"
#include "server/CConnection.h"

#include <utility>
#include <vector>

namespace {

const char* const kSuccess = "235 Authentication successful.\r\n";
const char* const kFailed = "535 Authentication failed.\r\n";
// Follows kFailed when the answer to a prompt fails, because that ends the session; a failure
// within the AUTH command itself sends kFailed alone and the session goes on.
const char* const kClosingLine = "221 Ixta-Server Service closing transmission channel\r\n";
// How much of an initial response or an answer is decoded.
constexpr size_t kMaxEncoded = 255;

// Every [MAILUSER] entry with a login and a password, in the order of the
// section's keys.
std::vector<MailUserEntry> LoginEntries() {
    std::vector<MailUserEntry> entries;
    for (auto& [key, user] : MailUsers())
        if (user.Has(3)) entries.push_back(std::move(user));
    return entries;
}

// Skips blanks only, not tabs. With nothing behind the mechanism name the result is empty: "LOGIN"
// from 5 gives "", "LOGIN dXNlcg==" from 5 gives "dXNlcg==".
std::string SkipBlanks(const std::string& text, size_t from) {
    const size_t start = text.find_first_not_of(' ', from);
    return start == std::string::npos ? std::string() : text.substr(start);
}

} // namespace

std::string CSmtpServer::DecodeBase64(const std::string& text) {
    // The cut comes before decoding, so at most 191 bytes result; for PLAIN the identity, user
    // name, password and both NULs share that room.
    return CScannEmail::DecodeBase64Text(text.substr(0, kMaxEncoded));
}

std::string CSmtpServer::EncodeBase64(const std::string& text) { return CScannEmail::EncodeBase64Text(text); }

// Tries entries until login and password both match, so several may share a login. On failure
// `address` stays untouched. The login guard is left to the callers, which ask IsLoginBlocked
// first and then call LoggedIn or AddLoginFailure.
bool CSmtpServer::CheckSmtpLogin(const std::string& user, const std::string& password, std::string& address) {
    for (const MailUserEntry& entry : LoginEntries()) {
        if (entry.login != user || !StrSecretEquals(entry.password, password)) continue;
        address = entry.address;
        return true;
    }
    return false;
}

// All three mechanisms end here. session.userName must already be set, since it selects the
// failures to clear; RelayRefusal later holds the sender to the address stored here.
void CSmtpServer::LoggedIn(CConnection* connection, SmtpSession& session, const std::string& address) {
    session.authenticated = true;
    session.authenticatedAddress = address;
    ClearLoginFailures(connection, session.userName);
}

std::string CSmtpServer::AuthCommand(CConnection* connection, SmtpSession& session) {
    const std::string& argument = session.argument;
    session.userName.clear();
    session.cramMd5 = false;
    // The test behind the name keeps a longer word such as "LOGINX" from passing as LOGIN.
    if (StrCompareNoCase(argument, "LOGIN", 5) == 0 && (argument.size() == 5 || argument[5] == ' ')) {
        const std::string initial = SkipBlanks(argument, 5);
        if (initial.empty()) {
            session.state = SmtpSession::kAuthUser;
            return "334 " + EncodeBase64("Username:") + "\r\n";
        }
        session.userName = DecodeBase64(initial);
        // The command line already carried the user name, so its prompt is skipped and the next
        // line is read as the password.
        session.state = SmtpSession::kAuthSecret;
        return "334 " + EncodeBase64("Password:") + "\r\n";
    }
    if (StrCompareNoCase(argument, "PLAIN", 5) == 0 && (argument.size() == 5 || argument[5] == ' ')) {
        const std::string initial = SkipBlanks(argument, 5);
        if (initial.empty()) return kFailed;
        return PlainLogin(connection, session, initial);
    }
    if (StrCompareNoCase(argument, "CRAM-MD5", 8) == 0 && (argument.size() == 8 || argument[8] == ' ')) {
        // The LOGIN password and the CRAM-MD5 answer both arrive in state kAuthSecret;
        // AuthResponse tells them apart by this flag.
        session.cramMd5 = true;
        session.state = SmtpSession::kAuthSecret;
        return "334 " + EncodeBase64(session.challenge) + "\r\n";
    }
    return "504 Unrecognized authentication type.\r\n";
}

std::string CSmtpServer::PlainLogin(CConnection* connection, SmtpSession& session, std::string response) {
    // Authorisation identity, NUL, user name, NUL, password.
    const std::string decoded = DecodeBase64(response);
    const size_t first = decoded.find('\0');
    // Without a first NUL, npos is passed on, because npos + 1 would wrap to 0. For NUL "anna" NUL
    // "pw", first is 0 and second is 5; text before the first NUL is not used.
    const size_t second = first == std::string::npos ? first : decoded.find('\0', first + 1);
    if (second == std::string::npos) return kFailed;
    session.userName = decoded.substr(first + 1, second - first - 1);
    const std::string password = decoded.substr(second + 1);
    std::string address;
    // A blocked login gets the same reply as a wrong password, and no further failure is counted.
    if (IsLoginBlocked(connection, session.userName)) return kFailed;
    if (!CheckSmtpLogin(session.userName, password, address)) {
        AddLoginFailure(connection, session.userName);
        return kFailed;
    }
    LoggedIn(connection, session, address);
    return kSuccess;
}

bool CSmtpServer::AuthResponse(CConnection* connection, SmtpSession& session, const std::string& line,
                               std::string& reply) {
    // '*' is not a Base64 character, so it cannot begin an encoded answer. Cancelling counts as no
    // failure.
    if (!line.empty() && line[0] == '*') {
        reply = "501 Authentication canceld.\r\n";
        session.state = SmtpSession::kCommand;
        return true;
    }
    const std::string decoded = DecodeBase64(line);
    if (session.state == SmtpSession::kAuthUser) {
        session.userName = decoded;
        session.state = SmtpSession::kAuthSecret;
        // The name is not looked up yet: an unknown user gets the same prompt as a known one.
        reply = "334 " + EncodeBase64("Password:") + "\r\n";
        return true;
    }
    bool success = false;
    if (session.cramMd5) {
        // CramMd5Login asks the guard and counts failures itself, so only the LOGIN branch does so
        // here.
        success = CramMd5Login(connection, session, decoded);
    } else if (!IsLoginBlocked(connection, session.userName)) {
        std::string address;
        success = CheckSmtpLogin(session.userName, decoded, address);
        if (success)
            LoggedIn(connection, session, address);
        else
            AddLoginFailure(connection, session.userName);
    }
    session.state = SmtpSession::kCommand;
    if (success) {
        reply = kSuccess;
        return true;
    }
    reply = std::string(kFailed) + kClosingLine;
    return false;
}

bool CSmtpServer::CramMd5Login(CConnection* connection, SmtpSession& session, const std::string& decoded) {
    const size_t blank = decoded.find(' ');
    if (blank == std::string::npos) return false;
    session.userName = decoded.substr(0, blank);
    const std::string digest = decoded.substr(blank + 1);
    if (IsLoginBlocked(connection, session.userName)) return false;
    for (const MailUserEntry& entry : LoginEntries()) {
        if (entry.login != session.userName) continue;
        // 32 hex digits and the closing NUL.
        char expected[33];
        HmacMd5(entry.password.c_str(), session.challenge.c_str(), expected, sizeof expected);
        if (!StrSecretEquals(expected, digest)) continue;
        LoggedIn(connection, session, entry.address);
        return true;
    }
    // Reached once after all entries with this login have been tried, so one wrong digest counts
    // as one failure.
    AddLoginFailure(connection, session.userName);
    return false;
}
