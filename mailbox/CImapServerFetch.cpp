// FETCH and UID FETCH: the items other than body sections are built while
// the command is parsed, one text per resolved message; body sections are
// planned when the command is complete and read from the file only while
// the response goes out (ImapOutput).
#include "mailbox/CImapServer.h"

#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "mail/CMailDatabase.h"
#include "mailbox/ImapParseContext.h"
#include "mailbox/ImapStrings.h"
#include "mailbox/MessageLines.h"
#include "server/EnglishDates.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

namespace {

constexpr int64_t kSeen = 1;

std::string MessagePath(const ImapSession& session, const ImapMessageEntry& entry) {
    return session.mailboxPath + "/" + entry.FileName;
}

// The text of the row that FETCH keeps for an item: kind 0 ENVELOPE, 1 BODY, 2 BODYSTRUCTURE.
template <typename Entry>
auto& KeptText(Entry& entry, int kind) {
    return kind == 0 ? entry.Envelope : kind == 1 ? entry.Body : entry.BodyStructure;
}

std::string InternalDate(int64_t imapDate) {
    const std::time_t when = static_cast<std::time_t>(imapDate);
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "INTERNALDATE \"%02d-%s-%04d %02d:%02d:%02d +0000\"", utc.tm_mday,
                  EnglishMonthName(utc.tm_mon), utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// The message's size as BODY[] sends it: the file's bytes.
uint64_t MessageSize(const ImapSession& session, const ImapMessageEntry& entry) {
    std::error_code error;
    const auto size = std::filesystem::file_size(MessagePath(session, entry), error);
    return error ? static_cast<uint64_t>(entry.Size) : static_cast<uint64_t>(size);
}

// The part numbers and the kind of a section code: 10 for every number.
void DecodeSection(ImapParseContext& context, int code, FetchSection& section) {
    const size_t count = std::min<size_t>(static_cast<size_t>(code / 10), context.strings.size());
    section.code = code % 10;
    for (size_t i = context.strings.size() - count; i < context.strings.size(); ++i)
        section.parts.push_back(static_cast<uint32_t>(std::strtoul(context.strings[i].c_str(), nullptr, 10)));
    context.strings.resize(context.strings.size() - count);
    section.headerNames = std::move(context.headerNames);
    context.headerNames.clear();
    section.partialFirst = context.partialFirst;
    section.partialCount = context.partialSecond;
    context.partialFirst = context.partialSecond = -1;
}

std::string SectionLabel(const FetchSection& section) {
    if (section.rfc822) {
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
    if (section.partialFirst >= 0) label += "<" + std::to_string(section.partialFirst) + ">";
    return label;
}

CMimePart::Section SectionKind(int code) {
    switch (code) {
    case 0: return CMimePart::Section::kWhole;
    case 4: return CMimePart::Section::kText;
    case 5: return CMimePart::Section::kMime;
    default: return CMimePart::Section::kHeader;
    }
}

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
bool FilterHeader(const std::string& path, const CMimePart::Range& range, const FetchSection& section,
                  std::string& out) {
    bool keep = false;
    return ReadMessageLines(
               path,
               [&](std::string_view line, uint64_t) {
                   if (line.empty()) return false;
                   if (line[0] != ' ' && line[0] != '\t') keep = Listed(section.headerNames, line) == (section.code == 2);
                   if (keep) {
                       out.append(line);
                       out += "\r\n";
                   }
                   return true;
               },
               range.begin, range.end) &&
           (out += "\r\n", true);
}

} // namespace

MessageTree& CImapServer::TreeOf(ImapParseContext& context, size_t index) {
    if (context.trees.size() < context.messages.size()) context.trees.resize(context.messages.size());
    MessageTree& tree = context.trees[index];
    if (tree.root) return tree;
    tree.root = std::make_unique<CMimePart>();
    CMimePart& root = *tree.root;
    tree.readable = ReadMessageLines(MessagePath(*context.session, *context.messages[index]),
                                     [&root](std::string_view line, uint64_t rawLength) {
                                         root.ParseLine(line, rawLength);
                                         return true;
                                     });
    root.EndOfMessage();
    return tree;
}

// ENVELOPE, BODY and BODYSTRUCTURE come from the cached text of the row, or
// from the message's tree; a text made from a readable file is cached.
void CImapServer::AddStructureItem(ImapParseContext& context, FetchItemTexts& item, int kind) {
    static const char* const prefixes[] = {"ENVELOPE ", "BODY ", "BODYSTRUCTURE "};
    std::vector<std::pair<int64_t, std::string>> computed;
    for (size_t m = 0; m < context.messages.size(); ++m) {
        const std::string& cached = KeptText(*context.messages[m], kind);
        if (!cached.empty()) {
            item.texts.push_back(prefixes[kind] + cached);
            continue;
        }
        MessageTree& tree = TreeOf(context, m);
        std::string text;
        if (kind == 0)
            tree.root->BuildEnvelope(text);
        else
            tree.root->BuildBodyStructure(text, kind == 1);
        item.texts.push_back(prefixes[kind] + text);
        if (!tree.readable) continue;
        ImapMessageEntry& entry = context.Writable(m);
        computed.emplace_back(entry.ImapUid, text);
        KeptText(entry, kind) = std::move(text);
    }
    if (computed.empty()) return;
    CMailDatabase database;
    if (!database.Open(context.session->mailboxPath + "/Mail3.db")) return;
    try {
        database.BeginTransaction();
        for (const auto& [uid, text] : computed) {
            if (kind == 0)
                database.SetEnvelope(uid, text);
            else if (kind == 1)
                database.SetBody(uid, text);
            else
                database.SetBodyStructure(uid, text);
        }
        database.Commit();
    } catch (const MailDatabaseError& error) {
        g_LogFile.AddLineText("Server.log", "Error updateing Maildatabase: %s:", error.what());
    }
    database.Close();
}

void CImapServer::AddFetchItem(ImapParseContext& context, FetchItem item, int peek, int section, int rfc822) {
    if (!context.session || context.session->loginLevel != 2) return;
    const ImapSession& session = *context.session;
    FetchItemTexts& added = context.fetchItems.emplace_back();
    switch (item) {
    case kBodySectionItem:
        added.isSection = true;
        added.section.peek = peek != 0;
        added.section.rfc822 = rfc822 != 0;
        DecodeSection(context, section, added.section);
        return;
    case kEnvelopeItem:
        AddStructureItem(context, added, 0);
        return;
    case kBodyStructureItem:
        AddStructureItem(context, added, peek != 0 ? 1 : 2);
        return;
    default:
        break;
    }
    for (const ImapMessageEntry* entry : context.messages) {
        switch (item) {
        case kFlagsItem:
            added.isFlags = true;
            added.texts.emplace_back();
            break;
        case kInternalDateItem:
            added.texts.push_back(InternalDate(entry->ImapDate));
            break;
        case kSizeItem:
            added.texts.push_back("RFC822.SIZE " + std::to_string(MessageSize(session, *entry)));
            break;
        default:
            added.texts.push_back("UID " + std::to_string(entry->ImapUid));
            context.uidItem = true;
            break;
        }
    }
}

// One body section of one message: its label and literal, the bytes read
// from the file as they are sent. True when the file gave the section.
bool CImapServer::PlanSection(ImapParseContext& context, size_t index, const FetchSection& section,
                              ImapOutput& output) {
    const std::string path = MessagePath(*context.session, *context.messages[index]);
    std::string label = SectionLabel(section) + " ";
    CMimePart::Range range;
    bool readable = true;
    if (section.parts.empty() && section.code == 0) {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        readable = !error;
        range = CMimePart::Range{0, readable ? static_cast<uint64_t>(size) : 0, readable};
    } else {
        const MessageTree& tree = TreeOf(context, index);
        readable = tree.readable;
        if (readable) range = tree.root->FindSection(section.parts, SectionKind(section.code));
    }
    if (!readable || !range.found) {
        output.AddText(label + "{0}\r\n");
        return false;
    }
    const auto cut = [&section](uint64_t size, uint64_t& first, uint64_t& count) {
        first = 0;
        count = size;
        if (section.partialFirst < 0) return;
        first = std::min(static_cast<uint64_t>(section.partialFirst), size);
        count = std::min(static_cast<uint64_t>(section.partialCount), size - first);
    };
    uint64_t first = 0, count = 0;
    if (section.code == 2 || section.code == 3) {
        std::string fields;
        if (!FilterHeader(path, range, section, fields)) {
            output.AddText(label + "{0}\r\n");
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
    output.AddFile(path, range.begin + first, range.begin + first + count);
    return true;
}

// Reading a section without PEEK sets \Seen, on the row's current flags, in
// a mailbox opened for writing only.
void CImapServer::MarkSeen(ImapParseContext& context, const std::vector<size_t>& read) {
    const ImapSession& session = *context.session;
    if (read.empty() || session.readOnly) return;
    CMailDatabase database;
    if (!database.Open(session.mailboxPath + "/Mail3.db")) return;
    try {
        database.BeginTransaction();
        for (size_t m : read) {
            const int64_t uid = context.messages[m]->ImapUid;
            const std::optional<int64_t> flags = database.GetFlags(uid);
            if (!flags) continue;
            // The session's flags follow the row's; an unchanged entry stays shared.
            if (context.messages[m]->Flags != (*flags | kSeen)) context.Writable(m).Flags = *flags | kSeen;
            if (!(*flags & kSeen)) database.SetFlags(uid, *flags | kSeen);
        }
        database.Commit();
    } catch (const MailDatabaseError& error) {
        g_LogFile.AddLineText("Server.log", "Error on updating imapflag in Maildatabase: %s:", error.what());
    }
    database.Close();
}

void CImapServer::Fetch(ImapParseContext& context) {
    ImapSession& session = *context.session;
    if (session.loginLevel != 2) {
        context.reply = session.tag + kBadSequence;
        return;
    }
    // The UID item comes last in every response of UID FETCH.
    if (context.uid && !context.uidItem) AddFetchItem(context, kUidItem, 0, 0, 0);
    ImapOutput& output = session.output;
    output.Clear();
    std::vector<size_t> read;
    for (size_t m = 0; m < context.messages.size(); ++m) {
        const ImapMessageEntry& entry = *context.messages[m];
        std::vector<ImapOutput> sections(context.fetchItems.size());
        bool seen = false;
        for (size_t k = 0; k < context.fetchItems.size(); ++k) {
            const FetchItemTexts& item = context.fetchItems[k];
            if (item.isSection && PlanSection(context, m, item.section, sections[k]) && !item.section.peek) seen = true;
        }
        // A \Seen this command sets is shown in its own response, so that a
        // client need not fetch the flags again.
        const bool newlySeen = seen && !session.readOnly && !(entry.Flags & kSeen);
        const std::string flags =
            "FLAGS (" + FlagNames(static_cast<uint64_t>(entry.Flags | (newlySeen ? kSeen : 0))) + ")";
        output.AddText("* " + std::to_string(context.SequenceNumber(context.messages[m])) + " FETCH (");
        bool flagsShown = false;
        for (size_t k = 0; k < context.fetchItems.size(); ++k) {
            const FetchItemTexts& item = context.fetchItems[k];
            if (k > 0) output.AddText(" ");
            if (item.isSection) {
                output.Append(std::move(sections[k]));
            } else if (item.isFlags) {
                output.AddText(flags);
                flagsShown = true;
            } else {
                output.AddText(item.texts[m]);
            }
        }
        if (newlySeen && !flagsShown) output.AddText(" " + flags);
        output.AddText(")\r\n");
        if (seen) read.push_back(m);
        // A parsed tree is not needed once its message is planned.
        if (m < context.trees.size()) context.trees[m].root.reset();
    }
    MarkSeen(context, read);
    output.AddText(session.tag + (context.uid ? " OK UID FETCH completed\r\n" : " OK FETCH completed\r\n"));
    session.state = ImapSession::kSending;
}
