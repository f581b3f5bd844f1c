/*
 * Ties a dial-up line's named fields to its stored items through one member table, which Day also
 * indexes to pick a weekday's switch.
 */
#include "foundation/RasConnectionEntry.h"

namespace {

using Entry = RasConnectionEntry;

const EntryLayout<Entry, 18> kLayout = {
    &Entry::entryName, &Entry::user,       &Entry::password,  &Entry::proxyHost, &Entry::proxyPort,
    &Entry::sunday,    &Entry::monday,     &Entry::tuesday,   &Entry::wednesday, &Entry::thursday,
    &Entry::friday,    &Entry::saturday,   &Entry::windowStart, &Entry::windowEnd, &Entry::dnsServer,
    &Entry::sequence,  &Entry::proxyUser,  &Entry::proxyPassword,
};

// Must follow the position of sunday in kLayout, counted from 0; the six other days have to stay
// right behind it.
constexpr size_t kSundayItem = 5;

} // namespace

RasConnectionEntry RasConnectionEntry::Parse(const std::string& value) { return ParseEntry(value, kLayout); }

RasConnectionEntry RasConnectionEntry::OfItems(std::vector<std::string> items) {
    return EntryOfItems(std::move(items), kLayout);
}

std::string RasConnectionEntry::Write() const { return WriteEntry(*this, kLayout); }

// weekday must not be negative. Wednesday, 3, gives item 5 + 3 = 8, and 7 wraps to Sunday.
const std::string& RasConnectionEntry::Day(int weekday) const {
    return this->*kLayout[kSundayItem + static_cast<size_t>(weekday % 7)];
}
