/*
 * Steps the dialogue that copies one newsgroup's articles, with its place kept in the connection's
 * NewsFetchState between calls. Connect brings the link up, Receive hands each block to the reply
 * reader or the article path, and Answer has ProcessNntpReply choose the next command and sends
 * it. An article is written to a temporary file as it arrives and dealt with before the next
 * command goes out. SetGroup has to come first, as Connect gives up without a host and a group. A
 * step returns 1 while the dialogue goes on and 0 once it is over.
 */
#include "news/CFetchNews.h"

#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "news/NewsFields.h"
#include "news/NewsLineReader.h"
#include "server/CConnection.h"

#include <unistd.h>

#include <utility>

namespace {

const char* const kProtocolLog = "News_Prot.log";

// The code that makes a reply carry data lines in each read mode.
int BlockCodeFor(int32_t readMode) {
    switch (readMode) {
    case NewsFetchState::kOverview: return 224;
    case NewsFetchState::kList: return 215;
    // With no block code a reply is complete at its status line. In kArticle the text behind that
    // line is then fetched with TakeRest and goes to the file, not into the reader.
    default: return 0;
    }
}

} // namespace

CFetchNews::CFetchNews() { m_TimeoutsOnConnectionTimer = true; }

void CFetchNews::SetGroup(const std::string& server, int maxArticles, uint8_t tls, const std::string& group,
                          const std::string& user, const std::string& password) {
    // Only the value 1 asks for TLS, and it is settled before ParseServer, which takes it.
    m_Tls = tls == 1;
    NewsUpstreamLink::ParseServer(server, m_Tls, m_Host, m_Port);
    m_Budget = maxArticles < 0 ? 0 : maxArticles;
    m_Group = group;
    m_User = user;
    m_Password = password;
    // Looks the group up by m_Group, so it has to follow that assignment.
    m_DescriptionWanted = IsDescriptionMissing();
    m_Done = false;
}

bool CFetchNews::IsDescriptionMissing() const {
    NewsLineReader reader(CNewsBaseFunktion::GetNewsBaseDir() + "Import.adb");
    std::string line;
    while (reader.Next(line)) {
        if (news::IsCommentLine(line)) continue;
        const auto fields = news::SplitListFields(line);
        // The first line with at least six fields and this group in the third decides. Shorter
        // lines are passed over, and a group without a line counts as not missing a description.
        if (fields.size() >= 6 && fields[2] == m_Group) return fields[5].empty();
    }
    return false;
}

int CFetchNews::HandleConnection(CConnection* connection) {
    auto* state = connection->State<NewsFetchState>();
    if (!state) {
        connection->state = std::make_unique<NewsFetchState>();
        state = connection->State<NewsFetchState>();
    }
    switch (state->readMode) {
    case NewsFetchState::kConnect:
    case NewsFetchState::kConnecting: return Connect(connection, *state);
    case NewsFetchState::kSingleLine:
    case NewsFetchState::kOverview:
    case NewsFetchState::kArticle:
    case NewsFetchState::kList: return Receive(connection, *state);
    default: return 0;
    }
}

int CFetchNews::Connect(CConnection* connection, NewsFetchState& state) {
    if (state.readMode == NewsFetchState::kConnect) {
        if (m_Host.empty() || m_Group.empty()) return 0;
        state.link.Begin(m_Host, m_Port, m_Tls);
        state.readMode = NewsFetchState::kConnecting;
    }
    // Reached in the same call that began the link, and again in each later call while it is
    // kConnecting.
    switch (state.link.Connect(*this, connection)) {
    case NewsUpstreamLink::Progress::kWaiting: return 1;
    case NewsUpstreamLink::Progress::kFailed:
    case NewsUpstreamLink::Progress::kOffline: state.readMode = NewsFetchState::kFinished; return 0;
    case NewsUpstreamLink::Progress::kConnected: break;
    }
    // The server speaks first, so its greeting is awaited before any command is sent.
    state.readMode = NewsFetchState::kSingleLine;
    state.commandState = NewsFetchState::CommandState::kGreeting;
    state.reply.Expect();
    return 1;
}

int CFetchNews::Receive(CConnection* connection, NewsFetchState& state) {
    std::string buffer(kReadBlock, '\0');
    const int32_t got = state.link.Receive(*this, connection, buffer.data(), kReadBlock);
    if (got < 0) state.readMode = NewsFetchState::kFinished;
    // Zero bytes leave the dialogue as it stands for the next step; only a negative count ends it
    // above.
    if (got <= 0) return state.readMode == NewsFetchState::kFinished ? 0 : 1;
    const std::string_view data(buffer.data(), static_cast<size_t>(got));
    if (state.readMode == NewsFetchState::kArticle) {
        ReceiveArticle(connection, state, data);
    } else {
        switch (state.reply.Feed(data)) {
        case NntpReplyReader::Result::kMore: break;
        case NntpReplyReader::Result::kComplete: Answer(connection, state); break;
        case NntpReplyReader::Result::kTooLarge:
            g_LogFile.AddLineText(kProtocolLog, "Antwort von \"%.255s\" zu gro\xDF, Abbruch.",
                                  StrPrintable(m_Host).c_str());
            state.readMode = NewsFetchState::kFinished;
            break;
        }
    }
    return state.readMode == NewsFetchState::kFinished ? 0 : 1;
}

void CFetchNews::Answer(CConnection* connection, NewsFetchState& state) {
    g_LogFile.AddLineText(kProtocolLog, "Protocol: %.2048s", StrPrintable(state.reply.StatusLine()).c_str());
    std::string command;
    if (!ProcessNntpReply(state, command) || !state.link.Send(*this, connection, command)) {
        state.readMode = NewsFetchState::kFinished;
        return;
    }
    // Comes after ProcessNntpReply, which may have changed readMode: in kOverview, for example,
    // 224 is now the code that brings data lines.
    state.reply.Expect(BlockCodeFor(state.readMode));
}

// ---- articles ---------------------------------------------------------------------

void CFetchNews::ReceiveArticle(CConnection* connection, NewsFetchState& state, std::string_view data) {
    // An open file means the status line has been taken and every further byte is article text up
    // to the end line.
    if (state.articleFile) {
        if (WriteArticleText(state, data)) FinishArticle(connection, state);
        return;
    }
    switch (state.reply.Feed(data)) {
    case NntpReplyReader::Result::kMore: return;
    case NntpReplyReader::Result::kTooLarge: state.readMode = NewsFetchState::kFinished; return;
    case NntpReplyReader::Result::kComplete: break;
    }
    const int code = state.reply.Code();
    if (code < 200 || code > 299) {
        // Not available: this one is skipped and the next one asked for.
        state.reply.TakeRest();
        // The front entry belongs to the article just refused, so it goes before Answer picks the
        // next command.
        if (!state.pendingOverview.empty()) state.pendingOverview.pop_front();
        Answer(connection, state);
        return;
    }
    StartArticle(connection, state);
}

void CFetchNews::StartArticle(CConnection* connection, NewsFetchState& state) {
    // The block that held the status line may hold article text too. It is written below once the
    // file is open, and a short article may already end in it.
    const std::string rest = state.reply.TakeRest();
    if (!CNewsBaseFunktion::CreateTempArticleFile(state.articleFile, state.articleFileName)) {
        state.articleFile.reset();
        state.readMode = NewsFetchState::kSingleLine;
        state.commandState = NewsFetchState::CommandState::kQuit;
        state.reply.Expect();
        if (!state.link.Send(*this, connection, "QUIT\r\n")) state.readMode = NewsFetchState::kFinished;
        return;
    }
    // A server whose status line ends in CR LF ends its article only at CR LF "." CR LF.
    state.articleEnd.Reset(state.reply.StatusLineEndsInCrLf());
    state.articleBytes = 0;
    state.articleTooLarge = false;
    state.articleWriteFailed = false;
    if (WriteArticleText(state, rest)) FinishArticle(connection, state);
}

// The article goes to its file in stored form as it arrives: every line
// ends in CR LF, lines stay whole however long, and the end line is kept.
bool CFetchNews::WriteArticleText(NewsFetchState& state, std::string_view data) {
    std::string text;
    const size_t end = state.articleEnd.Feed(data, &text);
    // Counts bytes as received, up to the end line, not the stored form's length.
    state.articleBytes += end == ArticleEndScanner::npos ? data.size() : end;
    // An article of exactly 16777216 bytes is still taken; one byte more is not. Writing stops
    // then, but the scan goes on to the end line, so the rest is not read as the next reply.
    if (state.articleBytes > kMaxArticle) state.articleTooLarge = true;
    if (!state.articleTooLarge && !state.articleWriteFailed &&
        !state.articleFile->Write(text.data(), static_cast<int32_t>(text.size())))
        state.articleWriteFailed = true;
    return end != ArticleEndScanner::npos;
}

void CFetchNews::FinishArticle(CConnection* connection, NewsFetchState& state) {
    const std::string overview = state.pendingOverview.empty() ? std::string() : state.pendingOverview.front();
    // The number is the text before the first tab: "105\tHello" gives "105". Without a tab the
    // whole line is taken.
    const std::string number = overview.substr(0, overview.find('\t'));
    if (state.articleTooLarge) {
        g_LogFile.AddLineText("Server.log", "Artikel %.64s ist zu gro\xDF und wird \xFC" "bersprungen.",
                              StrPrintable(m_Group + " " + number).c_str());
    } else if (!state.articleWriteFailed && state.articleFile->Flush()) {
        state.articleFile.reset();
        // The store moves the file or removes it: the name is no longer ours.
        StoreArticle(std::exchange(state.articleFileName, std::string()), overview, state.overviewFormat);
    }
    // After StoreArticle the name is empty and nothing is unlinked; an article too large or not
    // fully written loses its file here.
    DropArticleFile(state);
    if (!state.pendingOverview.empty()) state.pendingOverview.pop_front();
    Answer(connection, state);
}

void CFetchNews::DropArticleFile(NewsFetchState& state) {
    // Closed before the unlink. Clearing the name afterwards makes a second call harmless, as when
    // clean-up follows a finished article.
    state.articleFile.reset();
    if (!state.articleFileName.empty()) ::unlink(state.articleFileName.c_str());
    state.articleFileName.clear();
}

void CFetchNews::CleanUpConnectionParam(CConnection* connection) {
    if (auto* state = connection->State<NewsFetchState>()) {
        DropArticleFile(*state);
        state->pendingOverview.clear();
        state->overviewFormat.clear();
    }
    // Set last, and also when the connection never got a state, so IsDone turns true only after
    // the temporary file is dropped.
    m_Done = true;
}
