// The dial-up operations and the byte relays of CServerFunktion.
#include "server/CServerFunktion.h"
#include "server/BoundedRelay.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/SslBinding.h"
#include "foundation/TimeOfDay.h"
#include "platform/FileSystemNames.h"
#include "platform/NetworkInterfaces.h"
#include "platform/RegistryStore.h"
#include "server/CRasConnection.h"
#include "server/CServer.h"
#include "server/LocalAdapters.h"
#include "server/OwnNetworks.h"
#include "server/ServerClock.h"

#include <cstdlib>
#include <mutex>
#include <set>

GuardedText g_DnsServer;
GuardedText g_LastDialUpAddress{"0.0.0.0"};

namespace {

const char* const kServerLog = "Server.log";
const char* const kRas = RasConnectionEntry::kSection;
constexpr int kMinutesPerDay = TimeOfDay::kMinutesPerDay;

std::atomic<uint8_t> s_Dialling{0};
std::atomic<int> s_MailHold{0};
std::atomic<int> s_NewsHold{0};

// The key of the entry that rotation chose last; kept for the process.
std::mutex s_RotationLock;
std::string s_RotationMemory;

bool HoldSet() { return s_MailHold || s_NewsHold; }

bool StopOrRestartRequested() {
    return g_Server && (g_Server->IsStopRequested() || g_Server->IsRestartRequested());
}

std::string ConfigText(CConfig& config, const char* section, const char* key) {
    std::string value;
    config.GetValue(section, key, value);
    return value;
}

std::vector<std::string> SplitList(std::string list) {
    std::vector<std::string> items;
    CConfig::SplitConfigList(list, items);
    return items;
}

struct PhoneBookEntry {
    std::string key;
    RasConnectionEntry line;
};

// The keys naming phone-book entries whose value has enough fields, in file order.
std::vector<PhoneBookEntry> ReadPhoneBook(CConfig& config) {
    std::vector<PhoneBookEntry> entries;
    std::string keys;
    if (!config.GetValue(kRas, nullptr, keys)) return entries;
    for (const auto& key : SplitList(keys)) {
        if (key.size() <= 7 || key.find("RasConn") == std::string::npos) continue;
        RasConnectionEntry line = RasConnectionEntry::Parse(ConfigText(config, kRas, key.c_str()));
        if (line.Has(RasConnectionEntry::kLineItems)) entries.push_back({key, std::move(line)});
    }
    return entries;
}

// The number after the first character of the sequence mark; 0 when none.
int SequenceNumber(const RasConnectionEntry& line) {
    const std::string& mark = line.sequence;
    return mark.size() > 1 ? std::atoi(mark.c_str() + 1) : 0;
}

// A window's end as minutes of the day; one that can't be read is midnight.
int MinutesOf(const std::string& text) { return TimeOfDay::Read(text).value_or(0); }

bool WindowHolds(const RasConnectionEntry& line, const std::tm& now) {
    if (line.Day(now.tm_wday) != "1") return false;
    int start = MinutesOf(line.windowStart);
    int end = MinutesOf(line.windowEnd);
    int minute = 60 * now.tm_hour + now.tm_min;
    bool pastMidnight = end < start;
    if (pastMidnight) end += kMinutesPerDay;
    return (start <= minute && minute <= end) || (pastMidnight && minute + kMinutesPerDay <= end);
}

const PhoneBookEntry* ChooseByRotation(const std::vector<PhoneBookEntry>& entries) {
    std::lock_guard<std::mutex> guard(s_RotationLock);
    size_t next = 0;
    for (size_t i = 0; i + 1 < entries.size(); ++i)
        if (entries[i].key == s_RotationMemory) next = i + 1;
    s_RotationMemory = entries[next].key;
    return &entries[next];
}

const PhoneBookEntry* ChooseByWindow(const std::vector<PhoneBookEntry>& entries, CConfig& config) {
    std::tm local = LocalTimeOf(g_RasConnection.Now());
    for (const auto& entry : entries)
        if (WindowHolds(entry.line, local)) return &entry;
    std::string standard = ConfigText(config, kRas, "StandardConnection");
    for (const auto& entry : entries)
        if (!standard.empty() && entry.key == standard) return &entry;
    return nullptr;
}

void ConfigureLine(CConfig& config) {
    g_RasConnection.SetTimeouts(config.GetLong(kRas, "RasTimeOut"), config.GetLong(kRas, "RasRedailTime"));
    g_RasConnection.SetRedial(config.GetLong(kRas, "RasFlatRedail") == 1);
    g_RasConnection.SetRetries(config.GetLong(kRas, "RasNrOfRetryes"));
    g_RasConnection.SetKeepOnline(config.GetLong(kRas, "RasFlatNoDiconnect") == 1);
    g_RasConnection.SetCommand(platform::FileSystemText(ConfigText(config, kRas, "StartCommand")), true);
    g_RasConnection.EnableCommand(config.GetLong(kRas, "UseStartCommand") > 0, true);
    g_RasConnection.SetCommand(platform::FileSystemText(ConfigText(config, kRas, "EndCommand")), false);
    g_RasConnection.EnableCommand(config.GetLong(kRas, "UseEndCommand") > 0, false);
}

void UseEntryUpstreams(const RasConnectionEntry& line, CConfig& config) {
    std::string proxy = ",,,";
    if (!line.proxyHost.empty() && !line.proxyPort.empty()) {
        proxy = line.proxyHost + "," + line.proxyPort;
        if (line.Has(RasConnectionEntry::kProxyLoginItems))
            proxy += "," + line.proxyUser + "," + line.proxyPassword;
        else
            proxy += ",,";
    }
    g_MasterProxy.Set(proxy);
    g_DnsServer.Set(!line.dnsServer.empty() ? line.dnsServer : ConfigText(config, "DNSPARAMETER", "DnsServer"));
}

bool TimeIsDue(CConfig& config) {
    if (config.GetLong("SNTPSERVER", "EveryOnline") == 1) return true;
    bool weekly = config.GetLong("SNTPSERVER", "OnceAWeak") == 1;
    if (!weekly && config.GetLong("SNTPSERVER", "OnceADay") != 1) return false;
    auto timeSet = platform::RegistryStore().GetDword("TimeSet");
    if (!timeSet) return true;
    int64_t since = g_RasConnection.Now() - static_cast<int64_t>(*timeSet);
    return std::llabs(since) > (weekly ? 604800 : 86400);
}

// What a new line is used for first: the jobs that wait for the line.
void RaiseOnConnectRequests(CConfig& config) {
    if (!g_Server) return;
    bool fetch = config.GetLong("MAILPARAMETER", "FetchWhenOnline") == 1;
    if (config.GetLong("MAILPARAMETER", "SendWhenOnline") == 1) {
        g_Server->RequestMailJob(0);
        // With FetchAfterSend the scheduler fetches once the send is done.
        if (config.GetLong("MAILPARAMETER", "FetchAfterSend") == 0 && fetch) g_Server->RequestMailJob(1);
    } else if (fetch) {
        g_Server->RequestMailJob(1);
    }
    if (config.GetLong("NEWSSERVER", "SyncGroupWhenOnline") == 1) g_Server->RequestNewsJob(1);
    if (config.GetLong("NEWSSERVER", "SyncPostWhenOnline") == 1) g_Server->RequestNewsJob(0);
    if (TimeIsDue(config)) g_Server->RequestSntp();
}

int HangUpNow() {
    s_MailHold = 0;
    s_NewsHold = 0;
    g_RasConnection.HangUp();
    return 1;
}

} // namespace

// ---- dial on demand ------------------------------------------------------------

bool CServerFunktion::DialOnDemand(uint8_t forMail, int entryNumber, uint8_t forNews) {
    // Entries already tried in this call: a chain whose numbers lead back to
    // an entry it has tried ends there.
    std::set<std::string> tried;
    for (;;) {
        CConfig config;
        if (config.GetLong(kRas, "UseRas") < 1 || s_DialLock) {
            std::string proxy = ConfigText(config, "PROXYSERVER", "MasterProxy");
            if (g_MasterProxy.Get() != proxy) g_MasterProxy.Set(proxy);
            g_DnsServer.Set(ConfigText(config, "DNSPARAMETER", "DnsServer"));
            // The line is always up: whether a clock query is due is the
            // scheduler's to judge in its next cycle, not a wake per request.
            if (g_Server) g_Server->RequestSntpInNextCycle();
            return true;
        }
        if (g_RasConnection.CheckLine()) {
            if (forMail != 0) {
                if (forMail == 1 && HoldSet())
                    s_MailHold = 1;
                else if (forNews == 1 && HoldSet())
                    s_NewsHold = 1;
            }
            // A user of the line takes it over from the jobs: it then stays up
            // until the idle time-out.
            if (forMail == 0 && forNews == 0) s_MailHold = s_NewsHold = 0;
            if (forMail == 0 && forNews == 1 && HoldSet()) s_NewsHold = 1;
            MarkDialUpActivity();
            return true;
        }
        ConfigureLine(config);
        RasConnectionEntry line;
        if (!SelectRasEntry(line, entryNumber) || !tried.insert(line.entryName + "\n" + line.sequence).second) {
            CServer::LogRepeatedFailure("DialUp", CLanguage::GetText(124, "Keine DF\xDC Parameter gefunden."));
            return false;
        }
        g_RasConnection.SetEntry(line.entryName, line.user, line.password);
        UseEntryUpstreams(line, config);

        int attempts = config.GetLong(kRas, "RasNrOfRetryes");
        for (int attempt = 0; attempt < attempts && !StopOrRestartRequested(); ++attempt) {
            s_Dialling = 1;
            bool dialled = g_RasConnection.Dial();
            s_Dialling = 0;
            if (dialled) {
                if (!g_RasConnection.IsAdopted())
                    g_LogFile.AddLineText(kServerLog,
                                          CLanguage::GetText(122, "DF\xDC Verbindung mit \"%.512s\" hergestellt."),
                                          line.entryName.c_str());
                g_LastDialUpAddress.Set(g_RasConnection.GetAddress());
                // Clients that reach the line's address get its certificate.
                SetDialUpLocalAddress(g_LastDialUpAddress.Get());
                RaiseOnConnectRequests(config);
                s_MailHold = forMail == 1;
                s_NewsHold = forNews == 1;
                return true;
            }
            int32_t code = 0;
            std::string text = g_RasConnection.GetLastError(&code);
            // Somebody else made the line meanwhile.
            if (code == 0) return true;
            g_LogFile.AddLineText(kServerLog, "RAS - Error '%.1024s'", text.c_str());
        }
        entryNumber = SequenceNumber(line) + 1;
        // Number 0 would mean "choose again" and start the chain over.
        if (entryNumber <= 0) {
            CServer::LogRepeatedFailure("DialUp", CLanguage::GetText(124, "Keine DF\xDC Parameter gefunden."));
            return false;
        }
    }
}

bool CServerFunktion::SelectRasEntry(RasConnectionEntry& line, int entryNumber) {
    CConfig config;
    auto entries = ReadPhoneBook(config);
    const PhoneBookEntry* chosen = nullptr;
    if (entryNumber != 0) {
        for (const auto& entry : entries)
            if (SequenceNumber(entry.line) == entryNumber) {
                chosen = &entry;
                break;
            }
    } else if (!entries.empty() && config.GetLong(kRas, "RotateConnections") == 1) {
        chosen = ChooseByRotation(entries);
    } else {
        chosen = ChooseByWindow(entries, config);
    }
    if (!chosen) return false;
    line = chosen->line;
    return true;
}

// ---- hanging up and line state ---------------------------------------------------

int CServerFunktion::RequestHangUp(uint8_t mailDone, uint8_t newsDone) {
    if (mailDone == 0 && newsDone == 0) {
        if (g_Server && (g_Server->IsMailFetchPending() || g_Server->IsMailSendPending())) {
            s_MailHold = 1;
            return 0;
        }
        return HangUpNow();
    }
    if (mailDone == 1 && s_MailHold) {
        // A news job that is about to take the line over gets a moment.
        g_RasConnection.Pause(10);
        int expected = 1;
        if (s_MailHold.compare_exchange_strong(expected, 0) && s_NewsHold) return 0;
        return HangUpNow();
    }
    if (newsDone == 1 && s_NewsHold) {
        s_NewsHold = 0;
        if (s_MailHold) return 0;
        return HangUpNow();
    }
    return 0;
}

bool CServerFunktion::FindLocalAdapter(const std::string& host, std::string& adapter) {
    std::string list;
    CConfig().GetValue("SERVERADAPTER", "ServerIp", list);
    return MatchLocalAdapter(host, SplitList(list), CurrentInterfaces(), adapter);
}

std::string CServerFunktion::GetDialUpAddress() { return g_RasConnection.GetAddress(); }

void CServerFunktion::MarkDialUpActivity() { g_RasConnection.MarkActivity(); }

bool CServerFunktion::IsOnline() { return g_RasConnection.IsConnected(); }

bool CServerFunktion::IsDialling() { return s_Dialling; }

void CServerFunktion::AddDialUpUser() { g_RasConnection.AddUser(); }

int CServerFunktion::RemoveDialUpUser() { return g_RasConnection.RemoveUser(); }

void CServerFunktion::SetNoIdleTimeout(uint8_t noIdleTimeout) { g_RasConnection.SetNoIdleTimeout(noIdleTimeout); }

bool CServerFunktion::IsDialLocked() { return s_DialLock; }

bool CServerFunktion::ToggleDialLock() {
    if (s_DialLock) {
        s_DialLock = false;
        return true;
    }
    s_DialLock = CConfig().GetLong(kRas, "UseRas") == 1;
    return s_DialLock;
}

void CServerFunktion::LogDialUpTime() { g_RasConnection.LogTotalTime(); }

bool CServerFunktion::GetDialUpError(std::string* text, int* number) {
    int32_t code = 0;
    std::string lastText = g_RasConnection.GetLastError(&code);
    if (text) *text = lastText;
    if (number) *number = code;
    return code != 0;
}

// ---- relays ----------------------------------------------------------------------

namespace {

// Pieces one direction moves in a step while both sides keep up: a piece
// per step would spend more on the stepping than on the bytes of a bulk
// transfer, and the bound still lets the other connections have their turn.
constexpr int kPiecesPerStep = 16;

// One piece of a relay's direction: true when bytes moved. A gone target
// ends the relay through `closed`; a source's end ends it once the other
// direction's source has ended too.
bool MovePiece(CStdSocket& source, CStdSocket& target, char* buffer, int& closed, int64_t* counter,
               uint32_t& moved) {
    switch (BoundedRelay::Step(source, target, buffer, BoundedRelay::kPiece, nullptr, moved)) {
    case BoundedRelay::Outcome::Moved:
        if (counter) *counter += moved;
        return true;
    case BoundedRelay::Outcome::SourceClosed:
        if (target.PeerEnded()) closed = -1;
        return false;
    case BoundedRelay::Outcome::TargetGone:
    case BoundedRelay::Outcome::Stopped:
    case BoundedRelay::Outcome::Abandoned:
        closed = -1;
        return false;
    case BoundedRelay::Outcome::Nothing:
    case BoundedRelay::Outcome::Backpressure:
        return false;
    }
    return false;
}

// One direction of a relay for one step: pieces until the source has
// nothing, the target holds output or the step's share is moved.
bool RelayPiece(CStdSocket& source, CStdSocket& target, int& closed, int64_t* counter) {
    thread_local std::vector<char> buffer(BoundedRelay::kPiece);
    source.EnableKeepAlive();
    target.EnableKeepAlive();
    bool movedAny = false;
    for (int piece = 0; piece < kPiecesPerStep && closed == 0; ++piece) {
        uint32_t moved = 0;
        if (!MovePiece(source, target, buffer.data(), closed, counter, moved)) break;
        movedAny = true;
        // A short piece emptied the source for now.
        if (moved < BoundedRelay::kPiece) break;
    }
    return movedAny;
}

} // namespace

bool CServerFunktion::RelayOneWay(CStdSocket& source, CStdSocket& target, int& closed, int64_t* counter) {
    const bool moved = RelayPiece(source, target, closed, counter);
    if (moved) MarkDialUpActivity();
    return moved;
}

// The counter takes the bytes coming back from the second socket.
bool CServerFunktion::RelayBothWays(CStdSocket& first, CStdSocket& second, int& closed, int64_t* counter) {
    bool moved = RelayPiece(first, second, closed, nullptr);
    if (closed == 0 && RelayPiece(second, first, closed, counter)) moved = true;
    if (moved) MarkDialUpActivity();
    return moved;
}
