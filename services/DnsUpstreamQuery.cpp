/*
 * Ties a key of a DnsUpstream to an object's lifetime: the constructor opens it, Send and
 * TakeAnswer pass it on, and the destructor closes it.
 */
#include "services/DnsUpstreamQuery.h"

DnsUpstreamQuery::DnsUpstreamQuery(DnsUpstream& upstream, uint64_t connectionId,
                                   const DnsUpstream::Question& question)
    : m_Upstream(upstream), m_Key(upstream.Open(connectionId, question)) {}

// The reference is used here too, so the DnsUpstream must outlive this object.
DnsUpstreamQuery::~DnsUpstreamQuery() { m_Upstream.Close(m_Key); }

std::optional<uint16_t> DnsUpstreamQuery::Send(std::vector<uint8_t>& message, const std::vector<std::string>& servers,
                                               const std::string& bindAddress, const std::vector<uint16_t>& usedIds,
                                               DnsUpstream::Route route) {
    return m_Upstream.Send(m_Key, message, servers, bindAddress, usedIds, route);
}

std::optional<DnsUpstream::Answer> DnsUpstreamQuery::TakeAnswer() { return m_Upstream.TakeAnswer(m_Key); }
