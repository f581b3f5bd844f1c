#pragma once
// The online-time table: per user name (or client address) the seconds online
// today and on each of the six days before. Slot 0 is the table's current day,
// slot k the day k days before it; every filled slot keeps its date text, so
// the slots can always be put back where their dates belong. Not locked: the
// user-rights lock guards it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct UserTimeSlot {
    std::string date; // "dd.mm.yyyy"; empty when the slot holds nothing
    uint64_t seconds = 0;
};

struct UserTimeEntry {
    std::string name;
    std::array<UserTimeSlot, 7> slots;
};

class UserTimeTable {
public:
    static constexpr int kDays = 7;

    // The calendar day (CalendarDayNumber) that slot 0 stands for.
    int64_t Today() const { return m_Today; }

    // Replaces the table by the lines of a stored table, placed relative to
    // `today`. A line is kept when its first day is at most six days old; each
    // of its days goes to the slot its date gives, days outside the week are dropped.
    void Load(const std::vector<std::string>& lines, int64_t today);
    // The stored form: one line per entry, "name,date,seconds,..." with CR LF.
    std::string Format() const;

    // Adds seconds to today's slot of the first entry named `key`, making the entry when missing.
    void Add(const std::string& key, uint64_t seconds);
    // Adds the key's seconds of today to both sums and those of the six days
    // before to the seven-day sum.
    void GetOnlineTime(const std::string& key, int64_t& todaySeconds, int64_t& weekSeconds) const;
    // Makes `day` the current day: every slot moves to the place its date
    // gives; what falls out of the week is dropped.
    void MoveToDay(int64_t day);

    const std::vector<UserTimeEntry>& Entries() const { return m_Entries; }
    bool IsEmpty() const { return m_Entries.empty(); }
    void Clear() { m_Entries.clear(); }

    // The calendar day of a date text: the day at its start, the month at its
    // fourth character, the year at its seventh.
    static int64_t ParseDate(const std::string& date);

private:
    UserTimeEntry* Find(const std::string& key);
    const UserTimeEntry* Find(const std::string& key) const {
        return const_cast<UserTimeTable*>(this)->Find(key);
    }
    // Puts a day into the slot its age gives; false when it lies outside the week.
    bool SetDaySlot(UserTimeEntry& entry, const std::string& date, uint64_t seconds) const;

    std::vector<UserTimeEntry> m_Entries;
    int64_t m_Today = 0;
};
