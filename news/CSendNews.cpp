/*
 * Sends queued articles to their upstream servers, one article per connection. HandleConnection
 * does one step per call: Claim renames a ".mai" file to ".inp", Connect opens the link, Receive
 * and ProcessNntpReply lead the dialogue, and SendArticle sends the text before Receive waits for
 * the verdict. The claimed name in the state says who owns the file: it is deleted on success, set
 * aside as ".err" when unusable, and otherwise listed for return. CleanUpConnectionParam must run
 * at the end, since it gives those files back as ".mai".
 */
#include "news/CSendNews.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/NewsImportEntry.h"
#include "foundation/StringHelpers.h"
#include "platform/FolderSearch.h"
#include "platform/UniqueFd.h"
#include "server/CConnection.h"
#include "server/CommandRun.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

using State = NewsSendState::CommandState;

const char* const kSendLog = "News_Send.log";
const char* const kServerLog = "Server.log";
const char* const kQueueHeader = "X-NewsTo-Ixta-Server: ";
// Longest first line of a queue file.
constexpr uint32_t kMaxHeaderLine = 1023;

// The news folder for a directory search, without its trailing "/".
std::string QueueFolder() {
    const std::string base = CNewsBaseFunktion::GetNewsBaseDir();
    if (base.empty()) return ".";
    // The root "/" is kept as it is; cutting its slash would leave an empty path.
    return base.size() > 1 ? base.substr(0, base.size() - 1) : base;
}

// Queue files of the news folder matching `pattern`, by name (oldest number first).
std::vector<std::string> QueueFiles(const char* pattern) {
    std::vector<platform::FolderEntry> entries;
    platform::SearchFolder(QueueFolder(), pattern, entries, false);
    std::vector<std::string> names;
    for (const auto& entry : entries)
        if (!entry.isFolder) names.push_back(entry.name);
    // The numbers have four digits with leading zeros, so the order by name is the order by
    // number.
    std::sort(names.begin(), names.end());
    return names;
}

// True when the file ends with the article's end line.
bool EndsWithEndLine(const std::string& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    char tail[5] = {};
    const size_t want = static_cast<size_t>(std::min<off_t>(size, 5));
    // The size test stands first and also catches a failed lseek (-1), so pread never gets the
    // huge length that -1 would turn into. Three bytes is the shortest possible end, "\n.\n".
    if (size < 3 || ::pread(fd.get(), tail, want, size - static_cast<off_t>(want)) != static_cast<ssize_t>(want))
        return false;
    const std::string end(tail, want);
    auto endsWith = [&end](const std::string& text) {
        return end.size() >= text.size() && end.compare(end.size() - text.size(), text.size(), text) == 0;
    };
    // The line break before the dot is part of the test: a last line such as "Yours." also ends in
    // a dot but doesn't end the article.
    return endsWith("\n.\r\n") || endsWith("\n.\n");
}

} // namespace

CSendNews::CSendNews() { m_TimeoutsOnConnectionTimer = true; }

// ---- the queue ------------------------------------------------------------------------

QueueClaim CSendNews::ClaimQueueFile(std::unique_ptr<CStdFile>& file, std::string& name, QueueListing& listed) {
    const std::string base = CNewsBaseFunktion::GetNewsBaseDir();
    // Goes on to the next name whenever a file is lost to someone else or can't be opened. An
    // empty queue or an unfinished listing is passed to the caller as it is.
    for (;;) {
        std::string entry;
        const QueueClaim look = listed.NextName(QueueFolder(), entry);
        if (look != QueueClaim::kClaimed) return look;
        const std::string path = base + entry;
        // The rename is the claim: a file renamed meanwhile is someone else's.
        if (!CStdFile::RenameFile(path, "inp")) continue;
        // Replaces the three letters of the extension: "Out_0007.mai" becomes "Out_0007.inp".
        const std::string claimed = path.substr(0, path.size() - 3) + "inp";
        auto opened = std::make_unique<CStdFile>(claimed, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
        if (!opened->IsOpen()) {
            // The name is given back, because a claim that nobody can read would keep the article
            // out of the queue.
            CStdFile::RenameFile(claimed, "mai");
            continue;
        }
        listed.Claimed();
        file = std::move(opened);
        name = claimed;
        return QueueClaim::kClaimed;
    }
}

// Reads the first line and leaves the file position behind it, where SendArticle later starts, so
// that line never reaches the server. A false result makes the caller set the file aside.
bool CSendNews::ReadQueueHeader(CStdFile& file, std::string& host, uint16_t& port, bool& tls, std::string& user,
                                std::string& password, std::string& group) {
    std::string line;
    file.ReadLine(line, kMaxHeaderLine);
    // A line longer than kMaxHeaderLine counts as incomplete and is refused, not cut to a wrong
    // group name.
    if (!file.IsLineComplete() || line.compare(0, std::strlen(kQueueHeader), kQueueHeader) != 0) return false;
    group = line.substr(std::strlen(kQueueHeader));
    std::string value;
    // Server and login come from the settings at the time of sending, so a change also applies to
    // articles already queued. A group that has left the settings makes the file unusable.
    if (group.empty() || !CConfig().GetValue(NewsImportEntry::kSection, group.c_str(), value)) return false;
    const NewsImportEntry entry = NewsImportEntry::Parse(value);
    if (!entry.Has(4)) return false;
    // Must be known before the next call, which uses it to work out host and port.
    tls = entry.tls == "1";
    NewsUpstreamLink::ParseServer(entry.server, tls, host, port);
    user = entry.user;
    password = entry.password;
    return !host.empty();
}

void CSendNews::ReclaimStaleClaims() {
    const std::string base = CNewsBaseFunktion::GetNewsBaseDir();
    // Takes every ".inp" file for a leftover, so it must not run while a send job holds a claim:
    // that file would be renamed under it.
    for (const std::string& entry : QueueFiles("Out_*.inp")) {
        const std::string path = base + entry;
        // A claim cut short by a crash: a whole article is sent again, a
        // cut one is kept aside.
        const bool complete = EndsWithEndLine(path);
        if (CStdFile::RenameFile(path, complete ? "mai" : "err") && !complete)
            g_LogFile.AddLineText(kServerLog, "Unvollst\xE4ndige News-Warteschlangendatei %.255s nach .err verschoben.",
                                  StrPrintable(entry).c_str());
    }
}

// ---- steps ------------------------------------------------------------------------------

int CSendNews::HandleConnection(CConnection* connection) {
    auto* state = connection->State<NewsSendState>();
    // The state is made on the first call. The steps return 1 to be called again and 0 when
    // nothing is left to do.
    if (!state) {
        connection->state = std::make_unique<NewsSendState>();
        state = connection->State<NewsSendState>();
    }
    switch (state->readMode) {
    case NewsSendState::kClaim: return Claim(connection, *state);
    case NewsSendState::kConnecting: return Connect(connection, *state);
    case NewsSendState::kReply: return Receive(connection, *state);
    case NewsSendState::kSendArticle: return SendArticle(connection, *state);
    default: return 0;
    }
}

int CSendNews::Claim(CConnection* /*connection*/, NewsSendState& state) {
    switch (ClaimQueueFile(state.queueFile, state.claimedName, state.listedQueue)) {
    case QueueClaim::kEmpty: return 0;
    case QueueClaim::kListing:
        // A slice of a large queue's listing done.
        CommandRun::GiveWorkerBack();
        // Nothing is claimed yet; readMode stays at kClaim and the next call goes on with the
        // listing.
        return 1;
    case QueueClaim::kClaimed: break;
    }
    // A file without the article's end line would leave the server waiting
    // for the rest; it could never be posted.
    if (!ReadQueueHeader(*state.queueFile, state.host, state.port, state.tls, state.user, state.password,
                         state.group) ||
        !EndsWithEndLine(state.claimedName)) {
        // Closed before the rename. The name is then cleared, so that the cleanup doesn't put the
        // bad file back into the queue.
        CloseQueueFile(state);
        CStdFile::RenameFile(state.claimedName, "err");
        state.claimedName.clear();
        return 1;
    }
    state.link.Begin(state.host, state.port, state.tls);
    state.readMode = NewsSendState::kConnecting;
    return 1;
}

int CSendNews::Connect(CConnection* connection, NewsSendState& state) {
    switch (state.link.Connect(*this, connection)) {
    case NewsUpstreamLink::Progress::kWaiting: return 1;
    case NewsUpstreamLink::Progress::kFailed: return Abandon(connection, state);
    // Offline ends the whole run, while a failed link only gives up this article and goes on to
    // the next. The claim is kept here and returned by CleanUpConnectionParam.
    case NewsUpstreamLink::Progress::kOffline: state.readMode = NewsSendState::kFinished; return 0;
    case NewsUpstreamLink::Progress::kConnected: break;
    }
    // An NNTP server speaks first, so its greeting is awaited before anything is sent.
    state.readMode = NewsSendState::kReply;
    state.commandState = State::kGreeting;
    state.reply.Expect();
    return 1;
}

int CSendNews::Receive(CConnection* connection, NewsSendState& state) {
    std::string buffer(kReadBlock, '\0');
    const int32_t got = state.link.Receive(*this, connection, buffer.data(), kReadBlock);
    if (got < 0) return Abandon(connection, state);
    if (got == 0) return 1;
    switch (state.reply.Feed(std::string_view(buffer.data(), static_cast<size_t>(got)))) {
    // A reply may arrive in several pieces; the reader keeps them until it is complete.
    case NntpReplyReader::Result::kMore: return 1;
    case NntpReplyReader::Result::kTooLarge: return Abandon(connection, state);
    case NntpReplyReader::Result::kComplete: break;
    }
    g_LogFile.AddLineText(kSendLog, "Protocol: %.2048s", StrPrintable(state.reply.StatusLine()).c_str());
    std::string command;
    // False means that the dialogue is over, not that it failed: the answer to QUIT has arrived
    // and the next file can be claimed.
    if (!ProcessNntpReply(state, command)) {
        ResetConnection(connection, state);
        state.readMode = NewsSendState::kClaim;
        return 1;
    }
    if (!state.link.Send(*this, connection, command)) return Abandon(connection, state);
    // After a 340 the command is empty and readMode already points to SendArticle; the reader is
    // then made ready for the answer to the article.
    state.reply.Expect();
    return 1;
}

// The file after its first line holds the article with its end line,
// dot-stuffed; it goes out through the dot rule.
int CSendNews::SendArticle(CConnection* connection, NewsSendState& state) {
    // Sends one block per call, so a long article doesn't hold the worker. A short block is the
    // last; if the length is an exact multiple of kSendBlock, one more call reads nothing and only
    // ends the post.
    std::string block(kSendBlock, '\0');
    state.queueFile->Read(block.data(), kSendBlock);
    const uint32_t count = state.queueFile->GetReadCount();
    std::string wire;
    if (count > 0) state.articleWriter.Append(std::string_view(block.data(), count), wire);
    // The file's own "." line ends the post, or one is added: the server
    // waits for it before it answers.
    if (count < kSendBlock) state.articleWriter.End(wire);
    if (!wire.empty()) {
        if (connection->secondSocket->Send(wire.data(), static_cast<int64_t>(wire.size())) < 0)
            return Abandon(connection, state);
        MarkDialUpActivity();
    }
    if (count == kSendBlock) return 1;
    CloseQueueFile(state);
    // The wait for the server's verdict starts now and shouldn't be charged with the time spent
    // sending. The claimed name is kept until that verdict, because the article may still have to
    // go back.
    connection->timer.Restart();
    state.readMode = NewsSendState::kReply;
    return 1;
}

// Gives up this article for the current run and goes on to the next one.
int CSendNews::Abandon(CConnection* connection, NewsSendState& state) {
    ResetConnection(connection, state);
    state.readMode = NewsSendState::kClaim;
    return 1;
}

void CSendNews::CloseQueueFile(NewsSendState& state) { state.queueFile.reset(); }

// Clearing the name is what makes the deletion final: ResetConnection and the cleanup return only
// files that still have one.
void CSendNews::DeleteClaimed(NewsSendState& state) {
    CloseQueueFile(state);
    if (!state.claimedName.empty()) CStdFile::DeleteFile(state.claimedName);
    state.claimedName.clear();
}

void CSendNews::ResetConnection(CConnection* connection, NewsSendState& state) {
    connection->secondSocket.reset();
    CloseQueueFile(state);
    // Whatever was not posted goes back to the queue when the run ends.
    if (!state.claimedName.empty()) state.returnedFiles.push_back(state.claimedName);
    state.claimedName.clear();
    state.host.clear();
    state.group.clear();
    state.user.clear();
    state.password.clear();
    state.commandState = State::kGreeting;
    state.tls = false;
}

void CSendNews::CleanUpConnectionParam(CConnection* connection) {
    // Also covers a run cut off in the middle of an article: the current claim joins the returned
    // files before they are renamed. The file is closed first.
    if (auto* state = connection->State<NewsSendState>()) {
        CloseQueueFile(*state);
        if (!state->claimedName.empty()) state->returnedFiles.push_back(state->claimedName);
        state->claimedName.clear();
        for (const std::string& name : state->returnedFiles) CStdFile::RenameFile(name, "mai");
        state->returnedFiles.clear();
    }
    m_Done = true;
}

// ---- dialogue --------------------------------------------------------------------------

bool CSendNews::ProcessNntpReply(NewsSendState& state, std::string& out) {
    // commandState names the command whose answer has just arrived, and `out` receives the next
    // one. With a login a good run reads: greeting, MODE READER, AUTHINFO USER, 381, AUTHINFO
    // PASS, 281, GROUP, POST, 340, article, 240, QUIT.
    out.clear();
    const int code = state.reply.Code();
    auto quit = [&] {
        out = "QUIT\r\n";
        state.commandState = State::kQuit;
    };
    switch (state.commandState) {
    case State::kGreeting:
        out = "MODE READER\r\n";
        state.commandState = State::kModeReader;
        return true;
    case State::kModeReader:
        // The login is left out only if both user and password are empty.
        if (state.user.empty() && state.password.empty()) {
            out = "GROUP " + state.group + "\r\n";
            state.commandState = State::kGroup;
        } else {
            out = "AUTHINFO USER " + state.user + "\r\n";
            state.commandState = State::kAuthUser;
        }
        return true;
    case State::kAuthUser:
        // A refused login ends the connection politely but doesn't delete the article; it still
        // has its claimed name and goes back to the queue.
        if (code != 381) {
            quit();
            return true;
        }
        out = "AUTHINFO PASS " + state.password + "\r\n";
        state.commandState = State::kAuthPass;
        return true;
    case State::kAuthPass:
        if (code != 281) {
            quit();
            return true;
        }
        out = "GROUP " + state.group + "\r\n";
        state.commandState = State::kGroup;
        return true;
    case State::kGroup:
        out = "POST\r\n";
        state.commandState = State::kPost;
        return true;
    case State::kPost:
        if (code == 340) {
            state.readMode = NewsSendState::kSendArticle;
            // A new writer for each article, so that no line state is carried over from the one
            // before. kStuffed tells it that the file's dots are already doubled.
            state.articleWriter = DotFrameWriter(DotFrameWriter::Source::kStuffed);
            state.commandState = State::kArticle;
            return true;
        }
        if (code == 440) {
            // The server takes no posts for the group: the article can never go.
            DeleteClaimed(state);
            CNewsBaseFunktion::UpdateImportEntry(state.group, true, nullptr);
        }
        quit();
        return true;
    case State::kArticle:
        // Only an accepted article leaves the queue.
        if (code == 240) DeleteClaimed(state);
        quit();
        return true;
    // The answer to QUIT ends here, whatever its code.
    default:
        state.readMode = NewsSendState::kClaim;
        return false;
    }
}
