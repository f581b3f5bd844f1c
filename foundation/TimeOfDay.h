#pragma once
// A time of day as the windows and schedules of "Ixta.ini" hold it: hours, a
// colon and minutes, "9:30" or "09:30". The user rights, the dial-up
// entries, the mail schedule and the clock's window all read it here, and
// the pages store only what IsWellFormed takes.
#include <optional>
#include <string_view>

struct TimeOfDay {
    static constexpr int kMinutesPerDay = 1440;

    // Minutes of the day: 60 times the number at the start of the text plus
    // the number after its colon, whatever the width of the hours ("9:30"
    // and "09:30" are both 570). Nothing without a colon.
    static std::optional<int> Read(std::string_view text);
    // "h:mm" or "hh:mm", from 0:00 to 23:59.
    static bool IsWellFormed(std::string_view text);
};
