// The login guard, the host-name cache and the date helpers of the service base.
#include "server/CServerFunktion.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "server/CConnection.h"
#include "server/EnglishDates.h"
#include "server/HostNameCache.h"
#include "server/ServerClock.h"
#include "server/CServer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

constexpr int kFailuresToBlock = 3;
constexpr int64_t kBlockSeconds = 1800;
// The list holds what clients cause, so it is kept within bounds: a client
// that tries thousands of user names must not grow it without end.
constexpr size_t kMaxLoginFailures = 10000;

struct LoginFailureRecord {
    std::string address;
    std::string user;
    int count = 0;
    int64_t lastFailure = 0;
};

struct GuardState {
    std::mutex lock;
    std::vector<LoginFailureRecord> failures; // in order of the first failure
    HostNameCache hostNames;
};

GuardState& Guard() {
    static GuardState state;
    return state;
}

std::vector<LoginFailureRecord>::iterator FindFailure(const std::string& address, const std::string& user) {
    auto& failures = Guard().failures;
    return std::find_if(failures.begin(), failures.end(), [&](const LoginFailureRecord& record) {
        return record.address == address && record.user == user;
    });
}

// Failures count only while a client keeps trying: a pair that has been quiet
// for the blocking time starts again from 0.
void DropQuietFailures(int64_t now) {
    auto& failures = Guard().failures;
    std::erase_if(failures, [&](const LoginFailureRecord& record) { return now - record.lastFailure > kBlockSeconds; });
}

// Room for one more record: the oldest pair that is not blocked goes first.
void MakeRoomForFailure() {
    auto& failures = Guard().failures;
    if (failures.size() < kMaxLoginFailures) return;
    auto unblocked = std::find_if(failures.begin(), failures.end(),
                                  [](const LoginFailureRecord& record) { return record.count < kFailuresToBlock; });
    failures.erase(unblocked != failures.end() ? unblocked : failures.begin());
}

void SkipBlanks(std::string& text) { text.erase(0, std::min(text.find_first_not_of(' '), text.size())); }

// The number at the start of the text, if it starts with a digit after blanks.
bool ReadNumber(const std::string& text, size_t pos, int& number, size_t* digits = nullptr) {
    pos = text.find_first_not_of(' ', pos);
    if (pos == std::string::npos || text[pos] < '0' || text[pos] > '9') return false;
    size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - pos < 9) ++end;
    number = std::atoi(text.substr(pos, end - pos).c_str());
    if (digits) *digits = end - pos;
    return true;
}

int MonthOf(const std::string& text) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() < 3) return -1;
    for (int month = 0; month < 12; ++month)
        if (StrCompareNoCase(text, kMonths[month], 3) == 0) return month;
    return -1;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Logged once, when a pair becomes blocked, so an administrator who is refused
// finds out why, from where, for which service and until when: each pair is
// named, a few a second for one address.
void LogLoginBlock(const CConnection& connection, const std::string& user, int64_t until) {
    const std::tm local = LocalTimeOf(until);
    char time[32];
    std::strftime(time, sizeof time, "%d.%m.%Y %H:%M:%S", &local);
    // The user name is the client's text: it goes in as the substituted
    // argument, which cannot start a log line of its own.
    const std::string format = "Anmeldung gesperrt nach " + std::to_string(kFailuresToBlock) +
                               " falschen Passw\xF6rtern: Adresse " + connection.peerAddress + ", Port " +
                               std::to_string(connection.localPort) + ", Kennung \"%s\", bis " + time;
    CServer::LogEachClientLine(connection.peerAddress, "CServerFunktion", "login block",
                               CLogFile::TextLine(format.c_str(), user.c_str()));
}

} // namespace

void CServerFunktion::ClearGuardState() {
    {
        std::lock_guard<std::mutex> hold(Guard().lock);
        Guard().failures.clear();
    }
    Guard().hostNames.Clear();
}

// ---- login guard --------------------------------------------------------------

// "NoBruteForce" as the settings now stand: a saved page applies at the next login.
bool CServerFunktion::LoginGuardOff() { return CConfig().GetLong("ALLGEMEIN", "NoBruteForce") == 1; }

void CServerFunktion::AddLoginFailure(CConnection* connection, const std::string& user) {
    if (LoginGuardOff()) return;
    const int64_t now = ServerTimeNow();
    std::lock_guard<std::mutex> hold(Guard().lock);
    DropQuietFailures(now);
    auto found = FindFailure(connection->peerAddress, user);
    if (found == Guard().failures.end()) {
        MakeRoomForFailure();
        found = Guard().failures.insert(Guard().failures.end(), {connection->peerAddress, user, 0, now});
    }
    ++found->count;
    found->lastFailure = now;
    if (found->count == kFailuresToBlock) LogLoginBlock(*connection, user, now + kBlockSeconds);
}

bool CServerFunktion::IsLoginBlocked(CConnection* connection, const std::string& user) {
    if (LoginGuardOff()) return false;
    const int64_t now = ServerTimeNow();
    std::lock_guard<std::mutex> hold(Guard().lock);
    auto found = FindFailure(connection->peerAddress, user);
    if (found == Guard().failures.end() || found->count < kFailuresToBlock) return false;
    if (now - found->lastFailure > kBlockSeconds) {
        Guard().failures.erase(found);
        return false;
    }
    return true;
}

void CServerFunktion::ClearLoginFailures(CConnection* connection, const std::string& user) {
    if (LoginGuardOff()) return;
    std::lock_guard<std::mutex> hold(Guard().lock);
    auto found = FindFailure(connection->peerAddress, user);
    if (found != Guard().failures.end()) Guard().failures.erase(found);
}

// ---- host names ---------------------------------------------------------------

void CServerFunktion::ResolveHostName(CConnection* connection) {
    if (!m_StreamService || CConfig().GetLong("ALLGEMEIN", "ResolveHostNames") != 1) return;
    const std::string& address = connection->peerAddress;
    // Asked in the client's own share of the resolver, so a peer whose name
    // servers are silent holds up nobody else.
    HostNameCache::Known known = Guard().hostNames.Find(
        address, ServerTimeNow(), [&] { return CHostResolver::StartNameOf(address, address); });
    if (!known.name.empty()) {
        connection->hostName = known.name;
        return;
    }
    connection->hostNameLookup = std::move(known.lookup);
    // An answer that is there already (or a look-up that failed at once) is taken now.
    HostNameOf(connection);
}

const std::string& CServerFunktion::HostNameOf(CConnection* connection) {
    auto& lookup = connection->hostNameLookup;
    if (lookup && lookup->Done()) {
        const bool first = Guard().hostNames.Take(connection->peerAddress, lookup, ServerTimeNow());
        if (lookup->Found()) {
            connection->hostName = lookup->HostName();
        } else if (first) {
            // The failure is kept a while: an address is logged once, not at each connection.
            std::string format = CLanguage::GetText(200, "Netzwerks - Fehler: %i aufgetreten.");
            format += " ResolveHostName %.64s";
            CServer::LogClientFailure(connection->peerAddress, "CServerFunktion", format,
                                      CLogFile::IntTextLine(format.c_str(), lookup->Error(),
                                                            connection->peerAddress.c_str()));
        }
        lookup.reset();
    }
    return connection->hostName.empty() ? connection->peerAddress : connection->hostName;
}

bool CServerFunktion::FindHostName(const std::string& address, std::string& name) {
    return Guard().hostNames.FindName(address, name, ServerTimeNow());
}

bool CServerFunktion::AddHostName(const std::string& address, const std::string& name) {
    Guard().hostNames.AddName(address, name, ServerTimeNow());
    return true;
}

// ---- dates --------------------------------------------------------------------

bool CServerFunktion::ParseDateTime(std::string text, std::time_t& time) {
    text.erase(0, std::min(text.find_first_not_of(" \t\""), text.size()));
    char separator = '-';
    if (!text.empty() && IsAsciiLetter(text[0])) {
        // A weekday name first: the fields are then separated by blanks.
        const size_t blank = text.find(' ');
        if (blank == std::string::npos) return false;
        text.erase(0, blank + 1);
        SkipBlanks(text);
        separator = ' ';
    } else if (const size_t afterDay = text.find_first_not_of("0123456789");
               afterDay != std::string::npos && (text[afterDay] == ' ' || text[afterDay] == '\t')) {
        // RFC 5322 lets the weekday out: "17 Jul 1996 02:44:25 +0200".
        separator = ' ';
    }
    std::tm fields{};
    if (!ReadNumber(text, 0, fields.tm_mday)) return false;
    if (size_t pos = text.find(separator); pos != std::string::npos) {
        text.erase(0, pos + 1);
        SkipBlanks(text);
    }
    fields.tm_mon = MonthOf(text);
    if (fields.tm_mon < 0) return false;

    const size_t yearAt = text.find(separator);
    size_t yearDigits = 0;
    int year = 0;
    if (yearAt == std::string::npos || !ReadNumber(text, yearAt + 1, year, &yearDigits) || yearDigits != 4)
        return false;
    fields.tm_year = year - 1900;

    const size_t hourAt = text.find(' ', yearAt + 1);
    if (hourAt == std::string::npos || !ReadNumber(text, hourAt + 1, fields.tm_hour)) return false;
    const size_t minuteAt = text.find(':', hourAt + 1);
    if (minuteAt == std::string::npos || !ReadNumber(text, minuteAt + 1, fields.tm_min)) return false;
    const size_t secondAt = text.find(':', minuteAt + 1);
    if (secondAt == std::string::npos || !ReadNumber(text, secondAt + 1, fields.tm_sec)) return false;

    // Out-of-range fields would be carried into the next day or month.
    if (fields.tm_mday < 1 || fields.tm_mday > 31 || fields.tm_hour > 23 || fields.tm_min > 59 || fields.tm_sec > 60)
        return false;
    time = LocalSecondsOf(fields);
    return time >= 0;
}

std::string CServerFunktion::TimeZoneSuffix() { return ZoneOffset(LocalTimeOf(ServerTimeNow())); }
