#pragma once
// The UIDVALIDITY a mailbox index gets when it is made, and a mailbox when
// it moves to another name: the clock's seconds, yet always above the last
// value given, which "UidValidity.txt" in MailBaseDir keeps. A mailbox
// deleted and made again within one second, a restart within it, an index
// made anew from its files or a clock set back so never give a name a
// UIDVALIDITY it had before: a client can't take what it kept of the old
// mailbox for the new one (RFC 3501, section 2.3.1.1).
#include <cstdint>

class MailUidValidity {
public:
    static constexpr const char* kFileName = "UidValidity.txt";

    // The next value, kept on disk before it is answered. Without a mail
    // store (MailBaseDir not set) it holds only while the process runs.
    static uint32_t Next();
};
