/*
 * Runs a clock query as a small state machine that is called again and again and never waits
 * inside a call. Each server goes through Send, which polls the name look-up and sends one
 * request, and then Wait, which polls for the answer; a failure or timeout in either moves on
 * through NextServer. Returning 1 asks for another call, 0 ends the job. The look-up, the server's
 * address and the sent stamp carry over between calls and belong to the current server alone. The
 * first valid answer ends the query, even when the clock is left as it is.
 */
#include "services/CSntpAbfrage.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "platform/HostNames.h"
#include "platform/RegistryStore.h"
#include "platform/SystemClock.h"
#include "platform/SystemRandom.h"
#include "platform/WinsockConstants.h"
#include "server/CConnection.h"
#include "services/CSntpServer.h"
#include "services/SntpMessage.h"

#include <arpa/inet.h>

#include <cstdio>

namespace {

const char* const kServerLog = "Server.log";

// The text is itself the format, so it must hold exactly one conversion for a long, in the
// language table as in the default. Output beyond 511 characters is cut.
void LogNumber(int number, const char* defaultText, long value) {
    char line[512];
    std::snprintf(line, sizeof line, CLanguage::GetText(number, defaultText), value);
    g_LogFile.AddLine(kServerLog, line);
}

void LogSilentServer() {
    // The literal is split after \xFC because the c that follows is a hex digit and would be read
    // as part of the escape.
    g_LogFile.AddLine(kServerLog, CLanguage::GetText(152, "Zeit-Server sendet nichts zur\xFC"
                                                          "ck, versuchen Sie einen anderen Zeit-Server."));
}

void LogNetworkError(int32_t code) {
    g_LogFile.AddLineInt(kServerLog, CLanguage::GetText(200, "Netzwerks - Fehler: %i aufgetreten."), code);
}

// The transmit stamp of a request: now, to the millisecond, with random bits
// below the millisecond, so that an answer can't be forged by guessing it.
// They come from the kernel's source: a generator seeded once would give
// them all away with its seed.
uint64_t FreshTransmitStamp() {
    // A second has 2^32 stamp units, so a millisecond has about 4294967. The random part stays
    // below 0x400000 = 4194304 and so can't carry into the next millisecond.
    return sntp::StampOf(sntp::NowMilliseconds()) + platform::RandomBelow(0x400000);
}

} // namespace

// The list is read once, here, so a changed setting reaches only a query created later. Names are
// trimmed because blanks around them would go into the look-up.
CSntpAbfrage::CSntpAbfrage() {
    CConfig config;
    config.GetValue("SNTPSERVER", "ReferenzServer", m_ServerList);
    std::string list = m_ServerList;
    CConfig::SplitConfigList(list, m_Servers);
    for (std::string& server : m_Servers) StrTrim(server);
}

int CSntpAbfrage::HandleConnection(CConnection* connection) {
    switch (m_Step) {
    case kSend: return Send(connection);
    case kWait: return Wait(connection);
    default: return 0;
    }
}

int CSntpAbfrage::NextServer() {
    // Send starts a look-up only when none is held; without this reset the next server would be
    // given the previous one's result.
    m_Lookup.reset();
    ++m_ServerIndex;
    // With two servers, index 1 leads back to kSend and index 2 to kEnded. The 1 returned below
    // still asks for a call, and that one returns 0.
    m_Step = m_ServerIndex < m_Servers.size() ? kSend : kEnded;
    return 1;
}

// The server's name is looked up off the worker; the look-up and then the
// answer each get kWaitSeconds.
int CSntpAbfrage::Send(CConnection* connection) {
    if (m_ServerIndex >= m_Servers.size() || m_Servers[m_ServerIndex].empty()) return 0;
    if (!m_Lookup) {
        m_Lookup = CHostResolver::Start(m_Servers[m_ServerIndex], CHostResolver::kDaemon);
        // Started together with the look-up and not on each poll, or the wait would never run out.
        connection->timer.Start(kWaitSeconds);
    }
    if (!m_Lookup->Done()) {
        if (!connection->timer.Expired()) return 1;
        LogSilentServer();
        return NextServer();
    }
    if (!m_Lookup->Found()) {
        LogNetworkError(m_Lookup->Error());
        return NextServer();
    }
    m_ServerAddress = platform::FormatIPv4(m_Lookup->Address());
    uint8_t request[sntp::kMessageSize];
    // Kept for ReadAnswer, which matches the answer against it; each request gets a new stamp, so
    // a late answer to an earlier one doesn't match.
    m_SentStamp = FreshTransmitStamp();
    sntp::BuildRequest(request, m_SentStamp);
    try {
        // The socket may still be open from the previous server. A new one, on a port the system
        // picks, leaves that server's late datagrams behind.
        connection->clientSocket.Close();
        connection->clientSocket.Create(GetDialUpAddress(), 0, CStdSocket::kDatagram);
        connection->clientSocket.SendTo(m_ServerAddress.c_str(), sntp::kPort, request, sizeof request, true);
    } catch (const CSocketError& error) {
        LogNetworkError(error.GetErrorCode());
        return NextServer();
    }
    // Started anew, so time spent on the look-up isn't taken from the time for the answer.
    connection->timer.Start(kWaitSeconds);
    m_Step = kWait;
    return 1;
}

int CSntpAbfrage::Wait(CConnection* connection) {
    // Reading comes before the timer check, so an answer already waiting is still taken when the
    // time has just run out.
    if (ReadAnswer(connection)) {
        m_Step = kEnded;
        return 1;
    }
    if (!connection->timer.Expired()) return 1;
    LogSilentServer();
    return NextServer();
}

// Only the server asked, from port 123, answering this very request, counts;
// anything else is dropped, so a forged datagram can't move the clock.
bool CSntpAbfrage::ReadAnswer(CConnection* connection) {
    uint8_t message[sntp::kMaxMessage];
    int32_t got = 0;
    try {
        got = connection->clientSocket.ReadFrom(message, sizeof message);
    } catch (const CSocketError& error) {
        // A datagram too long for the buffer is dropped like any other stray one and the wait goes
        // on; other socket errors go to the caller.
        if (error.GetErrorCode() == win::WSAEMSGSIZE) return false;
        throw;
    }
    if (got <= 0) return false;
    // Taken before the checks, so that their run time doesn't count as travel time in the offset.
    int64_t receivedAt = sntp::NowMilliseconds();
    std::string sender;
    uint16_t senderPort = 0;
    connection->clientSocket.GetFromAddress(sender, senderPort);
    if (sender != m_ServerAddress || senderPort != sntp::kPort) return false;
    if (!sntp::IsAnswerTo(message, static_cast<size_t>(got), m_SentStamp)) return false;
    // A server that warns of a leap second or isn't synchronised ends the
    // query without touching the clock.
    if (sntp::LeapOf(message) == 0) UseAnswer(message, receivedAt);
    return true;
}

void CSntpAbfrage::UseAnswer(const uint8_t* message, int64_t receivedAt) {
    // The four times are, in order: request sent, request received by the server, answer sent,
    // answer received here. The first comes from the answer, which IsAnswerTo has already matched
    // to our request.
    int64_t offset = sntp::ClockOffset(sntp::UnixMillisecondsOf(sntp::GetStamp(message + sntp::kOriginateStamp)),
                                       sntp::UnixMillisecondsOf(sntp::GetStamp(message + sntp::kReceiveStamp)),
                                       sntp::UnixMillisecondsOf(sntp::GetStamp(message + sntp::kTransmitStamp)),
                                       receivedAt);
    switch (sntp::ActionFor(offset)) {
    case sntp::ClockAction::Refuse:
        g_LogFile.AddLine(kServerLog,
                          CLanguage::GetText(151, "Zeit nicht abgeglichen, da Zeitunterschied zu gro\xDF."));
        break;
    case sntp::ClockAction::Set:
        SetClock(receivedAt, offset);
        break;
    case sntp::ClockAction::Keep:
        // A clock that is close enough counts as a successful query too, so the present time is
        // recorded although nothing was set.
        RecordTimeSet(static_cast<uint32_t>(sntp::NowMilliseconds() / 1000));
        break;
    }
}

void CSntpAbfrage::SetClock(int64_t receivedAt, int64_t offset) {
    // The offset is in whole seconds, the arrival time in milliseconds: 1700000000900 / 1000 + 12
    // gives 1700000012, and the 900 ms are dropped.
    int64_t newTime = receivedAt / 1000 + offset;
    uint32_t error = platform::SetSystemClock(newTime);
    // After a failure the recorded time stays that of the last success.
    if (error != 0) {
        g_LogFile.AddLineInt(kServerLog, "Zeit nicht abgeglichen, die Uhr l\xE4sst sich nicht stellen (Fehler %i).",
                             static_cast<int32_t>(error));
        return;
    }
    LogNumber(150, "Zeit abgeglichen, differenz wahr: %li Sekunden.", static_cast<long>(offset));
    RecordTimeSet(static_cast<uint32_t>(newTime));
}

void CSntpAbfrage::RecordTimeSet(uint32_t when) {
    // The SNTP server reads this variable for its answers; the registry value lets it find the
    // time again after a restart.
    g_LastTimeSet = when;
    platform::RegistryStore().SetDword("TimeSet", when);
}
