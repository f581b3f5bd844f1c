#pragma once
// One DNS query for one name and type, run as a client job ("Dns Question").
// It asks this program's own DNS server (the first of DnsServerAddressList),
// which resolves it like any client's query, and keeps the data text of the
// first answer record. Its creator polls it from another worker.
#include "services/CDnsBaseFunktion.h"

#include <atomic>
#include <cstdint>
#include <string>

class CDnsAbfrage : public CDnsBaseFunktion {
public:
    // A dotted IPv4 address is asked as its reverse name (d.c.b.a.IN-ADDR.ARPA).
    CDnsAbfrage(const std::string& name, uint16_t type);

    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

    bool IsFinished() const { return m_Finished.load(std::memory_order_acquire); }
    // Read only after IsFinished.
    bool HasFailed() const { return m_Failed; }
    const std::string& GetResult() const { return m_Result; }
    // Finished, and the engine has let go of its connection: only now may
    // its creator delete it.
    bool IsDeletable() const { return IsFinished() && LiveConnections() == 0; }

    const std::string& GetName() const { return m_Name; }
    uint16_t GetIdentifier() const { return m_Id; }

    static constexpr int kTimeoutSeconds = 10;

private:
    int Send(CConnection* connection);
    int Wait(CConnection* connection);
    // True for an answer from the server asked, to this query's identifier
    // and question.
    bool IsOurAnswer(const uint8_t* buffer, const DnsMessage& message) const;

    int m_Step = 0;
    bool m_Failed = true;
    std::atomic<bool> m_Finished{false};
    std::string m_Result;
    uint16_t m_Type;
    std::string m_Name;
    uint16_t m_Id = 0;
    std::string m_Server;
    uint16_t m_Port = 0;
};
