#pragma once
// The dial-up line as the rest of the system sees it: six operations on named
// phone-book entries. A made connection is identified by its link name; an
// empty link name means no connection.
//
// Which dialer the process uses is chosen by MakeDialer from the environment
// variable IXTA_DIALER:
//   unset or empty   the PPP dialer (entries are pppd peers in /etc/ppp/peers)
//   "script:FOLDER"  the scripted dialer driven by files in FOLDER (tests)
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Error numbers of the dial-up layer besides win::ERROR_INVALID_HANDLE, which
// every dialer answers for a link that is gone.
namespace dial_error {
constexpr uint32_t kEntryNotFound = 623;       // no such phone-book entry
constexpr uint32_t kBadEntryName = 624;        // the name can't name an entry
constexpr uint32_t kCannotStart = 625;         // the dial or hang-up program didn't start
constexpr uint32_t kDialTimedOut = 626;        // the dial program didn't finish in time
constexpr uint32_t kHangUpFailed = 627;        // the hang-up program reported failure
// pppd's exit status N (1 to 127) is reported as kPppExitBase + N.
constexpr uint32_t kPppExitBase = 700;
} // namespace dial_error

// The text for an error number of the dial-up layer; empty for numbers it
// does not know.
std::string DialErrorText(uint32_t code);

struct DialRequest {
    std::string entry;
    std::string user;
    std::string password;
};

struct ActiveLink {
    std::string link;
    std::string entry;
};

class Dialer {
public:
    virtual ~Dialer() = default;

    // Dials synchronously: 0 with `link` set, or an error number, in which case
    // a half-made link may still have been set and must be hung up.
    virtual uint32_t Dial(const DialRequest& request, std::string& link) = 0;
    // 0, win::ERROR_INVALID_HANDLE when the link is already gone, or an error number.
    virtual uint32_t HangUp(const std::string& link) = 0;
    // win::ERROR_INVALID_HANDLE once the link is gone; otherwise 0, with
    // `connected` telling whether the line is up (not still being made).
    virtual uint32_t GetStatus(const std::string& link, bool& connected) = 0;
    // The local and the far end's IPv4 address text of an up link.
    virtual uint32_t GetAddresses(const std::string& link, std::string& local, std::string& server) = 0;
    // The links that are up now, whoever made them.
    virtual uint32_t ListActive(std::vector<ActiveLink>& links) = 0;
    // The names of the phone-book entries, sorted; false when they can't be listed.
    virtual bool ListEntries(std::vector<std::string>& names) = 0;
    // The text for one of this dialer's error numbers; empty when unknown.
    virtual std::string GetErrorText(uint32_t code) { return DialErrorText(code); }
};

// The dialer chosen by IXTA_DIALER (see above); null when the chosen dialer
// can't work on this machine (no pppd tools, no script folder).
std::unique_ptr<Dialer> MakeDialer();

} // namespace platform
