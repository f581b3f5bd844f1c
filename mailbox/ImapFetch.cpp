/*
 * Turns a resolved list of messages into untagged FETCH responses and a tagged completion, a
 * bounded amount at a time. Fill drains output_; when that is empty it plans another batch
 * (PlanBatch, PlanMessage, then Queue), and after the last one it stores what waits and adds the
 * completion line. Whole messages and parts are queued as ranges of the open file, other items as
 * text. A message that is to become \Seen waits in announced_ until its response was handed over,
 * then in sent_ until Store writes it, together with pendingTexts_, to the index and the session's
 * list. Sent and Stalled count from the start of the last Fill, so they belong between two calls
 * of it.
 */
#include "mailbox/ImapFetch.h"

#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "mail/CMailDatabase.h"
#include "mailbox/CImapServer.h"
#include "mailbox/CMimePart.h"
#include "mailbox/ImapSession.h"
#include "mailbox/ImapStrings.h"
#include "mailbox/MessageFile.h"
#include "mailbox/MessageLines.h"
#include "platform/Clocks.h"
#include "server/EnglishDates.h"
#include "server/CServer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

constexpr int64_t kSeen = ImapMessageEntry::kSeenFlag;

// The text of the row that FETCH keeps for a structure item: 0 ENVELOPE, 1 BODY, 2 BODYSTRUCTURE.
template <typename Entry>
auto& KeptText(Entry& entry, int structure) {
    // An empty text means that none was made yet: NeedsFile and StructureText both rely on that.
    // The template gives a const reference for reading and a writable one for Stored.
    return structure == 0 ? entry.Envelope : structure == 1 ? entry.Body : entry.BodyStructure;
}

// The time is written in UTC, so the zone can be the fixed "+0000"; an imapDate of 0 gives
// "01-Jan-1970 00:00:00 +0000". The month comes from a table of English names because IMAP wants
// those in any locale.
std::string InternalDate(int64_t imapDate) {
    const std::time_t when = static_cast<std::time_t>(imapDate);
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "INTERNALDATE \"%02d-%s-%04d %02d:%02d:%02d +0000\"", utc.tm_mday,
                  EnglishMonthName(utc.tm_mon), utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// Builds the item name that the response repeats before its literal. Parts 1 and 2 with code 5
// give "BODY[1.2.MIME]"; no parts, code 2 and the names From and To give "BODY[HEADER.FIELDS (From
// To)]".
std::string SectionLabel(const FetchSection& section) {
    if (section.rfc822) {
        // Indexed by the section code; 2, 3 and 5 have no RFC822 spelling, so their entries are
        // empty.
        static const char* const names[] = {"RFC822", "RFC822.HEADER", "", "", "RFC822.TEXT", ""};
        return names[section.code];
    }
    std::string label = "BODY[";
    for (size_t i = 0; i < section.parts.size(); ++i) {
        if (i > 0) label += '.';
        label += std::to_string(section.parts[i]);
    }
    static const char* const suffixes[] = {"", "HEADER", "HEADER.FIELDS", "HEADER.FIELDS.NOT", "TEXT", "MIME"};
    if (section.code != 0) {
        if (!section.parts.empty()) label += '.';
        label += suffixes[section.code];
    }
    if (section.code == 2 || section.code == 3) {
        label += " (";
        for (size_t i = 0; i < section.headerNames.size(); ++i) {
            if (i > 0) label += ' ';
            label += section.headerNames[i];
        }
        label += ')';
    }
    label += ']';
    // Only the origin is repeated, as "<100>": the length is told by the literal itself. A
    // negative partialFirst means that no partial was asked for.
    if (section.partialFirst >= 0) label += "<" + std::to_string(section.partialFirst) + ">";
    return label;
}

// Codes 1, 2 and 3 all locate the whole header; for 2 and 3 PlanSection then filters its fields.
CMimePart::Section SectionKind(int code) {
    switch (code) {
    case 0: return CMimePart::Section::kWhole;
    case 4: return CMimePart::Section::kText;
    case 5: return CMimePart::Section::kMime;
    default: return CMimePart::Section::kHeader;
    }
}

// Compares the name before the colon, without the blanks that may precede it and in any letter
// case: "Subject : x" is listed by "SUBJECT". A line with no colon is not listed, so
// HEADER.FIELDS.NOT keeps it.
bool Listed(const std::vector<std::string>& names, std::string_view field) {
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = field.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    for (const std::string& listed : names)
        if (StrEqualsNoCase(listed, name)) return true;
    return false;
}

// HEADER.FIELDS and HEADER.FIELDS.NOT: the header's fields, each with its
// continuation lines, that are (or are not) listed, and the empty line.
bool FilterHeader(const MessageFile& file, const CMimePart::Range& range, const FetchSection& section,
                  std::string& out) {
    // Lives across lines, since a continuation line takes the decision made for the field above
    // it.
    bool keep = false;
    const bool read = ReadMessageLines(
        file,
        [&](std::string_view line, uint64_t) {
            // The first empty line ends the header; it is not copied here, as one is appended
            // after the reading.
            if (line.empty()) return false;
            // The comparison turns the answer round for code 3: a listed field is kept when the
            // code is 2, an unlisted one when it is not.
            if (line[0] != ' ' && line[0] != '\t') keep = Listed(section.headerNames, line) == (section.code == 2);
            if (keep) {
                out.append(line);
                out += "\r\n";
            }
            return true;
        },
        range.begin, range.end);
    // Added even if no field matched, so the smallest result is these two bytes and not an empty
    // literal.
    out += "\r\n";
    return read;
}

// The file's size without opening it; the row's when the file is gone.
uint64_t StatSize(const std::string& path, int64_t rowSize) {
    // Any failure of stat falls back to the row's size, not just a missing file.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : static_cast<uint64_t>(rowSize);
}

} // namespace

// One message while its response is planned: its row, its open file, and
// its part tree, read from that file when an item first needs it.
struct ImapFetch::Message {
    size_t position;
    // Refers into the session's list. That holds because a Message lives only within PlanMessage,
    // and nothing there changes the list.
    const ImapMessageEntry& entry;
    // Shared with the output: a queued range still needs the descriptor after this Message is
    // gone. It is null when NeedsFile saw no use for it.
    std::shared_ptr<const MessageFile> file;
    std::unique_ptr<CMimePart> tree;
    // False once a read of the file failed: the message can't be answered.
    bool readable = true;

    // Needs an open file. A failed read still gives back a tree, closed by EndOfMessage but
    // incomplete, so callers must look at `readable` before they use what they find in it.
    const CMimePart& Tree() {
        if (tree) return *tree;
        // Set before the reading, so a second item finds this tree and does not read the file
        // again, even after a failure.
        tree = std::make_unique<CMimePart>();
        CMimePart& root = *tree;
        if (!ReadMessageLines(*file, [&root](std::string_view line, uint64_t rawLength) {
                root.ParseLine(line, rawLength);
                return true;
            }))
            readable = false;
        root.EndOfMessage();
        return root;
    }
};

// lastStore_ starts at the time of construction, so the first stall too waits out the whole
// kStallStoreGap.
ImapFetch::ImapFetch(ImapSession& session, std::vector<FetchItemSpec> items, std::vector<size_t> positions,
                     bool uid)
    : session_(session), items_(std::move(items)), positions_(std::move(positions)), uid_(uid),
      setsSeen_(!session.readOnly && std::any_of(items_.begin(), items_.end(), [](const FetchItemSpec& spec) {
                    return spec.item == ImapCommands::kBodySectionItem && !spec.section.peek;
                })),
      lastStore_(platform::SteadyNow()) {}

ImapFetch::~ImapFetch() {
    // completed_ is set only after Fill made its own store, so this one serves responses cut
    // short. Entries still in announced_ are not stored: nobody reported them as handed over.
    if (completed_) return;
    // An exception that left a destructor would end the process.
    try {
        Store();
    } catch (...) {
        // A \Seen not stored leaves its message unseen, which a client sets again.
    }
}

void ImapFetch::BeginSlice() { slice_.emplace(kSliceMessages); }

bool ImapFetch::SliceSpent() const { return slice_ && !slice_->Left(); }

bool ImapFetch::Fill(std::string& out, size_t limit) {
    // Must come first: appended_ still holds the total of the earlier calls here, and nothing this
    // call appends may count as sent yet.
    SentUpTo(appended_);
    lastCallStart_ = appended_;
    // After a store that failed, the next waits the gap: each may wait for the index.
    if ((sent_.size() >= kStoreAfter || pendingTexts_.size() >= kStoreAfter) &&
        (!storeFailed_ || platform::SteadyNow() - lastStore_ >= kStallStoreGap))
        Store();
    const size_t start = out.size();
    bool filled = true;
    while (out.size() < limit) {
        if (output_.Empty()) {
            if (completed_) break;
            if (next_ < positions_.size()) {
                // While nothing was appended, a batch is planned even in a spent slice, so a call
                // can't return without having moved the response on. A batch whose messages are
                // all gone queues nothing, and the loop then plans another.
                if (out.size() > start && SliceSpent()) break;
                PlanBatch();
                continue;
            }
            // The completion follows the store of the \Seen its responses
            // said, once they are handed out: a client that reads it finds
            // them marked in any session.
            if (!announced_.empty()) break;
            Store();
            output_.AddText(Completion());
            // The loop goes round once more to hand out the completion line; when output_ is empty
            // again, this flag ends it.
            completed_ = true;
            continue;
        }
        if (!output_.Fill(out, limit)) {
            filled = false;
            break;
        }
    }
    // Counted after a failed fill as well, so that Sent can still confirm the responses that went
    // out whole before the failing one.
    appended_ += out.size() - start;
    return filled;
}

// `bytes` counts from the start of the last Fill. If that began at 5000 and ended at 9000,
// Sent(3000) confirms the responses that end at 8000 or before; the minimum keeps a larger count
// from confirming bytes not yet appended.
void ImapFetch::Sent(size_t bytes) { SentUpTo(std::min<uint64_t>(lastCallStart_ + bytes, appended_)); }

std::optional<std::chrono::milliseconds> ImapFetch::Stalled(size_t bytes) {
    Sent(bytes);
    if (sent_.empty()) return std::nullopt;
    const auto due = lastStore_ + kStallStoreGap;
    const auto now = platform::SteadyNow();
    // Rounded up: with 0.4 ms left, a wait of 0 would bring the caller back before the store is
    // due.
    if (now < due) return std::chrono::ceil<std::chrono::milliseconds>(due - now);
    Store();
    return std::nullopt;
}

// Queue adds the entries in the order of their ends, so looking at the front is enough. A response
// that ends exactly at `bytes` was sent whole.
void ImapFetch::SentUpTo(uint64_t bytes) {
    while (!announced_.empty() && announced_.front().end <= bytes) {
        sent_.push_back(announced_.front().position);
        announced_.pop_front();
    }
}

// When some messages were gone and others unreadable, the answer for the gone ones wins.
std::string ImapFetch::Completion() const {
    if (gone_) return session_.tag + kGoneEnd;
    if (unreadable_) return session_.tag + kUnreadableEnd;
    return session_.tag + (uid_ ? " OK UID FETCH completed\r\n" : " OK FETCH completed\r\n");
}

void ImapFetch::PlanBatch() {
    std::vector<Answer> batch;
    uint64_t bytes = 0;
    // The limits are tested before each message, so the last one may overshoot: after a file of
    // 200 KB, one of 5 MB still joins the batch, and then it ends. Messages that need no file add
    // no bytes; for them the message count is the limit. The first message is planned even in a
    // spent slice.
    for (size_t planned = 0; next_ < positions_.size() && planned < kBatchMessages && bytes < kBatchBytes &&
                             !(planned > 0 && SliceSpent());
         ++planned) {
        const size_t position = positions_[next_++];
        if (slice_) slice_->Spend();
        Answer answer{position, {}, 0, false};
        switch (PlanMessage(answer, bytes)) {
        case Planned::kAnswered:
            batch.push_back(std::move(answer));
            break;
        case Planned::kGone:
            // The half-made answer is dropped and the batch goes on; only the completion line
            // tells of it.
            gone_ = true;
            break;
        case Planned::kUnreadable:
            unreadable_ = true;
            CServer::LogRepeatedFailure(
                "CImapServer",
                CLogFile::TextLine("Error reading mail file for FETCH: %s:",
                                   (session_.mailboxPath + "/" + session_.messages[position].FileName).c_str()));
            break;
        }
    }
    for (Answer& answer : batch) Queue(answer);
}

// A command for flags, UID, date or size alone opens no file, nor does one whose structure texts
// are all kept in the row.
bool ImapFetch::NeedsFile(const ImapMessageEntry& entry) const {
    return std::any_of(items_.begin(), items_.end(), [&entry](const FetchItemSpec& spec) {
        return spec.item == ImapCommands::kBodySectionItem ||
               ((spec.item == ImapCommands::kEnvelopeItem || spec.item == ImapCommands::kBodyStructureItem) &&
                KeptText(entry, spec.structure).empty());
    });
}

ImapFetch::Planned ImapFetch::PlanMessage(Answer& answer, uint64_t& bytes) {
    const ImapMessageEntry& entry = session_.messages[answer.position];
    const std::string path = session_.mailboxPath + "/" + entry.FileName;
    Message message{answer.position, entry, nullptr, nullptr, true};
    if (NeedsFile(entry)) {
        bool missing = false;
        message.file = MessageFile::Open(path, &missing);
        // `missing` tells a file that is gone from one that would not open; the two lead to
        // different completion lines.
        if (!message.file) return missing ? Planned::kGone : Planned::kUnreadable;
        bytes += message.file->Size();
    }
    answer.flags = entry.Flags;
    answer.items.resize(items_.size());
    bool seen = false;
    for (size_t k = 0; k < items_.size(); ++k) {
        const FetchItemSpec& spec = items_[k];
        ImapOutput& made = answer.items[k];
        switch (spec.item) {
        case ImapCommands::kFlagsItem:
            // Left empty: whether \Seen must be shown is known only after all items were planned,
            // and FLAGS may stand before the body section. Queue writes the text in this place.
            break;
        case ImapCommands::kInternalDateItem:
            made.AddText(InternalDate(entry.ImapDate));
            break;
        case ImapCommands::kSizeItem: {
            // The size BODY[] sends: the bytes of the file it is read from.
            const uint64_t size = message.file ? message.file->Size() : StatSize(path, entry.Size);
            made.AddText("RFC822.SIZE " + std::to_string(size));
            break;
        }
        case ImapCommands::kUidItem:
            made.AddText("UID " + std::to_string(entry.ImapUid));
            break;
        case ImapCommands::kEnvelopeItem:
        case ImapCommands::kBodyStructureItem:
            made.AddText(StructureText(message, spec.structure));
            break;
        case ImapCommands::kBodySectionItem:
            // A section that does not exist is answered with an empty literal but does not count
            // as reading the message.
            if (PlanSection(message, spec.section, made) && !spec.section.peek) seen = true;
            break;
        }
        // Tested after each item, so a message whose file fails halfway is left out whole, along
        // with the items already made.
        if (!message.readable) return Planned::kUnreadable;
    }
    answer.setsSeen = seen && !session_.readOnly;
    return Planned::kAnswered;
}

void ImapFetch::Queue(Answer& answer) {
    // A \Seen this command sets is shown in its own response, so that a
    // client need not fetch the flags again.
    const bool newlySeen = answer.setsSeen && !(answer.flags & kSeen);
    const std::string flags =
        "FLAGS (" + CImapServer::FlagNames(static_cast<uint64_t>(answer.flags | (newlySeen ? kSeen : 0))) + ")";
    output_.AddText("* " + std::to_string(answer.position + 1) + " FETCH (");
    bool flagsShown = false;
    for (size_t k = 0; k < items_.size(); ++k) {
        if (k > 0) output_.AddText(" ");
        if (items_[k].item == ImapCommands::kFlagsItem) {
            output_.AddText(flags);
            flagsShown = true;
        } else {
            output_.Append(std::move(answer.items[k]));
        }
    }
    // Without a FLAGS item the new flags follow the last item: BODY[] of an unseen message ends in
    // " FLAGS (\Seen)" plus whatever other flags it has.
    if (newlySeen && !flagsShown) output_.AddText(" " + flags);
    output_.AddText(")\r\n");
    // Recorded after the closing bracket, so that the end takes in the whole response. It depends
    // on setsSeen, not newlySeen: the row may have lost \Seen since the session read it, and
    // Stored looks at the row.
    if (answer.setsSeen) announced_.push_back({output_.Added(), answer.position});
}

// ENVELOPE, BODY and BODYSTRUCTURE come from the text kept in the row, or
// from the message's tree; a text made from a readable file is kept.
std::string ImapFetch::StructureText(Message& message, int structure) {
    static const char* const prefixes[] = {"ENVELOPE ", "BODY ", "BODYSTRUCTURE "};
    const std::string& kept = KeptText(message.entry, structure);
    if (!kept.empty()) return prefixes[structure] + kept;
    const CMimePart& tree = message.Tree();
    std::string text;
    // One builder makes both forms: its flag is true for BODY (1) and false for BODYSTRUCTURE (2).
    if (structure == 0)
        tree.BuildEnvelope(text);
    else
        tree.BuildBodyStructure(text, structure == 1);
    // A text from a half-read file would be served from the row by later commands, so it is not
    // kept; PlanMessage drops the answer it was made for.
    if (message.readable) pendingTexts_.push_back({message.position, structure, text});
    return prefixes[structure] + text;
}

// One body section: its label and literal, the bytes read from the file as
// they are sent.
bool ImapFetch::PlanSection(Message& message, const FetchSection& section, ImapOutput& output) {
    const std::string label = SectionLabel(section) + " ";
    // The whole message is the whole file, so BODY[] and RFC822 go out without parsing it.
    const CMimePart::Range range = section.parts.empty() && section.code == 0
                                       ? CMimePart::Range{0, message.file->Size(), true}
                                       : message.Tree().FindSection(section.parts, SectionKind(section.code));
    // A part that is not there gets an empty literal. After a failed read this text is of no
    // account, as PlanMessage discards the answer.
    if (!message.readable || !range.found) {
        output.AddText(label + "{0}\r\n");
        return false;
    }
    // Clamps a partial to the section. Of 1000 bytes, an origin of 900 with a count of 500 gives
    // 100 bytes from 900; an origin of 2000 becomes 1000 with none left. Clamping `first` before
    // the subtraction keeps it from wrapping round.
    const auto cut = [&section](uint64_t size, uint64_t& first, uint64_t& count) {
        first = 0;
        count = size;
        if (section.partialFirst < 0) return;
        first = std::min(static_cast<uint64_t>(section.partialFirst), size);
        count = std::min(static_cast<uint64_t>(section.partialCount), size - first);
    };
    uint64_t first = 0, count = 0;
    if (section.code == 2 || section.code == 3) {
        // The chosen fields need not lie together in the file, so they are gathered in memory, and
        // a partial is cut from the filtered text.
        std::string fields;
        if (!FilterHeader(*message.file, range, section, fields)) {
            message.readable = false;
            return false;
        }
        cut(fields.size(), first, count);
        std::string text = label;
        AppendImapLiteral(text, std::string_view(fields).substr(first, count));
        output.AddText(text);
        return true;
    }
    cut(range.Size(), first, count);
    output.AddText(label + "{" + std::to_string(count) + "}\r\n");
    // The end is exclusive and the length must equal the announced count: a section at 300 with
    // first 50 and count 100 sends bytes 350 up to 450.
    output.AddFile(message.file, range.begin + first, range.begin + first + count);
    return true;
}

// Texts made from the files are kept in the session's list and in the
// rows; reading a section without PEEK sets \Seen on the row's current
// flags, in a mailbox opened for writing only.
void ImapFetch::Store() {
    std::vector<Text> texts = std::exchange(pendingTexts_, {});
    std::vector<size_t> seen = std::exchange(sent_, {});
    // With nothing waiting, no database is opened and the store counts as a success.
    storeFailed_ = (!texts.empty() || !seen.empty()) && !Stored(texts, seen);
    if (storeFailed_) {
        // Kept for the next store: at the next stall, the completion or the end.
        pendingTexts_.insert(pendingTexts_.end(), std::make_move_iterator(texts.begin()),
                             std::make_move_iterator(texts.end()));
        sent_.insert(sent_.end(), seen.begin(), seen.end());
    }
    // Set after a failure too: Fill measures its wait before the next attempt from here.
    lastStore_ = platform::SteadyNow();
}

bool ImapFetch::Stored(const std::vector<Text>& texts, const std::vector<size_t>& seen) {
    // Done before the index is opened, as the texts hold whatever becomes of the store; a retry
    // sets the same ones again. The flags below wait for the commit.
    for (const Text& kept : texts) KeptText(session_.messages.Own()[kept.position], kept.structure) = kept.text;
    CMailDatabase database;
    if (!database.Open(session_.mailboxPath + "/Mail3.db")) return false;
    // One transaction: each commit of the index is synced.
    const char* errorLine = "Error updateing Maildatabase: %s:";
    std::vector<std::pair<size_t, int64_t>> flags;
    try {
        database.BeginTransaction();
        for (const Text& kept : texts) {
            const int64_t uid = session_.messages[kept.position].ImapUid;
            if (kept.structure == 0)
                database.SetEnvelope(uid, kept.text);
            else if (kept.structure == 1)
                database.SetBody(uid, kept.text);
            else
                database.SetBodyStructure(uid, kept.text);
        }
        errorLine = "Error on updating imapflag in Maildatabase: %s:";
        for (size_t position : seen) {
            const int64_t uid = session_.messages[position].ImapUid;
            // Read inside the transaction, because another session may have changed the row since
            // this one loaded it. Only \Seen is added to what the row holds now, so a flag set
            // elsewhere survives.
            const std::optional<int64_t> row = database.GetFlags(uid);
            // The row was expunged meanwhile. It counts as dealt with and is not kept for a retry.
            if (!row) continue;
            if (!(*row & kSeen)) database.SetFlags(uid, *row | kSeen);
            // Noted even when the row already had \Seen, so the session's copy catches up with it.
            flags.emplace_back(position, *row | kSeen);
        }
        if (!database.Commit()) return false;
    } catch (const MailDatabaseError& error) {
        // The close rolls the transaction back.
        CServer::LogRepeatedFailure("CImapServer", CLogFile::TextLine(errorLine, error.what()));
        return false;
    }
    // The session's flags follow the rows' once they hold; an unchanged entry stays shared.
    for (const auto& [position, now] : flags)
        if (session_.messages[position].Flags != now) session_.messages.Own()[position].Flags = now;
    return true;
}
