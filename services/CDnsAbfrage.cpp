/*
 * Sends one DNS question over UDP and waits for its answer, with m_Step carrying the state from
 * one HandleConnection call to the next. Send builds and sends the query in step 0 and moves on to
 * step 1. Wait then takes at most one datagram per call until the matching answer, a read error or
 * the timeout sets the step to -1, and the call after that returns 0. m_Failed starts out true and
 * is cleared only when an answer's data is kept, so the other ways out count as failed.
 */
#include "services/CDnsAbfrage.h"

#include "foundation/CConfig.h"
#include "foundation/StringHelpers.h"
#include "server/CConnection.h"
#include "server/ServiceTable.h"
#include "services/DnsServerAddressList.h"

#include <vector>

namespace {

std::atomic<uint16_t> s_NextId{1};

// The atomic add gives queries on different workers different identifiers until the counter wraps:
// after 65535 it yields 0, which is dropped for 1.
uint16_t TakeIdentifier() {
    uint16_t id = s_NextId.fetch_add(1);
    if (id == 0) id = s_NextId.fetch_add(1); // 0 after wrapping is skipped
    return id;
}

// The port this daemon's DNS service was opened on.
uint16_t DnsPort() {
    CConfig config;
    const ServiceKind& dns = *ServiceKinds::Find("DnsServer");
    return ServiceTable::PortFor(config, dns.portKey, dns.defaultPort);
}

} // namespace

CDnsAbfrage::CDnsAbfrage(const std::string& name, uint16_t type) : m_Type(type) {
    if (!ReverseName(name, ".IN-ADDR.ARPA", m_Name)) m_Name = name;
}

int CDnsAbfrage::HandleConnection(CConnection* connection) {
    switch (m_Step) {
    case 0:
        return Send(connection);
    case 1:
        return Wait(connection);
    default:
        return 0;
    }
}

// Release pairs with the acquire load in IsFinished: a creator that sees true there also sees the
// m_Result and m_Failed written before this store.
void CDnsAbfrage::CleanUpConnectionParam(CConnection*) { m_Finished.store(true, std::memory_order_release); }

int CDnsAbfrage::Send(CConnection* connection) {
    std::vector<uint8_t> query(dns::kHeaderSize, 0);
    m_Id = TakeIdentifier();
    dns::Write16(query.data(), m_Id);
    query[2] = 0x01; // recursion desired
    dns::Write16(query.data() + 4, 1);
    if (!EncodeName(m_Name, query)) return 0;
    query.resize(query.size() + 4);
    dns::Write16(query.data() + query.size() - 4, m_Type);
    dns::Write16(query.data() + query.size() - 2, dns::kClassIn);

    auto server = DnsServerAddressList::First();
    if (!server) return 0;
    // A server on every address is reached on loopback.
    m_Server = *server == "0.0.0.0" ? "127.0.0.1" : *server;
    connection->clientSocket.Create(m_Server, 0, CStdSocket::kDatagram);
    m_Port = DnsPort();
    connection->clientSocket.SendTo(m_Server.c_str(), m_Port, query.data(), static_cast<int64_t>(query.size()));
    connection->timer.Start(kTimeoutSeconds);
    m_Step = 1;
    return 1;
}

bool CDnsAbfrage::IsOurAnswer(const uint8_t* buffer, const DnsMessage& message) const {
    if (dns::Identifier(buffer) != m_Id || !dns::IsResponse(buffer)) return false;
    if (message.questions.empty()) return false;
    const DnsRecord& question = message.questions.front();
    return question.type == m_Type && StrCompareNoCase(question.name, m_Name.c_str()) == 0 &&
           std::string(question.name).size() == m_Name.size();
}

int CDnsAbfrage::Wait(CConnection* connection) {
    CStdSocket& socket = connection->clientSocket;
    if (!socket.ReadSelect(0)) {
        if (connection->timer.Expired()) m_Step = -1;
        return 1;
    }
    std::vector<uint8_t> buffer(dns::kMaxMessage);
    const int32_t got = socket.ReadFrom(buffer.data(), static_cast<uint32_t>(buffer.size()));
    if (got < 1) {
        m_Step = -1;
        return 1;
    }
    std::string sender;
    uint16_t senderPort = 0;
    socket.GetFromAddress(sender, senderPort);
    // The step stays 1, so waiting goes on under the timer already running. The size test must
    // precede IsOurAnswer, which reads header fields.
    if (sender != m_Server || senderPort != m_Port || static_cast<size_t>(got) < dns::kHeaderSize) return 1; // a stray datagram
    DnsMessage message;
    ParseMessage(buffer.data(), static_cast<size_t>(got), message);
    if (!IsOurAnswer(buffer.data(), message)) return 1;
    if (dns::ResponseCode(buffer.data()) == 0 && dns::AnswerCount(buffer.data()) != 0 && !message.answers.empty()) {
        m_Result = message.answers.front().data;
        m_Failed = false;
    }
    m_Step = -1;
    return 1;
}
