/*
 * Turns the error numbers of the dial-up layer into texts and picks the process's dialer from the
 * environment. Numbers above kPppExitBase carry a pppd exit status, which is looked up in a table;
 * a dialer is handed out only after it has reported itself usable.
 */
#include "platform/Dialer.h"

#include "platform/PppDialer.h"
#include "platform/ScriptedDialer.h"
#include "platform/WinConstants.h"

#include <cstdlib>
#include <map>

namespace platform {

namespace {

// What pppd's exit status means (pppd(8), EXIT STATUS).
const std::map<uint32_t, const char*>& PppExitTexts() {
    static const std::map<uint32_t, const char*> texts = {
        {1, "pppd stopped on a fatal error."},
        {2, "pppd rejected its options (check the peer file)."},
        {3, "pppd lacks the rights to set up the link."},
        {4, "The kernel has no PPP support."},
        {5, "pppd was ended by a signal."},
        {6, "The serial port is locked by another program."},
        {7, "The serial port could not be opened."},
        {8, "The connect script failed (no answer, busy or no carrier)."},
        {9, "The pty command could not be run."},
        {10, "PPP negotiation failed."},
        {11, "The far end failed to authenticate itself."},
        {12, "The link was idle and has been closed."},
        {13, "The link reached its connect time limit."},
        {14, "Callback was negotiated."},
        {15, "The far end stopped answering."},
        {16, "The modem hung up."},
        {17, "A serial loopback was detected."},
        {18, "The init script failed."},
        {19, "Authentication with the far end failed (check user name and password)."},
    };
    return texts;
}

} // namespace

// The layer's own numbers are matched first, then the pppd range: 719 is 700 + 19 and gives the
// text on user name and password. 700 itself, and 720, which has no table entry, give an empty
// string.
std::string DialErrorText(uint32_t code) {
    switch (code) {
    case win::ERROR_INVALID_HANDLE:
        return "The connection no longer exists.";
    case dial_error::kEntryNotFound:
        return "The phone-book entry does not exist.";
    case dial_error::kBadEntryName:
        return "The phone-book entry name is not valid.";
    case dial_error::kCannotStart:
        return "The dial-up program could not be started.";
    case dial_error::kDialTimedOut:
        return "The line was not made in time.";
    case dial_error::kHangUpFailed:
        return "The line could not be hung up.";
    default:
        break;
    }
    // The strict comparison also keeps the unsigned subtraction below from wrapping round for
    // small codes.
    if (code > dial_error::kPppExitBase) {
        auto found = PppExitTexts().find(code - dial_error::kPppExitBase);
        if (found != PppExitTexts().end()) return found->second;
    }
    return {};
}

std::unique_ptr<Dialer> MakeDialer() {
    const char* choice = std::getenv("IXTA_DIALER");
    std::string text = choice ? choice : "";
    const std::string scripted = "script:";
    // An unset variable was made an empty string above, which does not match the prefix.
    // "script:/tmp/line" passes "/tmp/line" on; a value without the prefix selects the PPP dialer.
    if (text.compare(0, scripted.size(), scripted) == 0) {
        auto dialer = std::make_unique<ScriptedDialer>(text.substr(scripted.size()));
        // An unusable scripted dialer gives null and does not fall back to the PPP dialer.
        if (!dialer->IsUsable()) return nullptr;
        return dialer;
    }
    auto dialer = std::make_unique<PppDialer>();
    if (!dialer->IsUsable()) return nullptr;
    return dialer;
}

} // namespace platform
