/*
 * Drives the fetch of one newsgroup from an upstream NNTP server as a state machine: a reply comes
 * in, the next command goes out in `out`. The path runs from the greeting and an optional login
 * over the description and the overview format to GROUP, then through XOVER and ARTICLE requests
 * until the budget or the list is used up. Progress between calls lives in NewsFetchState, while
 * m_Budget belongs to the object and falls by one for an article asked for.
 */
#include "news/CFetchNews.h"

#include "news/NewsFields.h"

#include <strings.h>

#include <algorithm>
#include <limits>

namespace {

using State = NewsFetchState::CommandState;

const char* const kQuit = "QUIT\r\n";

std::vector<std::string> SplitAtBlanks(const std::string& text) {
    std::vector<std::string> words;
    size_t pos = 0;
    while ((pos = text.find_first_not_of(" \t", pos)) != std::string::npos) {
        const size_t end = text.find_first_of(" \t", pos);
        words.push_back(text.substr(pos, end - pos));
        // Without a further blank `end` is npos: substr clamps the length, and the search from
        // npos ends the loop.
        pos = end;
    }
    return words;
}

std::string RangeCommand(uint64_t first, uint64_t last) {
    return "XOVER " + std::to_string(first) + "-" + std::to_string(last) + "\r\n";
}

uint64_t AddSaturating(uint64_t a, uint64_t b) {
    // Tested before adding, since an unsigned overflow would wrap to a small number and ask for
    // old articles again.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A description becomes one quoted field of "Import.adb".
std::string DescriptionField(std::string text) {
    for (char& c : text) {
        // A CR or LF left in the text would split the entry into two lines of the list, and a
        // double quote would end the quoted field early.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        if (c == '"') c = '\'';
    }
    return text.substr(0, 255);
}

} // namespace

// Answers false, with `out` empty, when the state has no next command, as after QUIT.
bool CFetchNews::ProcessNntpReply(NewsFetchState& state, std::string& out) {
    out.clear();
    // A received or skipped article counts as "220" for the next request.
    const int code = state.readMode == NewsFetchState::kArticle ? 220 : state.reply.Code();
    auto quit = [&] {
        out = kQuit;
        state.commandState = State::kQuit;
        state.readMode = NewsFetchState::kSingleLine;
    };
    switch (state.commandState) {
    case State::kGreeting:
        out = "MODE READER\r\n";
        state.commandState = State::kModeReader;
        return true;
    case State::kModeReader:
        if (!m_User.empty() || !m_Password.empty()) {
            out = "AUTHINFO USER " + m_User + "\r\n";
            state.commandState = State::kAuthUser;
        } else {
            AfterLogin(state, out);
        }
        return true;
    case State::kAuthUser:
        if (code != 381) {
            quit();
            return true;
        }
        out = "AUTHINFO PASS " + m_Password + "\r\n";
        state.commandState = State::kAuthPass;
        return true;
    case State::kAuthPass:
        if (code == 281)
            AfterLogin(state, out);
        else
            quit();
        return true;
    case State::kDescription:
        // A refusal here or for the overview format doesn't end the dialogue: the description
        // stays as it was, and an empty format makes StoredOverviewLine use the standard field
        // order.
        if (code == 215) TakeDescription(state);
        out = "LIST OVERVIEW.FMT\r\n";
        state.readMode = NewsFetchState::kList;
        state.commandState = State::kOverviewFormat;
        return true;
    case State::kOverviewFormat:
        if (code == 215) state.overviewFormat = state.reply.DataLines();
        out = "GROUP " + m_Group + "\r\n";
        state.readMode = NewsFetchState::kSingleLine;
        state.commandState = State::kGroup;
        return true;
    case State::kGroup:
        if (code != 211 || !StartRange(state, out)) quit();
        return true;
    case State::kArticles:
        if (state.readMode == NewsFetchState::kOverview) {
            // An empty range may be refused instead of listed empty; the
            // range is then widened as for an empty list.
            if (code != 224 && code != 420 && code != 423) {
                quit();
                return true;
            }
            TakeOverview(state);
        } else if (code != 220) {
            quit();
            return true;
        }
        if (!NextArticle(state, out)) quit();
        return true;
    default:
        return false;
    }
}

void CFetchNews::AfterLogin(NewsFetchState& state, std::string& out) {
    if (m_DescriptionWanted) {
        out = "LIST NEWSGROUPS " + m_Group + "\r\n";
        state.commandState = State::kDescription;
    } else {
        out = "LIST OVERVIEW.FMT\r\n";
        state.commandState = State::kOverviewFormat;
    }
    state.readMode = NewsFetchState::kList;
}

// Reads "211 count first last group" and asks for the first range; false makes the caller quit.
// With 100 stored last, a server holding 50 to 500 and a budget of 20, the range ends at min(121,
// 500), so XOVER 101-121 is sent.
bool CFetchNews::StartRange(NewsFetchState& state, std::string& out) {
    const auto words = SplitAtBlanks(state.reply.StatusLine());
    if (words.size() < 5) return false;
    const uint64_t serverFirst = news::ArticleNumber(words[2]);
    const uint64_t serverLast = news::ArticleNumber(words[3]);
    GroupIndexRecord stored;
    // Articles are stored only into a group folder the administrator made.
    if (!CNewsBaseFunktion::GroupFolder(m_Group) || !CNewsBaseFunktion::ReadGroupIndex(m_Group, stored)) return false;
    state.firstWanted = std::max(AddSaturating(stored.last, 1), serverFirst);
    state.rangeEnd = std::min(AddSaturating(state.firstWanted, static_cast<uint64_t>(m_Budget)), serverLast);
    // The second test matters when stored.last is the largest number: the saturated sum then
    // equals it, and the same article would be asked for again.
    if (state.firstWanted > state.rangeEnd || serverLast <= stored.last) return false;
    state.serverLast = serverLast;
    state.pendingOverview.clear();
    out = RangeCommand(state.firstWanted, state.rangeEnd);
    state.readMode = NewsFetchState::kOverview;
    state.commandState = State::kArticles;
    return true;
}

// Only lines whose first field is a number of the asked range, each above
// the one before, are kept: the number names the stored file.
void CFetchNews::TakeOverview(NewsFetchState& state) {
    uint64_t previous = 0;
    for (std::string& line : state.reply.DataLines()) {
        const uint64_t number = news::ArticleNumber(line.substr(0, line.find('\t')));
        // For the range 101-121 the numbers 101, 103, 103, 102, 130 leave 101 and 103.
        if (number == 0 || number < state.firstWanted || number > state.rangeEnd || number <= previous) continue;
        previous = number;
        state.pendingOverview.push_back(std::move(line));
    }
}

// With 101-121 asked, a budget of 20 and 5 lines found, the next request is XOVER 101-141. This
// goes on until enough lines are there or rangeEnd reaches serverLast; if the list is still empty
// then, the answer is false.
bool CFetchNews::NextArticle(NewsFetchState& state, std::string& out) {
    const uint64_t budget = static_cast<uint64_t>(m_Budget);
    if (state.serverLast != 0 && state.pendingOverview.size() < budget && state.rangeEnd < state.serverLast) {
        // Too few articles in the range: the widened range is asked again whole.
        state.rangeEnd = std::min(AddSaturating(state.rangeEnd, budget), state.serverLast);
        state.pendingOverview.clear();
        out = RangeCommand(state.firstWanted, state.rangeEnd);
        state.readMode = NewsFetchState::kOverview;
        return true;
    }
    if (state.pendingOverview.empty() || m_Budget <= 0) return false;
    --m_Budget;
    // Zero switches the widening off: from now on a short list means that articles are used up,
    // and a new XOVER would throw the list away.
    state.serverLast = 0;
    const std::string& line = state.pendingOverview.front();
    out = "ARTICLE " + std::to_string(news::ArticleNumber(line.substr(0, line.find('\t')))) + "\r\n";
    state.readMode = NewsFetchState::kArticle;
    return true;
}

// Takes the first line whose group name matches, letter case ignored. UpdateImportEntry takes the
// store lock itself, so this must not run with the lock held.
void CFetchNews::TakeDescription(const NewsFetchState& state) {
    for (const std::string& line : state.reply.DataLines()) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || strcasecmp(line.substr(0, tab).c_str(), m_Group.c_str()) != 0) continue;
        const std::string description = DescriptionField(line.substr(tab + 1));
        CNewsBaseFunktion::UpdateImportEntry(m_Group, false, &description);
        return;
    }
}
