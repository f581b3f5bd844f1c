#pragma once
// The UIDVALIDITY a mailbox index gets when it is made, and a mailbox when
// it moves to another name: the clock's seconds, yet always above every
// value given before, so a mailbox deleted and made again within one
// second, a restart within it, an index made anew from its files or a
// clock set back never give a name a UIDVALIDITY it had before: a client
// can't take what it kept of the old mailbox for the new one (RFC 3501,
// section 2.3.1.1).
//
// "UidValidity.txt" in MailBaseDir holds a value that no value handed out
// passes. A process reserves a stretch ahead: under the lock
// "IxtaUidValidity" it reads the file, writes the stretch's end in its
// place (synced) and then hands out values from memory until the clock
// passes that end, so a new index costs no sync while the reservation
// holds. After a restart, a crash, or a change of the file by another
// process, values start above what the file holds.
#include <cstdint>
#include <optional>

class MailUidValidity {
public:
    static constexpr const char* kFileName = "UidValidity.txt";
    static constexpr const char* kLockName = "IxtaUidValidity";
    // How far a reservation reaches beyond the value it is made for.
    static constexpr uint32_t kReserveSeconds = 600;

    // The next value; none when none can be given without giving one twice
    // (the file holds the top value, or no number), which is logged with
    // what to do: no index is made then. Without a mail store (MailBaseDir
    // not set) the values hold only while the process runs.
    static std::optional<uint32_t> Next();
    // Reserves ahead unless this process holds a reservation that reaches
    // half a stretch beyond the clock: at the start of a pass, so that the
    // first index made needs no sync.
    static void ReserveAhead();
};
