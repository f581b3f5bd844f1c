/*
 * The constructor sends one request from its own socket, and each Poll then reads what has arrived
 * there until a fitting reply or the deadline. ReadOne handles one datagram and keeps a match in
 * m_Reply; from then on Poll answers Answered without reading.
 */
#include "tray/RemoteQuery.h"

#include "foundation/CSocketError.h"

namespace {
// Datagrams looked at per poll, so that a flood can't hold the program.
constexpr int kMaxReadsPerPoll = 16;
constexpr uint32_t kBufferSize = 256;
} // namespace

RemoteQuery::RemoteQuery(DatagramNetwork& network, const std::string& daemon, uint16_t sequence,
                         uint8_t command, int64_t nowMs)
    : m_Socket(network.Open()), m_Daemon(daemon), m_Sequence(sequence), m_Command(command),
      m_DeadlineMs(nowMs + kReplyTimeMs) {
    const remote::Request request = remote::MakeRequest(sequence, command);
    m_Socket->SendTo(daemon, remote::kPort, request.data(), request.size());
}

RemoteQuery::Outcome RemoteQuery::Poll(int64_t nowMs) {
    if (m_Reply) return Outcome::Answered;
    for (int i = 0; i < kMaxReadsPerPoll; ++i) {
        try {
            if (!ReadOne()) break;
        } catch (const CSocketError&) {
            // An oversized or refused datagram: not the answer; keep waiting.
            continue;
        }
        if (m_Reply) return Outcome::Answered;
    }
    // Checked after the reads, so a reply that already lies in the socket still counts when Poll
    // comes late.
    return nowMs > m_DeadlineMs ? Outcome::TimedOut : Outcome::Waiting;
}

bool RemoteQuery::ReadOne() {
    uint8_t buffer[kBufferSize] = {};
    std::string sender;
    uint16_t senderPort = 0;
    const int32_t got = m_Socket->ReadFrom(buffer, sizeof buffer, sender, senderPort);
    if (got <= 0) return false;
    // True means "read on": a datagram from elsewhere is skipped and doesn't end the round.
    if (sender != m_Daemon || senderPort != remote::kPort) return true;
    std::optional<remote::Reply> reply = remote::ParseReply(buffer, got);
    // A reply without a value byte is passed over too, so after Answered the value is set.
    if (reply && reply->sequence == m_Sequence && reply->value) m_Reply = std::move(reply);
    return true;
}
