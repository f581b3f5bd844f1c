/*
 * Turns a stored rights line into named fields and back, through one of two layouts that differ
 * only in where items 1 and 2 go. Reading picks the layout by item 0 and writing picks it again by
 * the kind field, so changing kind on a filled entry also changes which fields are written.
 */
#include "foundation/UserRightsEntry.h"

namespace {

using Entry = UserRightsEntry;
using Layout = EntryLayout<Entry, 21>;

// The items from 3 on mean the same for both kinds.
constexpr Layout LayoutWith(std::string Entry::*first, std::string Entry::*second) {
    return {&Entry::kind,          first,                  second,
            &Entry::mayUseProxy,   &Entry::mayUseFtpGateway, &Entry::mayUseTelnetGateway,
            &Entry::mayUseStreamProxies, &Entry::mayUseGateways, &Entry::urlMode,
            &Entry::unrestricted,  &Entry::workdayOn,       &Entry::workdayStart,
            &Entry::workdayEnd,    &Entry::weekendOn,       &Entry::weekendStart,
            &Entry::weekendEnd,    &Entry::dailyOn,         &Entry::dailyHours,
            &Entry::weekOn,        &Entry::weekHours,       &Entry::mayAdminister};
}

const Layout kAddressLayout = LayoutWith(&Entry::firstAddress, &Entry::lastAddress);
const Layout kAccountLayout = LayoutWith(&Entry::user, &Entry::password);

// Kinds other than "1", an empty or absent one included, get the account layout.
const Layout& LayoutOf(const std::string& kind) {
    return kind == Entry::kAddressKind ? kAddressLayout : kAccountLayout;
}

// Item 0 alone, to pick the layout of the rest.
std::string KindOf(const std::vector<std::string>& items) { return items.empty() ? std::string() : items[0]; }

} // namespace

UserRightsEntry UserRightsEntry::Parse(const std::string& value) {
    UserRightsEntry entry;
    std::vector<std::string> items = entry.stored.Split(value);
    // Chosen before the items are moved away below; the reference stays good, as both layouts live
    // as long as the program.
    const Layout& layout = LayoutOf(KindOf(items));
    FillEntry(entry, std::move(items), layout);
    return entry;
}

UserRightsEntry UserRightsEntry::OfItems(std::vector<std::string> items) {
    const Layout& layout = LayoutOf(KindOf(items));
    return EntryOfItems(std::move(items), layout);
}

std::string UserRightsEntry::Write() const { return WriteEntry(*this, LayoutOf(kind)); }
