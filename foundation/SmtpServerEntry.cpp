#include "foundation/SmtpServerEntry.h"

#include <cstdlib>

namespace {

using Entry = SmtpServerEntry;

const EntryLayout<Entry, 3> kNoAuth = {&Entry::host, &Entry::mode, &Entry::smtpSsl};
const EntryLayout<Entry, 5> kPop3First = {&Entry::host, &Entry::mode, &Entry::pop3Account, &Entry::pause,
                                          &Entry::smtpSsl};
const EntryLayout<Entry, 5> kAuthShort = {&Entry::host, &Entry::mode, &Entry::user, &Entry::password,
                                          &Entry::smtpSsl};
const EntryLayout<Entry, 6> kAuth = {&Entry::host,     &Entry::mode,      &Entry::user,
                                     &Entry::password, &Entry::noCramMd5, &Entry::smtpSsl};
// A mode of no known meaning: only the host and the mode are named.
const EntryLayout<Entry, 2> kUnknown = {&Entry::host, &Entry::mode};

int32_t ModeOf(const std::string& mode) { return static_cast<int32_t>(std::atol(mode.c_str())); }

// The five-item form of mode 2 lacks the CRAM-MD5 switch.
bool IsShortAuth(size_t itemCount, const std::string& noCramMd5) { return itemCount == 5 && noCramMd5.empty(); }

// Calls `use` with the layout of a mode, the item count telling the two forms of mode 2 apart.
template <class Use>
auto WithLayout(int32_t mode, bool shortAuth, Use use) {
    switch (mode) {
    case 0: return use(kNoAuth);
    case 1: return use(kPop3First);
    case 2: return shortAuth ? use(kAuthShort) : use(kAuth);
    default: return use(kUnknown);
    }
}

} // namespace

SmtpServerEntry SmtpServerEntry::Parse(const std::string& value) {
    const SmtpServerEntry head = ParseEntry(value, kUnknown);
    return WithLayout(head.ModeNumber(), head.stored.itemCount == 5,
                      [&](const auto& layout) { return ParseEntry(value, layout); });
}

SmtpServerEntry SmtpServerEntry::OfItems(std::vector<std::string> items) {
    const int32_t mode = ModeOf(items.size() > 1 ? items[1] : std::string());
    const bool shortAuth = items.size() == 5;
    return WithLayout(mode, shortAuth, [&](const auto& layout) { return EntryOfItems(std::move(items), layout); });
}

std::string SmtpServerEntry::Write() const {
    return WithLayout(ModeNumber(), IsShortAuth(stored.itemCount, noCramMd5),
                      [&](const auto& layout) { return WriteEntry(*this, layout); });
}

int32_t SmtpServerEntry::ModeNumber() const { return ModeOf(mode); }
