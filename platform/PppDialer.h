#pragma once
// Dial-up over pppd. A phone-book entry is a pppd peer: the file
// PEERS/NAME holds the modem, the connect script and the options. Dialling
// runs "pon NAME updetach linkname NAME user USER", which returns once the link
// is up or has failed; hanging up runs "poff NAME". The link's state and
// addresses come from the interface that pppd names in RUN/ppp-NAME.pid.
// The password is not handed to pppd on its command line, where every local
// user could read it: it belongs in pppd's secrets files.
#include "platform/Dialer.h"

#include <chrono>
#include <optional>

namespace platform {

struct PppPaths {
    std::string peers = "/etc/ppp/peers";
    std::string run = "/var/run";
    std::string pon = "/usr/bin/pon";
    std::string poff = "/usr/bin/poff";
    // Longest wait for the dial and the hang-up program.
    std::chrono::seconds dialLimit{180};
    std::chrono::seconds hangUpLimit{30};
};

class PppDialer : public Dialer {
public:
    explicit PppDialer(PppPaths paths = {});

    // The dial and hang-up programs are there.
    bool IsUsable() const;

    uint32_t Dial(const DialRequest& request, std::string& link) override;
    uint32_t HangUp(const std::string& link) override;
    uint32_t GetStatus(const std::string& link, bool& connected) override;
    uint32_t GetAddresses(const std::string& link, std::string& local, std::string& server) override;
    uint32_t ListActive(std::vector<ActiveLink>& links) override;
    bool ListEntries(std::vector<std::string>& names) override;

private:
    struct LinkFile {
        long pid = 0;
        std::string interfaceName;
    };
    std::optional<LinkFile> ReadLinkFile(const std::string& link) const;
    // The program's exit status; nothing when it didn't start or didn't end in time.
    std::optional<uint32_t> Run(const std::vector<std::string>& argv, std::chrono::seconds limit,
                                uint32_t& error) const;

    PppPaths paths_;
};

// A name that can name a peer file: no folder parts, no option look-alike.
bool IsValidPeerName(const std::string& name);

} // namespace platform
