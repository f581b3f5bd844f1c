#pragma once
// The NNTP commands in the order HELP lists them, and the keywords of LIST.
#include <string>

struct NntpCommand {
    const char* name;
    int id;
};

class NntpCommandTable {
public:
    enum Id {
        kArticle = 1, kBody, kHead, kStat, kGroup, kHelp, kIhave, kLast, kList, kNewGroups, kNewNews, kNext,
        kPost, kQuit, kSlave, kCheck, kMode, kTakeThis, kXReplic, kListGroup, kXgTitle, kXhdr, kXindex,
        kXover, kXpat, kXpath, kXrover, kXthread, kAuthInfo, kDate
    };
    enum ListId {
        kListActive = 1, kListActiveTimes, kListDistributions, kListDistribPats, kListNewsgroups,
        kListOverviewFmt, kListSubscriptions, kListExtensions
    };

    // The id of a command word, letter case ignored; 0 when unknown.
    static int Find(const std::string& word);
    // The id of a LIST keyword, letter case ignored; 0 when unknown.
    static int FindListKeyword(const std::string& word);
    // "100 help text follows", every name, and ".".
    static std::string HelpText();
};
