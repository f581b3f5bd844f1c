/*
 * Hands out the five-digit numbers of new mail files, from one shared object per folder and
 * prefix. Take gets a candidate from Next, offers it to the caller's claim and moves the cursor
 * with Pass. While taken_ is empty, every number above last_ counts as free; once List has filled
 * it, Next searches it round the range instead.
 */
#include "mail/MailFileNumbers.h"

#include "platform/FileSystem.h"
#include "platform/FolderSearch.h"

#include <algorithm>
#include <unordered_map>

uint32_t MailFileNumbers::NumberOf(const std::string& name, const std::string& prefix) {
    const size_t digitsAt = prefix.size();
    // The length is checked first, so the reads below stay inside the name. With "In_",
    // "In_00042.mai" gives 42, while "In_000421" gives 0 as its ninth character is no dot.
    if (name.size() < digitsAt + 5 || (name.size() > digitsAt + 5 && name[digitsAt + 5] != '.')) return 0;
    if (!platform::MatchesNoCase(name.substr(0, digitsAt), prefix)) return 0;
    uint32_t number = 0;
    for (size_t i = digitsAt; i < digitsAt + 5; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        number = number * 10 + static_cast<uint32_t>(name[i] - '0');
    }
    return number;
}

MailFileNumbers& MailFileNumbers::Of(const std::string& folder, const std::string& prefix) {
    static std::unordered_map<std::string, MailFileNumbers> numbers;
    return numbers[platform::AbsolutePath(folder) + "/" + prefix];
}

bool MailFileNumbers::Take(const Lister& list, const Claimer& claim, uint32_t& number) {
    bool listedNow = false;
    if (!listed_) {
        if (!List(list)) return false;
        listedNow = true;
    }
    for (;;) {
        const uint32_t candidate = Next();
        if (candidate == 0) {
            // Round the range (the gaps are wanted now), or files may have
            // gone since the last listing.
            const bool roundTheRange = taken_.empty();
            // A filled map listed in this very call means no number is free. An empty one only
            // means the cursor reached 99999: this listing then fills it, even right after another
            // one.
            if ((listedNow && !roundTheRange) || !List(list)) return false;
            listedNow = true;
            continue;
        }
        const Claim outcome = claim(candidate);
        if (outcome == Claim::kFailed) return false;
        Pass(candidate);
        if (outcome == Claim::kClaimed) {
            number = candidate;
            return true;
        }
        // Another process made files here: see which, once per call.
        if (!listedNow) {
            if (!List(list)) return false;
            listedNow = true;
        }
    }
}

uint32_t MailFileNumbers::Next() const {
    if (taken_.empty()) return last_ < kHighest ? last_ + 1 : 0;
    for (uint32_t step = 1; step <= kHighest; ++step) {
        // With last_ at 99999, step 1 gives 99999 % 99999 + 1 = 1, so 0 never comes out.
        const uint32_t candidate = (last_ + step - 1) % kHighest + 1;
        if (!taken_[candidate]) return candidate;
    }
    return 0;
}

bool MailFileNumbers::List(const Lister& list) {
    std::vector<bool> taken;
    if (!list(taken)) return false;
    taken.resize(kHighest + 1, false);
    taken[0] = true;
    uint32_t highest = kHighest;
    while (highest > 0 && !taken[highest]) --highest;
    listed_ = true;
    // With files 3 and 7 and last_ 0, last_ becomes 7 and 8 comes next. A file 99999 makes the map
    // necessary at once.
    if (taken_.empty() && last_ < kHighest && highest < kHighest) {
        // Nothing in use above the cursor: the numbers after it need no list.
        last_ = std::max(last_, highest);
        return true;
    }
    taken_ = std::move(taken);
    return true;
}

void MailFileNumbers::NoteInUse(uint32_t number) {
    if (number == 0 || number > kHighest) return;
    if (taken_.empty())
        last_ = std::max(last_, number);
    else
        taken_[number] = true;
}

void MailFileNumbers::Pass(uint32_t number) {
    last_ = number;
    if (!taken_.empty()) taken_[number] = true;
}
