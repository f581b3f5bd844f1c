#pragma once
// One forwarded query's hold on its service's upstream sockets, for the life
// of the query: answers that come after it has ended are dropped.
#include "services/DnsUpstream.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class DnsUpstreamQuery {
public:
    DnsUpstreamQuery(DnsUpstream& upstream, uint64_t connectionId, const DnsUpstream::Question& question);
    ~DnsUpstreamQuery();
    DnsUpstreamQuery(const DnsUpstreamQuery&) = delete;
    DnsUpstreamQuery& operator=(const DnsUpstreamQuery&) = delete;

    // See DnsUpstream::Send and DnsUpstream::TakeAnswer.
    std::optional<uint16_t> Send(std::vector<uint8_t>& message, const std::vector<std::string>& servers,
                                 const std::string& bindAddress, const std::vector<uint16_t>& usedIds,
                                 DnsUpstream::Route route = DnsUpstream::Route::kShared);
    std::optional<DnsUpstream::Answer> TakeAnswer();

private:
    DnsUpstream& m_Upstream;
    const uint64_t m_Key;
};
