/*
 * Turns command words and LIST keywords into ids and builds the HELP reply. Both lookups run the
 * same linear search, each over its own constant table. The two sets of ids overlap, since both
 * enums start at 1, so an id means something only together with the lookup that gave it. HELP is
 * built from the command table, so a row added there is both recognised and listed.
 */
#include "news/NntpCommandTable.h"
#include "foundation/StringHelpers.h"

#include "news/NewsFields.h"

#include <iterator>

namespace {

// Each row carries its own id, so moving a row changes the HELP order but not what Find returns.
const NntpCommand kCommands[] = {
    {"ARTICLE", NntpCommandTable::kArticle},   {"BODY", NntpCommandTable::kBody},
    {"HEAD", NntpCommandTable::kHead},         {"STAT", NntpCommandTable::kStat},
    {"GROUP", NntpCommandTable::kGroup},       {"HELP", NntpCommandTable::kHelp},
    {"IHAVE", NntpCommandTable::kIhave},       {"LAST", NntpCommandTable::kLast},
    {"LIST", NntpCommandTable::kList},         {"NEWGROUPS", NntpCommandTable::kNewGroups},
    {"NEWNEWS", NntpCommandTable::kNewNews},   {"NEXT", NntpCommandTable::kNext},
    {"POST", NntpCommandTable::kPost},         {"QUIT", NntpCommandTable::kQuit},
    {"SLAVE", NntpCommandTable::kSlave},       {"CHECK", NntpCommandTable::kCheck},
    {"MODE", NntpCommandTable::kMode},         {"TAKETHIS", NntpCommandTable::kTakeThis},
    {"XREPLIC", NntpCommandTable::kXReplic},   {"LISTGROUP", NntpCommandTable::kListGroup},
    {"XGTITLE", NntpCommandTable::kXgTitle},   {"XHDR", NntpCommandTable::kXhdr},
    {"XINDEX", NntpCommandTable::kXindex},     {"XOVER", NntpCommandTable::kXover},
    {"XPAT", NntpCommandTable::kXpat},         {"XPATH", NntpCommandTable::kXpath},
    {"XROVER", NntpCommandTable::kXrover},     {"XTHREAD", NntpCommandTable::kXthread},
    {"AUTHINFO", NntpCommandTable::kAuthInfo}, {"DATE", NntpCommandTable::kDate},
};

const NntpCommand kListKeywords[] = {
    {"ACTIVE", NntpCommandTable::kListActive},
    {"ACTIVE.TIMES", NntpCommandTable::kListActiveTimes},
    {"DISTRIBUTIONS", NntpCommandTable::kListDistributions},
    {"DISTRIB.PATS", NntpCommandTable::kListDistribPats},
    {"NEWSGROUPS", NntpCommandTable::kListNewsgroups},
    {"OVERVIEW.FMT", NntpCommandTable::kListOverviewFmt},
    {"SUBSCRIPTIONS", NntpCommandTable::kListSubscriptions},
    {"EXTENSIONS", NntpCommandTable::kListExtensions},
};

// N is deduced from the array, so a new row needs no count kept in step.
template <size_t N>
int FindIn(const NntpCommand (&table)[N], const std::string& word) {
    for (const NntpCommand& entry : table)
        if (StrEqualsNoCase(word, entry.name)) return entry.id;
    // 0 can stand for unknown because neither enum uses it.
    return 0;
}

} // namespace

int NntpCommandTable::Find(const std::string& word) { return FindIn(kCommands, word); }

int NntpCommandTable::FindListKeyword(const std::string& word) { return FindIn(kListKeywords, word); }

std::string NntpCommandTable::HelpText() {
    std::string text = "100 help text follows\r\n";
    for (const NntpCommand& entry : kCommands) text += std::string(entry.name) + "\r\n";
    // No name begins with a dot, so the names need no dot stuffing before this end line.
    return text + ".\r\n";
}
