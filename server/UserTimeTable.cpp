/*
 * Keeps online seconds per name for the last seven days and converts them from and to
 * comma-separated lines. Load and MoveToDay both place days through SetDaySlot, which works out
 * the slot from the date text and m_Today, so m_Today has to be set before a day is placed. Add
 * writes to slot 0 without looking at the clock: until MoveToDay is called for a new day, seconds
 * go on counting for the old one.
 */
#include "server/UserTimeTable.h"

#include "foundation/CConfig.h"
#include "server/ServerClock.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr char kListComma = '\xB6';

int NumberAt(const std::string& text, size_t pos) {
    return pos < text.size() ? std::atoi(text.c_str() + pos) : 0;
}

uint64_t ParseSeconds(const std::string& text) {
    // Numbers that don't parse count as 0.
    return std::strtoull(text.c_str(), nullptr, 10);
}

} // namespace

int64_t UserTimeTable::ParseDate(const std::string& date) {
    // atoi stops at the dot after the day and the month, so the parts need no cutting; a text too
    // short for a part gives 0 for it.
    return CalendarDayNumber(NumberAt(date, 6), NumberAt(date, 3), NumberAt(date, 0));
}

bool UserTimeTable::SetDaySlot(UserTimeEntry& entry, const std::string& date, uint64_t seconds) const {
    const int64_t age = m_Today - ParseDate(date);
    if (age < 0 || age >= kDays) return false;
    entry.slots[static_cast<size_t>(age)] = {date, seconds};
    return true;
}

void UserTimeTable::Load(const std::vector<std::string>& lines, int64_t today) {
    m_Entries.clear();
    m_Today = today;
    for (std::string line : lines) {
        std::vector<std::string> fields;
        CConfig::SplitConfigList(line, fields);
        if (fields.size() < 3) continue;
        // Format writes the newest slot first, so in its lines a first day this old means the
        // later ones are too old as well.
        if (m_Today - ParseDate(fields[1]) >= kDays) continue;
        UserTimeEntry entry;
        entry.name = fields[0];
        // Pair 0 needs 3 fields and pair 6 needs 15; a date left without its seconds is not read.
        for (size_t pair = 0; pair < kDays && fields.size() >= 2 * pair + 3; ++pair)
            SetDaySlot(entry, fields[2 * pair + 1], ParseSeconds(fields[2 * pair + 2]));
        m_Entries.push_back(std::move(entry));
    }
}

std::string UserTimeTable::Format() const {
    std::string text;
    for (const auto& entry : m_Entries) {
        // A comma inside a name travels as the list's comma stand-in, which
        // loading turns back.
        std::string name = entry.name;
        std::replace(name.begin(), name.end(), ',', kListComma);
        text += name;
        for (const auto& slot : entry.slots) {
            if (slot.date.empty()) continue;
            text += ',' + slot.date + ',' + std::to_string(slot.seconds);
        }
        text += "\r\n";
    }
    return text;
}

UserTimeEntry* UserTimeTable::Find(const std::string& key) {
    for (auto& entry : m_Entries)
        if (entry.name == key) return &entry;
    return nullptr;
}

void UserTimeTable::Add(const std::string& key, uint64_t seconds) {
    UserTimeEntry* entry = Find(key);
    if (!entry) {
        m_Entries.push_back(UserTimeEntry{key, {}});
        entry = &m_Entries.back();
    }
    UserTimeSlot& today = entry->slots[0];
    if (today.date.empty()) today = {FormatDayNumber(m_Today), 0};
    today.seconds += seconds;
}

void UserTimeTable::GetOnlineTime(const std::string& key, int64_t& todaySeconds, int64_t& weekSeconds) const {
    const UserTimeEntry* entry = Find(key);
    if (!entry) return;
    for (size_t age = 0; age < kDays; ++age) {
        const UserTimeSlot& slot = entry->slots[age];
        if (slot.date.empty()) continue;
        const auto seconds = static_cast<int64_t>(slot.seconds);
        if (age == 0) todaySeconds += seconds;
        weekSeconds += seconds;
    }
}

void UserTimeTable::MoveToDay(int64_t day) {
    m_Today = day;
    for (auto& entry : m_Entries) {
        // Copied first, as the new places overlap the old: going one day on, slot 0 becomes slot 1
        // and slot 6 falls out.
        const auto previous = entry.slots;
        entry.slots = {};
        for (const auto& slot : previous)
            if (!slot.date.empty()) SetDaySlot(entry, slot.date, slot.seconds);
    }
}
