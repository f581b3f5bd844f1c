// Look-ups of mail users, aliases, catch-alls and upstream accounts in the
// configuration, and the address helpers. Each call reads the configuration
// afresh, so a change counts from the next call on.
#include "mail/CEmailBaseFunktion.h"

#include "foundation/CConfig.h"
#include "foundation/StringHelpers.h"
#include "mail/MailConfigEntries.h"

#include <cstdlib>
#include <utility>
#include <vector>

namespace {

// "host:port" becomes "host" and the port; without ":" the port stays.
void SplitHostPort(std::string& host, uint16_t& port) {
    // "mx1:2525" leaves the host "mx1" and the port 2525. The port is read before the cut, which
    // removes its digits.
    const size_t colon = host.find(':');
    if (colon == std::string::npos) return;
    port = static_cast<uint16_t>(std::atoi(host.c_str() + colon + 1));
    host.erase(colon);
}

} // namespace

// An empty address is refused up front, as it would otherwise match a user entry whose address is
// empty too.
bool CEmailBaseFunktion::IsMailUserAddress(const std::string& address) {
    if (address.empty()) return false;
    for (const auto& [key, user] : MailUsers())
        if (user.Has(1) && StrEqualsNoCase(user.address, address)) return true;
    return false;
}

// The login must match exactly, case included, unlike the addresses in the other look-ups. A wrong
// password moves on to the next entry, so users who share a login are told apart by their
// passwords and the first fit wins. `folder` is written on success alone: the key "7" gives "\7".
bool CEmailBaseFunktion::AuthenticateMailUser(const std::string& login, const std::string& password,
                                              std::string& folder) {
    for (const auto& [key, user] : MailUsers()) {
        if (!user.Has(3) || user.login != login) continue;
        if (!StrSecretEquals(user.password, password)) continue;
        folder = "\\" + key;
        return true;
    }
    return false;
}

// `expected` turns a stored password into the digest it should have produced, so the password
// itself is never compared with what the client sent. Entries sharing the login are tried in turn:
// a mismatch merely changes the result from unknown user to wrong digest, and a later entry can
// still be accepted.
CEmailBaseFunktion::DigestLogin CEmailBaseFunktion::AuthenticateMailUserDigest(
    const std::string& login, const std::function<std::string(const std::string&)>& expected,
    const std::string& digest, std::string& folder) {
    DigestLogin result = DigestLogin::kUnknownUser;
    for (const auto& [key, user] : MailUsers()) {
        if (!user.Has(3) || user.login != login) continue;
        if (StrSecretEquals(expected(user.password), digest)) {
            folder = "\\" + key;
            return DigestLogin::kAccepted;
        }
        result = DigestLogin::kWrongDigest;
    }
    return result;
}

// `address` is input and output: an alias is replaced by its target even when the result is false,
// and both checks below work on the target.
bool CEmailBaseFunktion::IsLocalRecipient(std::string& address) {
    std::string alias;
    for (const MailConfigEntry& entry : MailConfigEntries("MAILALIAS")) {
        if (!StrEqualsNoCase(entry.key, address)) continue;
        CConfig().GetValue("MAILALIAS", entry.key.c_str(), alias);
        address = alias;
        // One replacement and no more: with the aliases a to b and b to c, a ends as b, so aliases
        // pointing at each other can't loop.
        break;
    }
    const auto users = MailUsers();
    for (const auto& [key, user] : users) {
        if (!user.Has(5) || !StrEqualsNoCase(user.address, address)) continue;
        if (user.sendLocal == "1") return true;
        // The first entry with this address settles the user check but not the result: without
        // sendLocal the domain's catch-all below can still make the address local.
        break;
    }
    const size_t at = address.find('@');
    if (at == std::string::npos) return false;
    const std::string domain = address.substr(at + 1);
    for (const auto& [key, user] : users) {
        const std::string& item = user.address;
        // The entry "*@dom" takes in x@dom. substr(2) runs only behind a matching prefix, so a
        // shorter item can't make it throw.
        if (item.compare(0, 2, "*@") == 0 && StrEqualsNoCase(item.substr(2), domain)) return true;
    }
    return false;
}

// Also true for an address that belongs to no user; one matching entry that names a server is
// enough for false.
bool CEmailBaseFunktion::HasNoSmtpServer(const std::string& address) {
    for (const auto& [key, user] : MailUsers())
        if (user.Has(4) && StrEqualsNoCase(user.address, address) && !user.smtpServer.empty()) return false;
    return true;
}

bool CEmailBaseFunktion::GetSenderSmtpServer(const std::string& sender, std::string& host, std::string& serverKey,
                                             uint16_t& port, int32_t& mode, int32_t& tlsMode, uint8_t& noCramMd5) {
    for (const auto& [key, user] : MailUsers()) {
        if (!user.Has(4) || !StrEqualsNoCase(user.address, sender)) continue;
        serverKey = user.smtpServer;
        const SmtpServerEntry server = SmtpServer(serverKey);
        // The first user entry with the sender's address decides: no further entry is tried, and
        // `serverKey` is already set when this fails.
        if (!server.Has(2)) return false;
        host = server.host;
        mode = server.ModeNumber();
        tlsMode = MailConfigNumber(server.smtpSsl);
        noCramMd5 = MailConfigNumber(server.noCramMd5) == 1;
        // The caller's port stands as the default unless the configured host names one.
        SplitHostPort(host, port);
        return true;
    }
    return false;
}

bool CEmailBaseFunktion::GetPopBeforeSmtpAccount(const std::string& serverKey, std::string& host, uint16_t& port,
                                                 std::string& user, std::string& password, int32_t& pause,
                                                 uint8_t& tls, int32_t& loginMethod) {
    // The way leads from the SMTP server's entry to the POP3 account it names. Nothing is written
    // to the outputs until both entries have been found.
    const SmtpServerEntry server = SmtpServer(serverKey);
    if (!server.Has(3)) return false;
    const Pop3AccountEntry account = Pop3Account(server.pop3Account);
    if (!account.Has(3)) return false;
    host = account.host;
    user = account.user;
    password = account.password;
    const bool tlsItem = MailConfigNumber(account.popSsl) == 1;
    // A port in the host item wins over the defaults, which are 995 for POP3 over TLS and 110
    // without it.
    if (host.find(':') != std::string::npos)
        SplitHostPort(host, port);
    else
        port = tlsItem ? 995 : 110;
    // Items the entries don't have leave the caller's values for pause, TLS and login method as
    // they were.
    if (server.Has(4)) pause = MailConfigNumber(server.pause);
    if (account.Has(8)) tls = tlsItem;
    if (account.Has(9)) loginMethod = MailConfigNumber(account.popAuth);
    return true;
}

// `text` is replaced only on success. The last "<" counts: "FROM:<a@b> SIZE=1000" gives "a@b" and
// the size 1000. The size is read before the address is checked, so "<> SIZE=5" sets it and still
// returns false.
bool CEmailBaseFunktion::ExtractAddress(std::string& text, int32_t* size, bool loose) {
    std::string work = text;
    if (const size_t open = work.rfind('<'); open != std::string::npos) {
        work.erase(0, open + 1);
        const size_t close = work.find('>');
        if (close == std::string::npos) return false;
        const std::string parameters = work.substr(close);
        work.erase(close);
        StrTrim(work);
        if (size) {
            if (const size_t at = parameters.find("SIZE="); at != std::string::npos)
                *size = static_cast<int32_t>(std::strtol(parameters.c_str() + at + 5, nullptr, 10));
        }
        if (work.empty()) return false;
        text = std::move(work);
        return true;
    }
    if (!loose) return false;
    // Quoted names and bracketed comments go first, since an "@" inside them would be taken for
    // the address's own.
    StrRemoveEnclosed(work, '"', '"');
    StrRemoveEnclosed(work, '(', ')');
    const size_t at = work.find('@');
    if (at == std::string::npos) return false;
    // In "From: a@b" the separator before the address is at 5 and the end of the text at 9, which
    // gives the three characters from 6 on.
    const size_t before = work.find_last_of(" \t,<", at);
    if (before == std::string::npos) return false;
    size_t after = work.find_first_of("> ,\r\n\t", at);
    if (after == std::string::npos) after = work.size();
    text = work.substr(before + 1, after - before - 1);
    return true;
}

namespace {

// Reads a header's lines one at a time, up to its empty line.
class HeaderLines {
public:
    explicit HeaderLines(CStdFile& file) : file_(file) {}
    // False at the empty line or the end of the file.
    bool Next(std::string& line) {
        if (file_.IsEof()) return false;
        file_.ReadLine(line, 511);
        return !line.empty();
    }

private:
    // Not owned: the file must outlive this reader.
    CStdFile& file_;
};

bool IsContinuation(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

} // namespace

// A usable Reply-To wins wherever it comes in the header. A From address is kept meanwhile, and
// serves when the header ends or an unusable Reply-To follows it.
bool CEmailBaseFunktion::GetReplyAddress(const std::string& path, std::string& address) {
    CStdFile file(path, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    if (!file.IsOpen()) return false;
    HeaderLines lines(file);
    bool fromFound = false;
    std::string fromAddress, line;
    bool more = lines.Next(line);
    while (more) {
        const bool isFrom = StrCompareNoCase(line, "FROM:") == 0;
        const bool isReplyTo = StrCompareNoCase(line, "REPLY-TO:") == 0;
        if (!isFrom && !isReplyTo) {
            more = lines.Next(line);
            continue;
        }
        // Folded lines are joined before the address is looked for. The loop below ends with
        // `line` holding the first line behind this field, so the outer loop must look at it
        // without reading on.
        std::string header = line;
        while ((more = lines.Next(line)) && IsContinuation(line)) header += line;
        if (isFrom) {
            fromFound = ExtractAddress(header, nullptr, true);
            fromAddress = header;
        } else if (ExtractAddress(header, nullptr, true)) {
            address = header;
            return true;
        } else if (fromFound) {
            address = fromAddress;
            return true;
        }
    }
    if (fromFound) address = fromAddress;
    return fromFound;
}
