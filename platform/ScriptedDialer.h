#pragma once
// A dialer without a modem, driven by files in one folder, so that every path
// of the dial-up line can be exercised by tests and by a daemon run for tests
// (IXTA_DIALER=script:FOLDER):
//   NAME.dial    outcomes of the next dials of entry NAME, one per line, used
//                up in order; a missing or empty file means "ok":
//                  ok [LOCAL [SERVER]]   the line comes up with these addresses
//                  fail CODE             the dial fails with CODE
//                  half CODE             fails with CODE but leaves a link to hang up
//   NAME.up      exists while the line of NAME is up ("LOCAL SERVER"); a test
//                deletes it to drop the line, or writes it to have a line up
//                that somebody else made
//   NAME.hangup  when present, hanging up answers its number and the line stays up
//   NAME.dial    also makes NAME a phone-book entry for ListEntries
//   calls.log    every dial ("dial NAME USER") and hang-up ("hangup NAME"), appended
#include "platform/Dialer.h"

#include <mutex>

namespace platform {

class ScriptedDialer : public Dialer {
public:
    static constexpr const char* kDefaultLocal = "10.64.0.2";
    static constexpr const char* kDefaultServer = "10.64.0.1";

    explicit ScriptedDialer(std::string folder);

    bool IsUsable() const;

    uint32_t Dial(const DialRequest& request, std::string& link) override;
    uint32_t HangUp(const std::string& link) override;
    uint32_t GetStatus(const std::string& link, bool& connected) override;
    uint32_t GetAddresses(const std::string& link, std::string& local, std::string& server) override;
    uint32_t ListActive(std::vector<ActiveLink>& links) override;
    bool ListEntries(std::vector<std::string>& names) override;

private:
    std::string File(const std::string& entry, const char* suffix) const;
    std::string TakeNextOutcome(const std::string& entry);
    void Record(const std::string& line);

    std::string folder_;
    std::mutex lock_;
};

} // namespace platform
