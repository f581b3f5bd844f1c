#pragma once
// The POP3 command words and their numbers, and the reading of message
// numbers and line counts from an argument.
#include <cstdint>
#include <string>

class PopCommandTable {
public:
    enum Command : int {
        kUnknown = 0,
        kUser = 1,
        kPass = 2,
        kApop = 3,
        kQuit = 4,
        kStat = 5,
        kList = 6,
        kRetr = 7,
        kDele = 8,
        kNoop = 9,
        kRset = 10,
        kTop = 11,
        kUidl = 12,
        kAuth = 13,
        kCapa = 14,
        kStls = 15,
    };

    // The number of a command word, letter case ignored; kUnknown for none.
    static Command Find(const std::string& word);

    // The decimal number at the start of the text: leading blanks skipped, an
    // optional sign, digits up to the first other character; 0 without
    // digits. Values beyond the 32-bit range are clamped, so a huge number
    // stays out of range instead of wrapping into it.
    static int64_t ReadNumber(const std::string& text);
};
