// The numbering of a folder's new files: on after the last number handed
// out, round the range, listing the folder only when it must.
#include "mail/MailFileNumbers.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using Claim = MailFileNumbers::Claim;

// A folder's numbers in use, and how often it was listed.
struct Folder {
    std::set<uint32_t> files;
    int listings = 0;
    bool readable = true;

    MailFileNumbers::Lister Lister() {
        return [this](std::vector<bool>& taken) {
            ++listings;
            taken.assign(MailFileNumbers::kHighest + 1, false);
            for (uint32_t number : files) taken[number] = true;
            return readable;
        };
    }
    // Makes the file of a free number, as an exclusive create does.
    MailFileNumbers::Claimer Creator() {
        return [this](uint32_t number) { return files.insert(number).second ? Claim::kClaimed : Claim::kTaken; };
    }
};

uint32_t Take(MailFileNumbers& numbers, Folder& folder) {
    uint32_t number = 0;
    return numbers.Take(folder.Lister(), folder.Creator(), number) ? number : 0;
}

// The fault this guards against: the message deleted last left the highest
// number free, and the next new message got its name while other sessions
// still fetched the deleted one by it.
TEST(MailFileNumbers, DeletedNumbersAreNotHandedOutAgainAndTheFolderIsListedOnce) {
    Folder folder{{1, 2, 5}};
    MailFileNumbers numbers;
    EXPECT_EQ(Take(numbers, folder), 6u);
    EXPECT_EQ(Take(numbers, folder), 7u);
    folder.files.erase(7);
    folder.files.erase(6);
    folder.files.erase(2);
    EXPECT_EQ(Take(numbers, folder), 8u);
    EXPECT_EQ(Take(numbers, folder), 9u);
    EXPECT_EQ(folder.listings, 1);
}

TEST(MailFileNumbers, ANameAnotherProcessTookSendsTheCursorPastWhatItMade) {
    Folder folder{{3}};
    MailFileNumbers numbers;
    EXPECT_EQ(Take(numbers, folder), 4u);
    folder.files.insert({5, 6, 9});
    EXPECT_EQ(Take(numbers, folder), 10u);
    EXPECT_EQ(folder.listings, 2);
}

TEST(MailFileNumbers, RoundTheRangeTheFreeNumbersComeInTurn) {
    Folder folder{{2, 99998}};
    MailFileNumbers numbers;
    EXPECT_EQ(Take(numbers, folder), 99999u);
    // Round the range: the gaps are listed once, then followed in turn.
    EXPECT_EQ(Take(numbers, folder), 1u);
    EXPECT_EQ(Take(numbers, folder), 3u);
    folder.files.erase(1);
    EXPECT_EQ(Take(numbers, folder), 4u);
    EXPECT_EQ(folder.listings, 2);
}

TEST(MailFileNumbers, FullFoldersUnreadableFoldersAndFailedClaimsGiveNothing) {
    Folder full;
    for (uint32_t n = 1; n <= MailFileNumbers::kHighest; ++n) full.files.insert(n);
    MailFileNumbers numbers;
    EXPECT_EQ(Take(numbers, full), 0u);
    // A number freed meanwhile is found by listing again.
    full.files.erase(500);
    EXPECT_EQ(Take(numbers, full), 500u);

    Folder unreadable;
    unreadable.readable = false;
    MailFileNumbers fresh;
    EXPECT_EQ(Take(fresh, unreadable), 0u);

    Folder folder;
    uint32_t number = 0;
    EXPECT_FALSE(fresh.Take(folder.Lister(), [](uint32_t) { return Claim::kFailed; }, number));
    EXPECT_TRUE(folder.files.empty());
}

} // namespace
