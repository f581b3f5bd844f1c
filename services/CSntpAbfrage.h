#pragma once
// The clock query the scheduler queues as "Sntp Fetch": asks the servers of
// [SNTPSERVER] ReferenzServer one after the other, and from the first valid
// answer sets the clock when it is more than a second but less than an hour
// off, recording the time in the registry value "TimeSet".
#include "server/CHostResolver.h"
#include "server/SchedulerJobs.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CSntpAbfrage : public SchedulerJob {
public:
    // How long a server may take to be found and how long to answer.
    static constexpr uint64_t kWaitSeconds = 5;

    CSntpAbfrage();

    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection*) override { m_Finished = true; }
    bool IsDone() override { return m_Finished; }

private:
    enum Step : int32_t { kSend = 0, kWait = 1, kEnded = -1 };

    int Send(CConnection* connection);
    int Wait(CConnection* connection);
    // Reads one datagram: true when it was the awaited answer (then handled).
    bool ReadAnswer(CConnection* connection);
    // `receivedAt` in milliseconds since 1970.
    void UseAnswer(const uint8_t* message, int64_t receivedAt);
    void SetClock(int64_t receivedAt, int64_t offset);
    void RecordTimeSet(uint32_t when);
    // The next server, or the end when none is left.
    int NextServer();

    std::atomic<bool> m_Finished{false};
    std::string m_ServerList;
    int32_t m_Step = kSend;
    std::vector<std::string> m_Servers;
    size_t m_ServerIndex = 0;
    std::shared_ptr<CHostResolver::Lookup> m_Lookup;
    std::string m_ServerAddress;
    uint64_t m_SentStamp = 0;
};
