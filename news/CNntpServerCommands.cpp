/*
 * Answers one NNTP command line at a time: DispatchCommand turns the command word into a number,
 * gives fixed answers first and hands the others to a handler that fills the reply or starts a
 * run. The session carries what later commands depend on: the selected group, the current article,
 * the user name and whether the login succeeded. Access is decided from text lists that are read
 * again for each question, in Groups.adb, Import.adb, Users.adb and an auth.adb in the group's
 * folder. GROUP goes through MaySelect before it changes the session, so a refused group leaves
 * the old selection standing.
 */
#include "news/CNntpServer.h"

#include "foundation/CMd5.h"
#include "foundation/StringHelpers.h"
#include "mail/DotFrameWriter.h"
#include "news/NewsFields.h"
#include "news/NewsLineReader.h"
#include "news/NntpCommandTable.h"
#include "server/CConnection.h"
#include "server/ServerClock.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>

namespace {

const char* const kAuthRequired = "480 Authentication required\r\n";
const char* const kAuthRejected = "482 Authentication rejected\r\n";
const char* const kNoSuchGroup = "411 no such news group\r\n";
const char* const kNotUnderstood = "500 Command not understood\r\n";
const char* const kNotPerformed = "503 program error, function not performed\r\n";
const char* const kNotWanted = "435 article not wanted - do not send it\r\n";

// The first entry of a group list whose name equals `group` ignoring case and
// that has at least `minimum` fields; empty when there is none.
std::vector<std::string> FindListEntry(const std::string& file, const std::string& group, size_t minimum) {
    // The name is taken from the third field, so `minimum` must be at least 3; the callers here
    // pass 4 or 5. A line with the right name but too few fields is passed over and the search
    // goes on.
    NewsLineReader reader(CNewsBaseFunktion::GetNewsBaseDir() + file);
    std::string line;
    while (reader.Next(line)) {
        if (line.empty() || news::IsCommentLine(line)) continue;
        auto fields = news::SplitListFields(line);
        if (fields.size() >= minimum && StrEqualsNoCase(fields[2], group)) return fields;
    }
    return {};
}

// The answers of the commands that are refused or need nothing but their
// name; nullptr for the others.
const char* FixedReply(int command) {
    switch (command) {
    case NntpCommandTable::kIhave:
    case NntpCommandTable::kXReplic: return kNotWanted;
    case NntpCommandTable::kNewNews: return "502 NEWNEWS is not supported by this server\r\n";
    case NntpCommandTable::kSlave: return "202 slave status noted\r\n";
    case NntpCommandTable::kCheck:
    case NntpCommandTable::kTakeThis: return kNotUnderstood;
    case NntpCommandTable::kXindex: return "418 no tin-style index is available for this news group\r\n";
    case NntpCommandTable::kXpath:
    case NntpCommandTable::kXthread: return kNotPerformed;
    default: return nullptr;
    }
}

// "111" with the server's time in UTC.
std::string DateReply() {
    const std::time_t now = static_cast<std::time_t>(ServerTimeNow());
    // gmtime_r fills a local struct, because gmtime shares one buffer among threads. For 5 March
    // 2024, 07:08:09 UTC the line is "111 20240305070809", well within the 64 bytes.
    std::tm utc{};
    gmtime_r(&now, &utc);
    char line[64];
    std::strftime(line, sizeof line, "111 %Y%m%d%H%M%S\r\n", &utc);
    return line;
}

} // namespace

// Runs of blanks count as one separator and give no empty words: "  USER  bob " yields "USER" and
// "bob". Tabs are not separators.
std::vector<std::string> CNntpServer::SplitWords(const std::string& text) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = text.find_first_not_of(' ', pos);
        if (start == std::string::npos) break;
        const size_t end = text.find(' ', start);
        words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        pos = end == std::string::npos ? text.size() : end;
    }
    return words;
}

// A leading number of 0 counts as no number, and the range then starts at the current article. "5"
// gives 5 to 5, "5-9" gives 5 to 9, and "5-" runs from 5 to the largest uint64_t. An empty
// argument leaves `end` at 0, which InRange reads as `start` alone; with no current article (-1)
// `start` becomes the largest uint64_t, which no real article number equals.
void CNntpServer::ParseArticleRange(const std::string& argument, int64_t current, uint64_t& start, uint64_t& end) {
    start = news::LeadingNumber(argument);
    if (start == 0) start = static_cast<uint64_t>(current);
    // "n" ends at n, "n-" is open, "n-m" ends at m; nothing but a dash keeps the current article alone.
    const size_t dash = argument.find('-');
    end = dash == std::string::npos ? 0 : std::numeric_limits<uint64_t>::max();
    const uint64_t last = news::LeadingNumber(dash == std::string::npos ? argument : argument.substr(dash + 1));
    if (last != 0) end = last;
}

// An `end` of 0 is the mark for a single article, not a bound. A reversed range such as 9 to 3
// matches nothing.
bool CNntpServer::InRange(uint64_t number, uint64_t start, uint64_t end) {
    if (end == 0) return number == start;
    return number >= start && number <= end;
}

// Compares names only and knows nothing of the login, so callers must check session.authenticated
// first. A name has to fill its whole line, in the same case.
bool CNntpServer::CheckGroupAccess(const std::string& user, const std::string& group) {
    const auto folder = CNewsBaseFunktion::GroupFolder(group);
    if (!folder) return false;
    NewsLineReader reader(*folder + "/auth.adb");
    // No list opens the group; a list that can't be read closes it.
    if (!reader.IsOpen()) return reader.OpenError() == ENOENT || reader.OpenError() == ENOTDIR;
    std::string line;
    while (reader.Next(line))
        if (!news::IsCommentLine(line) && line == user) return true;
    return false;
}

// Groups.adb is asked before Import.adb, and the first entry with five fields decides. Only a
// capital 'N' at the start of the fifth field opens the group; an empty field, another letter or
// no such entry means that a login is required.
bool CNntpServer::IsAuthenticationRequired(const std::string& group) {
    for (const char* file : {"Groups.adb", "Import.adb"}) {
        const auto fields = FindListEntry(file, group, 5);
        if (!fields.empty()) return fields[4].empty() || fields[4][0] != 'N';
    }
    return true;
}

// Posting needs a capital 'Y' at the start of the fourth field. `listed` receives the list's own
// spelling, since the search ignores case while the group's folder and queue header are made from
// the name; it is set even when the answer is no.
bool CNntpServer::IsPostingAllowed(const std::string& group, bool imported, std::string* listed) {
    const auto fields = FindListEntry(imported ? "Import.adb" : "Groups.adb", group, 4);
    if (fields.empty()) return false;
    if (listed) *listed = fields[2];
    return !fields[3].empty() && fields[3][0] == 'Y';
}

bool CNntpServer::CheckNewsUser(const std::string& user, const std::string& password) {
    CMd5 md5;
    md5.Update(password.data(), password.size());
    md5.Final();
    const std::string digest = md5.GetHexDigest();
    NewsLineReader reader(CNewsBaseFunktion::GetNewsBaseDir() + "Users.adb");
    std::string line;
    bool accepted = false;
    // The second field holds the hex MD5 digest of the password, so the digest is compared, not
    // the password itself. The loop reads on after a match, and one matching line among several
    // with the same name is enough.
    while (reader.Next(line)) {
        if (news::IsCommentLine(line)) continue;
        std::vector<std::string> fields;
        StrSplit(line, fields, ":");
        if (fields.size() >= 2 && fields[0] == user && StrSecretEquals(fields[1], digest)) accepted = true;
    }
    return accepted;
}

bool CNntpServer::MaySelect(const NntpSessionState& session, const std::string& group, GroupIndexRecord& index,
                            std::string& reply) {
    // nullopt makes MaySelectListed look up the login flag in the lists; a caller that already
    // knows the flag passes it and saves that search.
    return MaySelectListed(session, group, std::nullopt, index, reply);
}

bool CNntpServer::MaySelectListed(const NntpSessionState& session, const std::string& group,
                                  std::optional<bool> loginRequired, GroupIndexRecord& index, std::string& reply) {
    // Existence comes first, so an unknown group answers 411 and not 480. `reply` is written only
    // on refusal, and `index` is filled for the caller to use.
    if (!CNewsBaseFunktion::ReadGroupIndex(group, index)) {
        reply = kNoSuchGroup;
        return false;
    }
    // A logged-in user who is missing from auth.adb is not refused yet: the group may still be
    // open to everybody through its login flag.
    if (session.authenticated && CheckGroupAccess(session.user, group)) return true;
    if (loginRequired ? *loginRequired : IsAuthenticationRequired(group)) {
        reply = kAuthRequired;
        return false;
    }
    return true;
}

void CNntpServer::GroupCommand(NntpSessionState& session, std::string& reply) {
    GroupIndexRecord index;
    if (!MaySelect(session, session.argument, index, reply)) return;
    session.group = session.argument;
    // An empty group has no current article.
    session.currentArticle = index.first == 0 ? -1 : static_cast<int64_t>(index.first);
    char line[700];
    // The text fits even at its longest: three numbers of 20 digits, 512 characters of name and 24
    // fixed characters make 596, below the 700 of the buffer.
    std::snprintf(line, sizeof line, "211 %llu %llu %llu %.512s group selected\r\n",
                  static_cast<unsigned long long>(index.count), static_cast<unsigned long long>(index.first),
                  static_cast<unsigned long long>(index.last), session.group.c_str());
    reply = line;
}

void CNntpServer::AuthInfoCommand(CConnection* connection, NntpSessionState& session, std::string& reply) {
    const auto words = SplitWords(session.argument);
    // Set beforehand, so that the early returns below and an unknown first word answer 482.
    reply = kAuthRejected;
    if (words.size() < 2) return;
    if (StrCompareNoCase(words[0], "USER", 4) == 0) {
        // A new name needs its own password: the old login doesn't carry over.
        session.user = words[1];
        session.authenticated = false;
        reply = "381 More authentication information required\r\n";
    } else if (StrCompareNoCase(words[0], "PASS", 4) == 0) {
        // A blocked login is refused before the password is looked at, so even the right one gets
        // 482 and no further failure is counted.
        if (IsLoginBlocked(connection, session.user)) return;
        if (!CheckNewsUser(session.user, words[1])) {
            AddLoginFailure(connection, session.user);
            return;
        }
        ClearLoginFailures(connection, session.user);
        session.authenticated = true;
        reply = "281 Authentication accepted\r\n";
    }
}

// Returns false for QUIT alone; `reply` then still holds the goodbye line. For the group lists
// `reply` stays untouched, because the status line travels with the run.
bool CNntpServer::DispatchCommand(CConnection* connection, NntpSessionState& session, std::string& reply) {
    const int command = NntpCommandTable::Find(session.command);
    if (const char* fixed = FixedReply(command)) {
        reply = fixed;
        return true;
    }
    // The group lists go out after their status line, once made a slice a step.
    auto sendGroups = [&](const char* status, const std::string* since, bool descriptions,
                          const std::string* wildmat) {
        StartRun(session, ListGroups(status, since, descriptions, wildmat));
    };
    switch (command) {
    case NntpCommandTable::kArticle:
    case NntpCommandTable::kBody:
    case NntpCommandTable::kHead:
    case NntpCommandTable::kStat: ArticleCommand(session, command, reply); break;
    case NntpCommandTable::kGroup: GroupCommand(session, reply); break;
    case NntpCommandTable::kHelp: reply = NntpCommandTable::HelpText(); break;
    case NntpCommandTable::kLast: MoveCommand(session, false, reply); break;
    case NntpCommandTable::kNext: MoveCommand(session, true, reply); break;
    case NntpCommandTable::kList: ListCommand(session, reply); break;
    case NntpCommandTable::kNewGroups:
        sendGroups("231 list of new newsgroups follows\r\n", &session.argument, false, nullptr);
        break;
    case NntpCommandTable::kPost:
        // StartPost switches the session to receiving, so the input after this reply is taken as
        // article text and no longer as commands.
        reply = "340 send article to be posted. End with <CR-LF>.<CR-LF>\r\n";
        StartPost(session);
        break;
    case NntpCommandTable::kQuit: reply = "205 Ixta news server closing connection. Goodbye.\r\n"; return false;
    case NntpCommandTable::kMode:
        reply = StrEqualsNoCase(session.argument, "READER") ? "200 Hello, you can post\r\n" : kNotUnderstood;
        break;
    case NntpCommandTable::kListGroup: ListGroupCommand(session, reply); break;
    case NntpCommandTable::kXgTitle:
        sendGroups("282 list of groups and descriptions follows\r\n", nullptr, true,
                   session.argument.empty() ? nullptr : &session.argument);
        break;
    case NntpCommandTable::kXhdr: CmdXhdr(session, reply); break;
    case NntpCommandTable::kXover: XoverCommand(session, reply); break;
    case NntpCommandTable::kXpat: CmdXpat(session, reply); break;
    case NntpCommandTable::kXrover: XroverCommand(session, reply); break;
    case NntpCommandTable::kAuthInfo: AuthInfoCommand(connection, session, reply); break;
    case NntpCommandTable::kDate: reply = DateReply(); break;
    default: reply = "500 Syntax error, command unrecognized\r\n"; break;
    }
    return true;
}
