#pragma once
// What a thread's catch-all caught, sorted into the kinds the log lines tell
// apart: a socket error, an exception code (an access violation among them),
// a text, or anything else.
#include "foundation/CStdSocket.h"

#include <cstdint>
#include <optional>
#include <string>

struct CaughtException {
    enum class Kind { Socket, AccessViolation, Code, Text, Unknown };

    static constexpr uint32_t kAccessViolation = 0xC0000005u;

    // Call only inside a catch block: classifies the exception in flight.
    static CaughtException FromCurrent();

    // Logs to "Server.log" with the numbered text of its kind: an access
    // violation as 2, a code as 3, a text as 7, anything else as 5 with
    // `otherText` as its default.
    void Log(const char* otherText = "Unbekannter Fehler aufgetreten.") const;
    // That line, for a caller that hands it to a throttle first.
    std::string Line(const char* otherText = "Unbekannter Fehler aufgetreten.") const;

    Kind kind = Kind::Unknown;
    std::optional<CSocketError> socketError;
    uint32_t code = 0;
    std::string text;
};

// The exception translator every server thread installs. Linux raises no
// structured exceptions, so there is nothing to translate; a fault signal goes
// to the crash handler, and the call gives the thread its stack for that.
void TranslateSeException();

// Thrown when memory runs out; its text is message 1.
class OutOfMemoryError : public std::bad_alloc {
public:
    OutOfMemoryError();
    const char* what() const noexcept override { return text_; }

private:
    const char* text_;
};

// Makes every failed allocation throw OutOfMemoryError.
void InstallOutOfMemoryHandler();
