/*
 * Answers the newsreader commands that read the store: articles by number or message-id, steps to
 * a neighbouring article, group lists, overview lines and single headers. A command method checks
 * that a group is selected where it needs one and then takes one of two ways. A short answer goes
 * into `reply`, while a long one is left in the session as a run, an open file, an overview reader
 * or finished output, with session.state naming the step that carries it on. Runs bring their own
 * status line, so `reply` is not filled when one starts. Numbers are looked up in a group's
 * XOver.adb, whose ascending order the search depends on; the article file beside it bears the
 * number as its name.
 */
#include "news/CNntpServer.h"

#include "mail/DotFrameWriter.h"
#include "foundation/PatternMatch.h"
#include "news/NewsFields.h"
#include "news/NewsFileSequence.h"
#include "news/NewsLineReader.h"
#include "news/NntpArticleLookup.h"
#include "news/NntpCommandTable.h"
#include "news/NntpHeaderScan.h"
#include "news/NntpLineList.h"
#include "server/CommandRun.h"

#include <fcntl.h>
#include <unistd.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>

namespace {

const char* const kNoGroup = "412 No news group current selected\r\n";
const char* const kNoCurrent = "420 no current article has been selected\r\n";
const char* const kNoSuchArticle = "430 no such article found\r\n";
// XHDR's and XPAT's answer when no article of the range has the header.
const char* const kNoHeaderFound = "430 no such article\r\n";
const char* const kNotPerformed = "503 program error, function not performed\r\n";
// This is the whole multi-line answer with its end line, so it goes out as `reply` and needs
// neither session.output nor a change of state.
const char* const kOverviewFormat =
    "215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\n"
    "References:\r\nBytes:\r\nLines:\r\nXref:full\r\n.\r\n";

// Below this many bytes the overview is read line by line.
constexpr uint64_t kOverviewScanSpan = 16384;

// The overview's lines ascend by number (they are appended under the store's
// lock): a binary search over its bytes finds where to start reading for the
// wanted number, so a look-up costs a few reads, not the whole file.
void SeekOverview(NewsLineReader& reader, uint64_t wanted) {
    // `low` is either 0 or a place whose next line has a number below the wanted one, so reading
    // on from it cannot miss that number. In a file of 1,048,576 bytes six halvings bring the span
    // down to 16,384, and the caller reads the rest line by line.
    uint64_t low = 0;
    uint64_t high = reader.Size();
    std::string line;
    while (high - low > kOverviewScanSpan) {
        const uint64_t middle = low + (high - low) / 2;
        reader.SeekToLineAt(middle);
        // A failed read or a line without a number counts as 0 and pulls `high` down. That can
        // only make the start earlier and the reading longer; it does not skip an article.
        const uint64_t number = reader.Next(line) ? news::ArticleNumber(line.substr(0, line.find('\t'))) : 0;
        // Only a line known to lie before the wanted one moves the start.
        if (number != 0 && number < wanted)
            low = middle;
        else
            high = middle;
    }
    // The probes leave the reader wherever the last one read, so it has to be placed at the start
    // that was found.
    reader.SeekToLineAt(low);
}

// The result is empty when the group has no folder, and callers pass that on as a path that cannot
// be opened.
std::string OverviewPath(const std::string& group) {
    const auto folder = CNewsBaseFunktion::GroupFolder(group);
    return folder ? *folder + "/XOver.adb" : std::string();
}

// The format must take a long long and then a string. Callers limit the message-id to 512
// characters, which with a number of up to 20 characters and the fixed text stays below the 700
// bytes; a longer text would lose its CR LF.
std::string ArticleReply(const char* format, int64_t number, const std::string& messageId) {
    char line[700];
    std::snprintf(line, sizeof line, format, static_cast<long long>(number), messageId.c_str());
    return line;
}

// A group's date as yyyymmdd with the century of a two-digit year, and its
// time as hhmmss.
uint64_t DateValue(const std::string& date) {
    // Two-digit years below 70 belong to 20xx, the others to 19xx: 240315 becomes 20240315 and
    // 991231 becomes 19991231, so that dates of both centuries compare correctly as plain numbers.
    const uint64_t year = news::LeadingNumber(date.substr(0, 2));
    return (year < 70 ? 20000000u : 19000000u) + news::LeadingNumber(date);
}

// The head of an article file as it is stored, up to and including the
// first empty line; answers the offset of the body. The bytes stay as they
// are: whether a line's dot was doubled depends on the line end before it.
off_t ReadHead(int fd, std::string& head) {
    // Reading with pread leaves the descriptor's own position where it was. A caller that wants to
    // stream the body must move it to the offset returned here.
    char block[8192];
    off_t offset = 0;
    size_t lineStart = 0;
    for (;;) {
        const ssize_t count = ::pread(fd, block, sizeof block, offset);
        // At the end of the file or on a read error, everything read so far is the head and the
        // offset lies behind it, which leaves an empty body.
        if (count <= 0) return offset;
        for (ssize_t i = 0; i < count; ++i) {
            // Counting byte by byte makes one variable serve twice: at the empty line it points to
            // the first body byte, and after a full block it is where the next pread begins.
            ++offset;
            head += block[i];
            if (block[i] != '\n') continue;
            // The length includes the LF, so an empty line measures 1 with a bare LF and 2 with CR
            // LF. `lineStart` lives outside the block loop because a line may run across two
            // blocks.
            const size_t length = head.size() - lineStart;
            if (length == 1 || (length == 2 && head[lineStart] == '\r')) return offset;
            lineStart = head.size();
        }
    }
}

} // namespace

// A number is searched in the overview of the current group, from the place SeekOverview finds
// onwards. Only a hit by number changes the session; a failed search and a look-up by message-id
// leave the current article alone.
bool CNntpServer::FindArticle(NntpSessionState& session, const std::string& argument, FoundArticle& found) {
    if (!argument.empty() && argument[0] == '<') return FindByMessageId(session, argument, found);
    found.number = session.currentArticle;
    // With no current article the -1 turns into the largest unsigned value. No line reaches it,
    // the search runs out and the caller gets false.
    const uint64_t wanted = argument.empty() ? static_cast<uint64_t>(session.currentArticle) : news::LeadingNumber(argument);
    const auto folder = CNewsBaseFunktion::GroupFolder(session.group);
    if (!folder) return false;
    NewsLineReader reader(*folder + "/XOver.adb");
    SeekOverview(reader, wanted);
    std::string line;
    while (reader.Next(line)) {
        const auto fields = news::SplitOverviewFields(line);
        // The message-id is the fifth field, so a shorter line cannot answer and is passed over.
        if (fields.size() < 5) continue;
        const uint64_t number = news::ArticleNumber(fields[0]);
        // Ascending numbers let the first larger one end the search: for 7 in a file with 5, 6 and
        // 9, it stops at 9.
        if (number > wanted) return false;
        // 0 marks a line without a usable number. Testing it separately keeps a wanted number of 0
        // from matching such a line.
        if (number == 0 || number != wanted) continue;
        found.path = *folder + "/" + std::to_string(number);
        found.messageId = fields[4];
        session.currentArticle = static_cast<int64_t>(number);
        found.number = session.currentArticle;
        return true;
    }
    return false;
}

std::unique_ptr<NntpArticleLookup> CNntpServer::LookUpMessageId(const NntpSessionState& session,
                                                               const std::string& messageId,
                                                               NntpArticleLookup::Answer answer) {
    // The access rule holds a reference to the session, so the look-up must not outlive it. When
    // started as a run it is owned by that same session.
    return std::make_unique<NntpArticleLookup>(
        messageId, session.group, GroupListPaths(),
        [&session](const std::string& group, bool loginRequired) {
            // MaySelectListed fills in an index and a refusal text, but only its yes or no counts
            // here: a group the client may not read is passed over without any message.
            GroupIndexRecord index;
            std::string refused;
            return MaySelectListed(session, group, loginRequired, index, refused);
        },
        std::move(answer));
}

bool CNntpServer::FoundById(const std::optional<NntpArticleLookup::Hit>& hit, const std::string& messageId,
                            FoundArticle& found) {
    if (!hit) return false;
    found.path = hit->folder + "/" + std::to_string(hit->number);
    found.messageId = messageId;
    // Outside the current group an article has no number to tell.
    found.number = hit->inCurrentGroup ? static_cast<int64_t>(hit->number) : 0;
    return true;
}

// Runs the look-up to its end within this one call, whereas ArticleCommand spreads the same work
// over many steps. It passes no answer function, because the result is taken straight from
// Found().
bool CNntpServer::FindByMessageId(const NntpSessionState& session, const std::string& messageId,
                                  FoundArticle& found) {
    const auto lookup = LookUpMessageId(session, messageId, nullptr);
    while (!lookup->Advance()) {
    }
    return FoundById(lookup->Found(), messageId, found);
}

std::vector<std::string> CNntpServer::GroupListPaths() {
    // The file names are appended without a separator, so the base directory has to end in a
    // slash.
    const std::string base = CNewsBaseFunktion::GetNewsBaseDir();
    return {base + "Groups.adb", base + "Import.adb"};
}

// An empty result tells the caller to skip the line. Three fields only secure the name at index 2;
// whoever reads a later field must check the count again, as ListGroups does for index 3 and 5.
std::vector<std::string> CNntpServer::GroupLineFields(const std::string& line) {
    if (line.empty() || news::IsCommentLine(line)) return {};
    auto fields = news::SplitListFields(line);
    if (fields.size() < 3) return {};
    return fields;
}

void CNntpServer::ArticleCommand(NntpSessionState& session, int id, std::string& reply) {
    // A message-id names its article on the whole server, with or without a group.
    const bool byId = !session.argument.empty() && session.argument[0] == '<';
    if (!byId && session.group.empty()) {
        reply = kNoGroup;
        return;
    }
    if (byId) {
        // Every group's overview may be read: the look-up runs a slice a step.
        const std::string messageId = session.argument;
        // `reply` stays untouched, since the answer is made when the run finishes. By then this
        // call has returned, so the answer function keeps its own copies of `id` and `messageId`
        // and receives the session as an argument.
        StartRun(session, LookUpMessageId(session, messageId,
                                          [id, messageId](NntpSessionState& state,
                                                          const std::optional<NntpArticleLookup::Hit>& hit) {
                                              FoundArticle found;
                                              // Both returns of the lambda must have the same type
                                              // for it to be deduced, hence the explicit
                                              // std::string around the constant.
                                              if (!FoundById(hit, messageId, found)) return std::string(kNoSuchArticle);
                                              std::string reply;
                                              AnswerArticle(state, id, found, reply);
                                              return reply;
                                          }));
        return;
    }
    FoundArticle found;
    if (!FindArticle(session, session.argument, found)) {
        // A current article of -1 means none was ever selected in the group, which has its own
        // reply code.
        reply = session.currentArticle == -1 ? kNoCurrent : kNoSuchArticle;
        return;
    }
    AnswerArticle(session, id, found, reply);
}

// `reply` receives just the status line. The text follows by way of the session: HEAD puts it
// complete into session.output, ARTICLE and BODY hand over the open file. STAT needs the
// overview's data alone and opens nothing.
void CNntpServer::AnswerArticle(NntpSessionState& session, int id, const FoundArticle& found, std::string& reply) {
    if (id == NntpCommandTable::kStat) {
        reply = ArticleReply("223 %lld %.512s article retrieved - request text separately\r\n", found.number,
                             found.messageId);
        return;
    }
    // The file is opened before a status line is chosen, because after a 220, 221 or 222 the
    // client waits for text. An article that is listed but cannot be opened is therefore answered
    // with 430.
    platform::UniqueFd fd(::open(found.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        reply = kNoSuchArticle;
        return;
    }
    if (id == NntpCommandTable::kArticle) {
        reply = ArticleReply("220 %lld %.512s article retrieved - head and body follow\r\n", found.number,
                             found.messageId);
        StartSendingFile(session, std::move(fd));
        return;
    }
    // HEAD and BODY part at the first empty line.
    std::string head;
    // Since ReadHead does not move the file position, BODY has to seek to `bodyStart` before the
    // file is handed over; otherwise the head would be sent as well.
    const off_t bodyStart = ReadHead(fd.get(), head);
    if (id == NntpCommandTable::kHead) {
        reply = ArticleReply("221 %lld %.512s article retrieved - head follows\r\n", found.number, found.messageId);
        // The stored text already has its leading dots doubled, and kStuffed tells the writer so.
        // HEAD is sent from memory as one piece with its end line.
        DotFrameWriter writer(DotFrameWriter::Source::kStuffed);
        writer.Append(head, session.output);
        writer.End(session.output);
        session.state = NntpSessionState::kSendOutput;
        return;
    }
    ::lseek(fd.get(), bodyStart, SEEK_SET);
    reply = ArticleReply("222 %lld %.512s article retrieved - body follows\r\n", found.number, found.messageId);
    StartSendingFile(session, std::move(fd));
}

// The session takes over the descriptor. The writer is replaced for each article, so nothing
// remembered from the end of the previous text affects the first line of this one.
void CNntpServer::StartSendingFile(NntpSessionState& session, platform::UniqueFd fd) {
    session.file = std::move(fd);
    session.fileWriter = DotFrameWriter(DotFrameWriter::Source::kStuffed);
    session.state = NntpSessionState::kSendArticle;
}

void CNntpServer::MoveCommand(NntpSessionState& session, bool next, std::string& reply) {
    if (session.group.empty()) {
        reply = kNoGroup;
        return;
    }
    if (session.currentArticle == -1) {
        reply = kNoCurrent;
        return;
    }
    // The refusal is set first, so each early return below already carries the right answer; it is
    // overwritten only after the neighbour has been found.
    reply = next ? "421 no next article in this group\r\n" : "422 no previous article in this group\r\n";
    GroupIndexRecord index;
    if (!CNewsBaseFunktion::ReadGroupIndex(session.group, index)) return;
    const uint64_t current = static_cast<uint64_t>(session.currentArticle);
    // `first` and `last` are themselves valid articles. With 3 and 9, NEXT is refused at 9 and
    // LAST at 3, and the subtraction below cannot fall under the first number.
    if (next ? current >= index.last : current <= index.first) return;
    FoundArticle found;
    if (!FindArticle(session, std::to_string(next ? current + 1 : current - 1), found)) return;
    reply = ArticleReply("223 %lld %.512s article retrieved - request text separately\r\n", found.number,
                         found.messageId);
}

// Only prepares the listing; the files are read later, slice by slice. The pointers are used
// during this call alone, so callers may pass the address of a local string.
std::unique_ptr<NntpSliceRun> CNntpServer::ListGroups(std::string status, const std::string* since,
                                                      bool descriptions, const std::string* wildmat) {
    uint64_t sinceDate = 0, sinceTime = 0;
    if (since) {
        const auto items = SplitWords(*since);
        // An argument without a time lists no group.
        if (items.size() < 2)
            return std::make_unique<NntpLineList>(std::move(status), std::vector<std::string>{}, nullptr);
        sinceDate = DateValue(items[0]);
        sinceTime = news::LeadingNumber(items[1]);
    }
    // The pattern is copied because the rule outlives the caller's string. For the same reason the
    // capture below reduces `since` to a bool instead of keeping the pointer.
    const std::optional<std::string> pattern = wildmat ? std::optional(*wildmat) : std::nullopt;
    auto rule = [since = since != nullptr, sinceDate, sinceTime, descriptions, pattern](const std::string& line,
                                                                                        std::string& output) {
        const auto fields = GroupLineFields(line);
        if (fields.empty()) return;
        if (pattern && !WildcardMatch(fields[2].c_str(), pattern->c_str())) return;
        if (descriptions) {
            // A line with fewer than six fields has no description, and a tab is put in its place
            // so that the group is still listed.
            output += fields[2] + "\t" + (fields.size() >= 6 ? fields[5] : "\t") + "\r\n";
            return;
        }
        if (fields.size() < 4) return;
        if (since) {
            const uint64_t date = DateValue(fields[0]);
            // Only groups later than the given moment pass. For 240315 120000, a group of that day
            // with time 120000 is left out and one with 120001 is listed. The time matters only
            // when the dates are equal.
            if (date < sinceDate || (date == sinceDate && news::LeadingNumber(fields[1]) <= sinceTime)) return;
        }
        GroupIndexRecord index;
        // The article numbers come from the group's index, so a group whose index cannot be read
        // does not appear in the active list, though it does among the descriptions.
        if (!CNewsBaseFunktion::ReadGroupIndex(fields[2], index)) return;
        // The highest number stands before the lowest, as the active list of NNTP requires.
        output += fields[2] + " " + std::to_string(index.last) + " " + std::to_string(index.first) + " " + fields[3] +
                  "\r\n";
    };
    return std::make_unique<NntpLineList>(std::move(status), GroupListPaths(), std::move(rule));
}

// From here the session owns the run, and RunSlice is called until it is done. A caller must leave
// `reply` alone, because the status line is part of the run.
void CNntpServer::StartRun(NntpSessionState& session, std::unique_ptr<NntpSliceRun> run) {
    session.run = std::move(run);
    session.state = NntpSessionState::kRunSlices;
}

void CNntpServer::ListCommand(NntpSessionState& session, std::string& reply) {
    if (session.argument.empty()) {
        StartRun(session, ListGroups("215 list of newsgroups follows\r\n", nullptr, false, nullptr));
    } else {
        // "ACTIVE comp.*" splits into the keyword "ACTIVE" and the pattern "comp.*". Without a
        // blank, the whole argument is the keyword and the empty pattern is passed on as null,
        // which lists every group.
        const size_t blank = session.argument.find(' ');
        const std::string keyword = session.argument.substr(0, blank);
        const std::string wildmat = blank == std::string::npos ? std::string() : session.argument.substr(blank + 1);
        switch (NntpCommandTable::FindListKeyword(keyword)) {
        case NntpCommandTable::kListActive:
            StartRun(session, ListGroups("215 list of newsgroups follows\r\n", nullptr, false,
                                         wildmat.empty() ? nullptr : &wildmat));
            break;
        case NntpCommandTable::kListNewsgroups:
            StartRun(session, ListGroups("215 information follows\r\n", nullptr, true,
                                         wildmat.empty() ? nullptr : &wildmat));
            break;
        case NntpCommandTable::kListOverviewFmt:
            reply = kOverviewFormat;
            return;
        default:
            reply = kNotPerformed;
            return;
        }
    }
}

void CNntpServer::ListGroupCommand(NntpSessionState& session, std::string& reply) {
    if (session.group.empty() && session.argument.empty()) {
        reply = kNoGroup;
        return;
    }
    // The argument may name a group other than the selected one. It is only listed: session.group
    // and the current article keep their values.
    const std::string group = session.argument.empty() ? session.group : session.argument;
    GroupIndexRecord index;
    if (!MaySelect(session, group, index, reply)) return;
    StartRun(session, std::make_unique<NntpLineList>(
                          "211 list of article numbers follow\r\n", std::vector{OverviewPath(group)},
                          [](const std::string& line, std::string& output) {
                              // The article number is the text before the first tab, copied as it
                              // stands; a line without a tab is no overview line and yields
                              // nothing.
                              const size_t tab = line.find('\t');
                              if (tab != std::string::npos) output += line.substr(0, tab) + "\r\n";
                          }));
}

void CNntpServer::XoverCommand(NntpSessionState& session, std::string& reply) {
    if (session.group.empty()) {
        reply = kNoGroup;
        return;
    }
    // The range is kept in the session because SendOverview needs it again in each later step.
    ParseArticleRange(session.argument, session.currentArticle, session.rangeStart, session.rangeEnd);
    reply = "224 Overview information follows\r\n";
    auto reader = std::make_unique<NewsLineReader>(OverviewPath(session.group));
    // The 224 already promises a multi-line answer, so a group without a readable overview still
    // needs the end line. It is written out directly, as a dot that must not be doubled.
    if (!reader->IsOpen()) {
        session.output = ".\r\n";
        session.state = NntpSessionState::kSendOutput;
        return;
    }
    session.overview = std::move(reader);
    session.state = NntpSessionState::kSendOverview;
}

// Sends one portion of the overview and leaves the reader where it stopped for the next step. The
// byte limit is tested before a line is read, so the last line may carry the portion beyond it.
int CNntpServer::SendOverview(CConnection* connection, NntpSessionState& session) {
    session.marker = NntpSessionState::kWorking;
    std::string built;
    std::string line;
    int lines = 0;
    bool more = true;
    while (lines < kOverviewLinesPerStep && built.size() < kOverviewBytesPerStep) {
        if (!session.overview->Next(line)) {
            more = false;
            break;
        }
        // Lines outside the range count too. Otherwise a narrow range at the end of a long
        // overview would keep a single step reading through the whole file.
        ++lines;
        if (line.empty()) continue;
        const uint64_t number = news::LeadingNumber(line);
        if (!InRange(number, session.rangeStart, session.rangeEnd)) continue;
        // The longest text is 17 characters, 255 of the group name, a colon, 20 digits and CR LF,
        // 295 in all, so the line end is not cut off. It also ends the overview line, which the
        // reader delivers without one.
        char xref[300];
        std::snprintf(xref, sizeof xref, "\tXref: localhost %.255s:%llu\r\n", session.group.c_str(),
                      static_cast<unsigned long long>(number));
        built += line + xref;
    }
    // Each step's lines are whole, so each goes through the dot rule alone.
    std::string output;
    DotFrameWriter writer;
    writer.Append(built, output);
    // Only the last portion gets the end line. A step that met no line of the range has nothing to
    // send but still returns, and the state stays as it is until the reader runs out.
    if (!more) {
        writer.End(output);
        session.overview.reset();
        session.state = NntpSessionState::kCommand;
    }
    Send(connection, session, output);
    return 1;
}

void CNntpServer::XroverCommand(NntpSessionState& session, std::string& reply) {
    if (session.group.empty()) {
        reply = kNoGroup;
        return;
    }
    uint64_t start = 0, end = 0;
    ParseArticleRange(session.argument, session.currentArticle, start, end);
    StartRun(session, std::make_unique<NntpLineList>(
                          "224 Overview information follows\r\n", std::vector{OverviewPath(session.group)},
                          [start, end](const std::string& line, std::string& output) {
                              const auto fields = news::SplitOverviewFields(line);
                              // References are the sixth field, after the number, subject, sender,
                              // date and message-id; shorter lines are left out.
                              if (fields.size() >= 6 && InRange(news::LeadingNumber(fields[0]), start, end))
                                  output += fields[0] + "\t" + fields[5] + "\r\n";
                          }));
}

// Stops at the first empty line, so text in the body is not taken for a header. The name is
// compared as a prefix without regard to case, the first match decides, and the value comes from
// that one line.
bool CNntpServer::FindHeaderInFile(const std::string& path, const std::string& name, std::string& value) {
    NewsLineReader reader(path);
    std::string line;
    while (reader.Next(line) && !line.empty()) {
        if (line.size() < name.size() || strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
        const size_t colon = line.find(':');
        value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        // "Subject:  Hi" gives "Hi". If nothing but blanks follows the colon, the search returns
        // npos and the whole value is erased.
        value.erase(0, value.find_first_not_of(' '));
        return true;
    }
    return false;
}

// The words are the header name, then a range or message-id, then the pattern. The first is read
// unchecked, and so is the third when `pattern` is set, so callers must have counted them.
void CNntpServer::HeaderLines(NntpSessionState& session, const std::vector<std::string>& words, bool pattern,
                              std::string& reply) {
    const char* const noCurrent = "420 No current article selected\r\n";
    const bool byId = words.size() >= 2 && words[1][0] == '<';
    uint64_t start = 0, end = 0;
    if (words.size() < 2)
        start = static_cast<uint64_t>(session.currentArticle);
    else if (!byId)
        ParseArticleRange(words[1], session.currentArticle, start, end);
    if (!pattern && !byId && start == 0) {
        reply = noCurrent;
        return;
    }
    const auto folder = CNewsBaseFunktion::GroupFolder(session.group);
    auto scan = std::make_unique<NntpHeaderScan>(folder ? *folder : std::string(), words[0],
                                                 pattern ? std::optional(words[2]) : std::nullopt, start, end,
                                                 "221 Header follows\r\n", kNoHeaderFound);
    if (!scan->IsOpen()) {
        reply = byId && !pattern ? noCurrent : kNoHeaderFound;
        return;
    }
    if (byId) scan->ForMessageId(words[1], noCurrent);
    // The articles are looked at a slice a step (RunSlice).
    StartRun(session, std::move(scan));
    CommandRun::GiveWorkerBack();
}

int CNntpServer::RunSlice(CConnection* connection, NntpSessionState& session) {
    session.marker = NntpSessionState::kWorking;
    // While the run is unfinished the state stays kRunSlices, so the next step comes back here and
    // continues it.
    if (!session.run->Advance()) {
        CommandRun::GiveWorkerBack();
        return 1;
    }
    // The order matters. The state goes back to kCommand before Finish, because the answer may
    // itself choose a state, as AnswerArticle does to send a file; setting it afterwards would
    // drop that text. Moving the run out first leaves the session free for a new one while this
    // object lives until its answer is sent.
    const std::unique_ptr<NntpSliceRun> run = std::move(session.run);
    session.state = NntpSessionState::kCommand;
    Send(connection, session, run->Finish(session));
    return 1;
}

void CNntpServer::CmdXhdr(NntpSessionState& session, std::string& reply) {
    if (session.group.empty()) {
        reply = kNoGroup;
        return;
    }
    const auto words = SplitWords(session.argument);
    // HeaderLines reads the header name without a check, so an argument without words has to be
    // refused here.
    if (words.empty()) {
        reply = "501 command syntax error\r\n";
        return;
    }
    HeaderLines(session, words, false, reply);
}

void CNntpServer::CmdXpat(NntpSessionState& session, std::string& reply) {
    if (session.group.empty()) {
        reply = kNoGroup;
        return;
    }
    const auto words = SplitWords(session.argument);
    // Header name, range and pattern are all required, since HeaderLines takes the third word as
    // the pattern without testing that it exists.
    if (words.size() < 3) {
        reply = "501 command syntax error\r\n";
        return;
    }
    HeaderLines(session, words, true, reply);
}
