#pragma once
// The numbers of one folder's "In_" or "Out_" files as this process hands
// them out. Each new file gets the next number after the one handed out
// last, round the range from 99999 back to 1, passing numbers in use: a
// number freed by a deleted message comes back only after every other free
// number of the folder has been handed out; handing out the lowest free
// number instead gave a message deleted by one session's EXPUNGE the name
// of the next APPEND while other sessions still fetched it.
//
// The folder is listed only when nothing is known of it yet, when a name
// turns out to be taken by a file this process did not make, and after the
// numbers went round the range (then the gaps must be known). A listing
// counts the numbers that a session's live message list names as taken,
// their files deleted or not (MailFileHolds): a session never meets another
// message under a name it lists, after a wrap or a restart too. The index
// synchronisation, which runs before any session lists a mailbox, tells the
// numbers it met among files and rows, so a message deleted before this
// process made its first file there is passed too. Not thread safe: the
// mail store's lock guards every use.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class MailFileNumbers {
public:
    static constexpr uint32_t kHighest = 99999;

    // What became of a name offered for a new file.
    enum class Claim { kClaimed, kTaken, kFailed };
    // Fills `taken` (kHighest + 1 entries) with the numbers the folder's
    // files hold; false when the folder can't be read.
    using Lister = std::function<bool(std::vector<bool>& taken)>;
    // Tries to make the file of a number: kTaken when a file of that name
    // exists, kFailed when it can't be made for another reason.
    using Claimer = std::function<Claim(uint32_t number)>;

    // Offers numbers to `claim`, from the one after the last handed out,
    // until one is claimed: true with `number`. False when every number is
    // in use, the folder can't be listed or a claim failed.
    bool Take(const Lister& list, const Claimer& claim, uint32_t& number);
    // A file or index row of this number was seen: it is not handed out
    // before the numbers went round the range.
    void NoteInUse(uint32_t number);

    // The numbers of `prefix` files ("In_", "Out_") in the native `folder`,
    // one per folder however its path is spelled; kept while the process runs.
    static MailFileNumbers& Of(const std::string& folder, const std::string& prefix);
    // The number of a name "<prefix>NNNNN" or "<prefix>NNNNN.<anything>",
    // prefix in any letter case; 0 for every other name.
    static uint32_t NumberOf(const std::string& name, const std::string& prefix);

private:
    // The candidate after `last_`; 0 when every number known is in use.
    uint32_t Next() const;
    bool List(const Lister& list);
    void Pass(uint32_t number);

    uint32_t last_ = 0;
    bool listed_ = false;
    // Only once the numbers went round the range: the numbers in use, as
    // listed and handed out since.
    std::vector<bool> taken_;
};
