/*
 * Receives a posted article and delivers it to local groups or to the queue for an upstream
 * server. StartPost resets the session, ReceiveArticle collects the text in a temporary file step
 * by step, and FinishPost reads it back and passes it to DistributeArticle, which decides group by
 * group. StorePostedArticle writes the article, its overview line and then the group index;
 * QueueForUpstream writes an "Out_" file instead. Both hold StoreLock while they choose a number
 * and write under it, so that two posts can't take the same one.
 */
#include "news/CNntpServer.h"

#include "foundation/CConfig.h"
#include "foundation/StringHelpers.h"
#include "mail/CEmailBaseFunktion.h"
#include "news/NewsFields.h"
#include "platform/FolderSearch.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/EnglishDates.h"
#include "server/OwnNetworks.h"
#include "server/ServerClock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const char* const kPostFailed = "441 posting failed\r\n";
const char* const kPosted = "240 article posted ok\r\n";
const char* const kAuthRequired = "480 Authentication required\r\n";
const char* const kNotAllowed = "440 posting not allowed\r\n";
// Queue numbers run from 1 to this.
constexpr int kMaxQueueNumber = 9998;
// A stored article's number moves on at most this often past numbers taken.
constexpr int kNumberTries = 1000;

// The article's lines without CR and LF; the text after the last LF (none
// in a received article) is left out.
template <class Visit>
void ForEachLine(const std::string& article, Visit visit) {
    // A visitor that returns false ends the walk early, which the header parser uses to stop
    // before the body.
    size_t pos = 0;
    for (size_t end; (end = article.find('\n', pos)) != std::string::npos; pos = end + 1) {
        size_t stop = end;
        // One CR at most is dropped. The test against `pos` keeps an empty line from looking at a
        // byte before its own start.
        if (stop > pos && article[stop - 1] == '\r') --stop;
        if (!visit(article.substr(pos, stop - pos))) return;
    }
}

std::string UtcDate(int64_t now) {
    const std::time_t time = static_cast<std::time_t>(now);
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[64];
    // The names come from the English tables because strftime would follow the process locale.
    // tm_year counts from 1900.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", EnglishDayName(utc.tm_wday),
                  utc.tm_mday, EnglishMonthName(utc.tm_mon), utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

std::string ReadAll(CStdFile& file) {
    std::string data;
    // The file position stands at the end after the writes, so it is moved back first. A block
    // that isn't full is the last; a file of exactly 65536 bytes needs a second read, which
    // returns nothing and ends the loop.
    file.Seek(0, win::FILE_BEGIN);
    char block[65536];
    for (;;) {
        file.Read(block, sizeof block);
        if (file.GetReadCount() == 0) return data;
        data.append(block, file.GetReadCount());
        if (file.GetReadCount() < sizeof block) return data;
    }
}

} // namespace

// Collects the headers that posting needs and stops at the first empty line, so a body line such
// as "Subject: x" is not taken for a header. When a header occurs twice, the later value wins.
CNntpServer::PostedHeaders CNntpServer::ParseArticleHeaders(const std::string& article) {
    PostedHeaders headers;
    struct Field {
        const char* name;
        std::string* value;
    };
    const Field fields[] = {
        {"Newsgroups:", &headers.newsgroups}, {"References:", &headers.references}, {"Subject:", &headers.subject},
        {"From:", &headers.from},             {"Date:", &headers.date},             {"Lines:", &headers.lines},
        {"Message-ID:", &headers.messageId},  {"Control:", &headers.control},
    };
    ForEachLine(article, [&](const std::string& line) {
        if (line.empty()) return false;
        for (const Field& field : fields) {
            if (!StrStartsWithNoCase(line, field.name)) continue;
            std::string value = line.substr(strlen(field.name));
            // A value of blanks alone becomes empty, because find_first_not_of then returns npos
            // and everything is erased.
            value.erase(0, value.find_first_not_of(' '));
            // Noted apart from the value, because an article with an empty Newsgroups line differs
            // from one without the line.
            if (field.value == &headers.newsgroups) headers.hasNewsgroups = true;
            // The ID is kept without its angle brackets, "<a@b>" as "a@b", and the stored copy and
            // the overview put them back. "<>" ends up empty and is treated like a missing ID.
            if (field.value == &headers.messageId && !value.empty() && value[0] == '<') {
                value.erase(0, 1);
                if (!value.empty() && value.back() == '>') value.pop_back();
            }
            *field.value = value;
        }
        return true;
    });
    return headers;
}

// Joins a hash of at most the first 4096 bytes with the time in seconds, so the same text in the
// same second gives the same ID. The result has no angle brackets; the code that writes it adds
// them.
std::string CNntpServer::MakeMessageId(const std::string& article, int64_t now) {
    const uint32_t hash = CEmailBaseFunktion::ElfHash(article.data(), std::min<size_t>(article.size(), 4096));
    return std::to_string(hash) + "." + std::to_string(static_cast<uint32_t>(now)) + "@Ixta-Server";
}

std::string CNntpServer::BuildStoredCopy(const std::string& article, const std::string& messageId, bool addMessageId,
                                         std::string& date, std::string& lines) {
    // Rebuilds the article with CR LF after every line and adds the missing headers. `date` and
    // `lines` work both ways: a value from the article is kept, an empty one is filled in, so that
    // the overview line agrees with the stored copy.
    std::string copy;
    bool inHead = true;
    bool idWritten = false;
    uint64_t count = 0;
    ForEachLine(article, [&](const std::string& line) {
        if (inHead && line.empty()) {
            // The end of the head is the last chance to add headers: a missing Date goes in here,
            // and so does a new Message-ID if no Date line has taken it along.
            if (date.empty()) {
                date = UtcDate(ServerTimeNow());
                copy += "Date: " + date.substr(0, 128) + "\r\n";
            }
            if (addMessageId && !idWritten) copy += "Message-ID: <" + messageId + ">\r\n";
            idWritten = true;
            inHead = false;
            copy += "\r\n";
            // From here on only lines after the head are counted.
            count = 0;
            return true;
        }
        copy += line + "\r\n";
        ++count;
        if (inHead && addMessageId && !idWritten && StrStartsWithNoCase(line, "Date:")) {
            copy += "Message-ID: <" + messageId + ">\r\n";
            idWritten = true;
        }
        return true;
    });
    // The count includes the closing "." line, which is taken off again: three body lines and the
    // "." count 4 and give "3".
    if (lines.empty()) lines = std::to_string(count > 0 ? count - 1 : 0);
    return copy;
}

bool CNntpServer::StorePostedArticle(const std::string& article, const std::string& group,
                                     const PostedHeaders& headers, const std::string& messageId, bool addMessageId) {
    // Held from reading the last number to updating the index; released earlier, another post
    // could work from the same index.last.
    std::lock_guard<std::mutex> hold(CNewsBaseFunktion::StoreLock());
    GroupIndexRecord index;
    const auto folder = CNewsBaseFunktion::GroupFolder(group);
    if (!folder || !CNewsBaseFunktion::ReadGroupIndex(group, index)) return false;
    std::string date = headers.date;
    std::string lines = headers.lines;
    const std::string copy = BuildStoredCopy(article, messageId, addMessageId, date, lines);

    // A number already on disk (left by a crash before the index was written)
    // is never replaced: the article takes the next free one.
    uint64_t number = index.last + 1;
    bool stored = false;
    for (int attempt = 0; attempt < kNumberTries && !stored; ++attempt, ++number) {
        bool taken = false;
        stored = CNewsBaseFunktion::WriteNewFile(*folder, std::to_string(number), copy, taken);
        // Only a taken number is worth another try; a different write error would meet the next
        // number as well.
        if (!stored && !taken) return false;
    }
    if (!stored) return false;
    // The loop's increment also runs after the successful write. With index.last at 41 and 42
    // taken, 43 is written and `number` leaves the loop as 44.
    --number;

    // The fields are separated by tabs in a fixed order: number, subject, sender, date, ID,
    // references, bytes, lines. Each header value passes through OverviewField with its own limit,
    // and the byte count is that of the stored copy, not of the received text.
    const std::string overview = std::to_string(number) + "\t" + news::OverviewField(headers.subject, 1024) + "\t" +
                                 news::OverviewField(headers.from, 255) + "\t" + news::OverviewField(date, 128) +
                                 "\t<" + news::OverviewField(messageId, 1024) + ">\t" +
                                 news::OverviewField(headers.references, 4096) + "\t" +
                                 std::to_string(copy.size()) + "\t" + news::OverviewField(lines, 20) + "\r\n";
    const std::string path = *folder + "/" + std::to_string(number);
    // Without its overview line the article is removed again, so that no file stays behind that
    // the overview doesn't know.
    if (!CNewsBaseFunktion::AppendOverviewLine(*folder, overview)) {
        ::unlink(path.c_str());
        return false;
    }
    // The index comes last, since GROUP announces numbers from it: the article and its overview
    // line exist before the number is made known.
    return CNewsBaseFunktion::AddToGroupIndex(group, number);
}

bool CNntpServer::QueueForUpstream(const std::string& article, const std::string& group) {
    // The sending job finds the group, and through it the server and login, by this first line.
    // The text must stay the same as kQueueHeader in CSendNews.cpp.
    std::string data = "X-NewsTo-Ixta-Server: " + group + "\r\n";
    ForEachLine(article, [&](const std::string& line) {
        data += line + "\r\n";
        return true;
    });
    // Taken only after the data is built, so that other posts don't wait for the copying.
    std::lock_guard<std::mutex> hold(CNewsBaseFunktion::StoreLock());
    const std::string base = CNewsBaseFunktion::GetNewsBaseDir();
    const std::string folder = base.empty() ? "." : base.substr(0, base.size() - 1);
    std::vector<platform::FolderEntry> entries;
    platform::SearchFolder(folder.empty() ? "/" : folder, "Out_*.*", entries, false);
    uint64_t highest = 0;
    // The number starts after the four characters "Out_": "Out_0012.mai" gives 12. The pattern
    // takes any extension, so claimed and set-aside files also keep their numbers from being used
    // again.
    for (const auto& entry : entries) highest = std::max(highest, news::LeadingNumber(entry.name.substr(4)));
    // Counting starts above the highest number found and gaps below are not filled, which keeps
    // the order of posting. If 9998 is present, the loop is not entered and the post fails.
    for (uint64_t number = highest + 1; number <= kMaxQueueNumber; ++number) {
        char name[32];
        // Four digits with leading zeros make the order by name the order by number, on which the
        // sending job's sort relies.
        std::snprintf(name, sizeof name, "Out_%04d", static_cast<int>(number));
        // A claimed file of the send job holds its number as ".inp".
        struct stat info{};
        if (::stat((base + name + ".inp").c_str(), &info) == 0) continue;
        bool taken = false;
        if (CNewsBaseFunktion::WriteNewFile(folder.empty() ? "/" : folder, std::string(name) + ".mai", data, taken))
            return true;
        if (!taken) return false;
    }
    return false;
}

// Everything about the previous post is reset, because one session may post several times and the
// failure flags stay set once raised. The temporary file is created only when the first bytes
// arrive.
void CNntpServer::StartPost(NntpSessionState& session) {
    session.state = NntpSessionState::kReceiveArticle;
    session.articleEnd.Reset();
    session.articleBytes = 0;
    session.articleTooLarge = false;
    session.tempFailed = false;
    session.tempFile.reset();
    session.tempPath.clear();
}

// Closes the file before removing it. It does nothing without a file, so it may be called in every
// outcome.
void CNntpServer::DropTempFile(NntpSessionState& session) {
    session.tempFile.reset();
    if (!session.tempPath.empty()) ::unlink(session.tempPath.c_str());
    session.tempPath.clear();
}

int CNntpServer::ReceiveArticle(CConnection* connection, NntpSessionState& session) {
    session.marker = NntpSessionState::kWorking;
    // Bytes left over from the last step are used first; the connection is read only when there
    // are none.
    if (session.input.empty()) {
        bool arrived = false;
        if (!ReadInput(connection, session, arrived)) {
            session.state = NntpSessionState::kClosing;
            return 1;
        }
        if (!arrived) return 1;
    }
    // Bytes after the end line belong to the next command.
    const size_t end = session.articleEnd.Feed(session.input);
    const size_t take = end == ArticleEndScanner::npos ? session.input.size() : end;
    if (!session.tempFile && !session.tempFailed) {
        session.tempFailed = !CNewsBaseFunktion::CreateTempArticleFile(session.tempFile, session.tempPath);
    }
    session.articleBytes += take;
    if (session.articleBytes > kMaxArticle) session.articleTooLarge = true;
    // After an error or above the size limit the bytes are no longer written, but they are still
    // scanned and taken from the input up to the end line. Otherwise the rest of the article would
    // be read as commands.
    if (session.tempFile && !session.articleTooLarge &&
        !session.tempFile->Write(session.input.data(), static_cast<int32_t>(take)))
        session.tempFailed = true;
    session.input.erase(0, take);
    if (end == ArticleEndScanner::npos) return 1;

    std::string reply;
    FinishPost(connection, session, reply);
    session.marker = NntpSessionState::kReplying;
    session.state = NntpSessionState::kCommand;
    Send(connection, session, reply);
    return 1;
}

void CNntpServer::FinishPost(CConnection* connection, NntpSessionState& session, std::string& reply) {
    // Failure is the answer unless the whole article was received, written and accepted; the
    // temporary file goes in either case.
    reply = kPostFailed;
    if (session.tempFile && !session.tempFailed && !session.articleTooLarge) {
        const std::string article = ReadAll(*session.tempFile);
        if (!news::HoldsNulOrBareCr(article)) reply = DistributeArticle(connection, session, article);
    }
    DropTempFile(session);
}

std::string CNntpServer::DistributeArticle(CConnection* connection, NntpSessionState& session,
                                           const std::string& article) {
    const PostedHeaders headers = ParseArticleHeaders(article);
    if (!headers.hasNewsgroups) return kPostFailed;
    // Control messages are acknowledged but neither stored nor queued.
    if (!headers.control.empty()) return kPosted;

    // The ID is settled once before the loop, so the copies in all local groups carry the same
    // one.
    const bool ownId = !headers.messageId.empty();
    const std::string messageId = ownId ? headers.messageId : MakeMessageId(article, ServerTimeNow());
    std::string list = headers.newsgroups;
    std::vector<std::string> items;
    CConfig::SplitConfigList(list, items);
    // With a single group a refusal can be answered exactly, by 480 or 440. With several, the
    // refused ones are skipped and the others are still served.
    const bool single = items.size() == 1;
    bool result = false;
    for (const std::string& item : items) {
        std::string listed;
        // The local list is asked first; the import list matters only when Groups.adb doesn't
        // allow posting to this name.
        if (IsPostingAllowed(item, false, &listed)) {
            const bool allowed = (session.authenticated && CheckGroupAccess(session.user, listed)) ||
                                 !IsAuthenticationRequired(item);
            if (!allowed) {
                if (single) return kAuthRequired;
                continue;
            }
            result = StorePostedArticle(article, listed, headers, messageId, !ownId);
        } else if (IsPostingAllowed(item, true, &listed)) {
            // Posts go upstream under the owner's account: strangers must log in first.
            if (!session.authenticated && !IsOnOwnNetworks(connection->peerAddress)) {
                if (single) return kAuthRequired;
                continue;
            }
            result = QueueForUpstream(article, listed);
            // The sending job is requested at once only if the setting is 1 and the article was
            // queued; otherwise the file waits in the queue for a later run.
            if (result && CConfig().GetLong("NEWSSERVER", "SyncPostSofort") == 1 && g_Server)
                g_Server->RequestNewsJob(0);
        } else if (single) {
            return kNotAllowed;
        }
    }
    return result ? kPosted : kPostFailed;
}
