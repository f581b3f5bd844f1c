#include "server/CUserRights.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/CMd5.h"
#include "foundation/CStdFile.h"
#include "foundation/FileLines.h"
#include "foundation/SettingDefaults.h"
#include "foundation/StringHelpers.h"
#include "foundation/TimeOfDay.h"
#include "foundation/UserRightsEntry.h"
#include "platform/Clocks.h"
#include "platform/FileSystem.h"
#include "platform/HostNames.h"
#include "server/CConnection.h"
#include "server/ServerClock.h"
#include "server/UserTimeTable.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace {

const char* const kRights = "USERRIGHTS";
const char* const kEntries = UserRightsEntry::kSection;
const char* const kUserTimeFile = "UserTime.dat";
const char* const kUserLog = "user.log";
constexpr int kFirstIndex = 3;
constexpr int kAdminIndex = 8;
constexpr uint32_t kMaxLineLength = 1023;

// A cycle a second, the unit of the clock the day and the log-off go by;
// the log-off rule every minute.
std::atomic<int64_t> s_TickMs{1000};
std::atomic<int> s_CyclesPerLogoff{60};
std::atomic<uint64_t> s_AccountingPasses{0};

// At most `tick`, and no further than the next whole second of the wall
// clock: a day changes on a whole second, and is accounted as it changes.
std::chrono::nanoseconds RestOfCycle(std::chrono::milliseconds tick) {
    using namespace std::chrono;
    const milliseconds intoSecond(platform::WallMilliseconds() % 1000);
    return std::min<nanoseconds>(tick, seconds(1) - intoSecond);
}

int Number(const std::string& text) { return std::atoi(text.c_str()); }
bool IsOne(const std::string& text) { return Number(text) == 1; }

// A window's end as minutes of the day; one that can't be read (an empty
// field among them) is midnight.
int64_t MinutesOfDay(const std::string& text) { return TimeOfDay::Read(text).value_or(0); }

// Host-order number of a dotted address; nothing for a text that isn't one.
std::optional<uint32_t> AddressNumber(const std::string& text) {
    auto parsed = platform::ParseIPv4(text);
    if (!parsed) return std::nullopt;
    return ntohl(*parsed);
}

bool RightsActive() { return CConfig().GetLong(kRights, "ActivateUserRights") == 1; }

// Seconds of idleness after which a record is logged out; 0: never.
int64_t AutoLogoffSeconds() {
    CConfig config;
    return std::max<int64_t>(0, std::atoll(SettingOrDefault(config, kRights, "AutoLogoffTime").c_str()));
}

bool IsDue(int64_t lastActivity, int64_t now, int64_t logoffSeconds) {
    return logoffSeconds > 0 && now - lastActivity > logoffSeconds;
}

// A record keeps no password, only a keyed digest of it in lower case: enough
// for the log-out by name, which ignores letter case.
std::string PasswordDigest(const std::string& password) {
    static const std::string key = [] {
        std::random_device random;
        std::string text;
        for (int i = 0; i < 4; ++i) text += std::to_string(random());
        return text;
    }();
    char out[33] = {};
    HmacMd5(key.c_str(), StrToLower(password).c_str(), out, sizeof out);
    return out;
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    // A missing file is common here and no failure worth a debugger line.
    if (!platform::FileExists(platform::NativePath(path))) return lines;
    ReadFileLines(path, kMaxLineLength, [&](const std::string& line) { lines.push_back(line); });
    return lines;
}

// A log line may carry only one line.
std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

} // namespace

// The time windows and quotas of an entry or a logged-in record.
struct TimeRules {
    bool unrestricted = false;
    bool workdayOn = false;
    int64_t workdayStart = 0;
    int64_t workdayEnd = 0;
    bool weekendOn = false;
    int64_t weekendStart = 0;
    int64_t weekendEnd = 0;
    bool dailyOn = false;
    int64_t dailyQuota = 0;
    bool weekOn = false;
    int64_t weekQuota = 0;
};

struct RightsEntry {
    std::string key;
    UserRightsEntry stored;
    TimeRules rules;

    bool IsAddressEntry() const { return stored.IsAddressRange(); }
    bool IsAccountEntry() const { return stored.IsAccount(); }
    // The entry's right for a service index (3 to 8).
    bool Allows(int index) const {
        // The right to administer came later: entries written before it have it.
        if (index == kAdminIndex) return !stored.Has(UserRightsEntry::kRuleItems + 1) || IsOne(stored.mayAdminister);
        static constexpr std::string UserRightsEntry::*kServiceRights[] = {
            &UserRightsEntry::mayUseProxy, &UserRightsEntry::mayUseFtpGateway, &UserRightsEntry::mayUseTelnetGateway,
            &UserRightsEntry::mayUseStreamProxies, &UserRightsEntry::mayUseGateways};
        return index >= kFirstIndex && index < kAdminIndex &&
               IsOne(stored.*kServiceRights[static_cast<size_t>(index - kFirstIndex)]);
    }
    // An address that does not parse, or a client address that doesn't, admits nobody.
    bool Covers(const std::string& client) const {
        auto address = AddressNumber(client);
        auto first = AddressNumber(stored.firstAddress);
        if (!address || !first) return false;
        if (stored.lastAddress.empty()) return *address == *first;
        auto last = AddressNumber(stored.lastAddress);
        return last && *first <= *address && *address <= *last;
    }
};

struct LoggedInUser {
    std::string address;
    std::string user;
    std::string passwordDigest;
    int64_t lastActivity = 0;
    int64_t accountingStart = 0;
    std::array<int32_t, 6> rights{}; // service indexes 3 to 8
    int32_t urlMode = 0;
    std::vector<std::string> urlPatterns;
    TimeRules rules;
    // The entry the record was made from, as it stood then, and the
    // settings' generation at which it was last found so: a record whose
    // entry changed is logged out, so that its next request is judged by
    // the entry as it now stands.
    std::string entryKey;
    std::string entryValue;
    std::string urlList;
    uint64_t generation = 0;

    // Online time is kept per account, or per address for address admissions.
    const std::string& Key() const { return user.empty() ? address : user; }
    int64_t RunningSeconds() const { return std::llabs(lastActivity - accountingStart); }
    bool Allows(int index) const {
        return index >= kFirstIndex && index <= kAdminIndex && rights[static_cast<size_t>(index - kFirstIndex)] == 1;
    }
};

namespace {

// "address (user) logged in." for accounts, "address logged in." for address admissions.
std::string UserLogLine(const LoggedInUser& record, const char* what) {
    std::string line = OneLine(record.address.substr(0, 64)) + " ";
    if (!record.user.empty()) line += "(" + OneLine(record.user.substr(0, 255)) + ") ";
    return line + what;
}

} // namespace

struct CUserRights::Shared {
    std::recursive_mutex lock;
    std::vector<Record> logins;
    UserTimeTable table;
    std::thread thread;
    std::mutex stopLock;
    std::condition_variable stopChanged;
    bool stop = false;
};

CUserRights::Shared* CUserRights::s_Shared = nullptr;

namespace {

std::mutex s_LifeLock;
int s_InstanceCount = 0;

TimeRules ReadRules(const UserRightsEntry& entry) {
    TimeRules rules;
    rules.unrestricted = IsOne(entry.unrestricted);
    rules.workdayOn = IsOne(entry.workdayOn);
    rules.workdayStart = MinutesOfDay(entry.workdayStart);
    rules.workdayEnd = MinutesOfDay(entry.workdayEnd);
    rules.weekendOn = IsOne(entry.weekendOn);
    rules.weekendStart = MinutesOfDay(entry.weekendStart);
    rules.weekendEnd = MinutesOfDay(entry.weekendEnd);
    rules.dailyOn = IsOne(entry.dailyOn);
    rules.dailyQuota = int64_t{Number(entry.dailyHours)} * 3600;
    rules.weekOn = IsOne(entry.weekOn);
    rules.weekQuota = int64_t{Number(entry.weekHours)} * 3600;
    return rules;
}

// Entries in file order; those with fewer than 20 fields never admit and are left out.
// Nothing when the section is missing.
std::optional<std::vector<RightsEntry>> ReadEntries() {
    CConfig config;
    std::string keyList;
    if (!config.GetValue(kEntries, nullptr, keyList)) return std::nullopt;
    std::vector<std::string> keys;
    CConfig::SplitConfigList(keyList, keys);
    std::vector<RightsEntry> entries;
    for (const auto& key : keys) {
        if (!UserRightsEntry::IsEntryKey(key)) continue;
        std::string value;
        if (!config.GetValue(kEntries, key.c_str(), value)) continue;
        RightsEntry entry{key, UserRightsEntry::Parse(value), {}};
        if (!entry.stored.Has(UserRightsEntry::kRuleItems)) continue;
        entry.rules = ReadRules(entry.stored);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// A window whose end lies before its start runs past midnight. At a login the
// end minute itself is outside.
bool InsideWindow(int64_t minute, int64_t start, int64_t end, bool endInside) {
    auto beforeEnd = [&] { return endInside ? minute <= end : minute < end; };
    if (end >= start) return start <= minute && beforeEnd();
    return start <= minute || beforeEnd();
}

// The shared time and quota decision of address admissions, logins and re-tests.
bool Decide(const TimeRules& rules, bool weekend, int64_t minute, int64_t todaySeconds, int64_t weekSeconds,
            bool endInside) {
    bool allowed = rules.unrestricted;
    bool denied = false;
    auto applyWindow = [&](int64_t start, int64_t end) {
        if (InsideWindow(minute, start, end, endInside))
            allowed = true;
        else
            denied = true;
    };
    if (rules.workdayOn && !weekend) applyWindow(rules.workdayStart, rules.workdayEnd);
    if (rules.weekendOn && weekend) applyWindow(rules.weekendStart, rules.weekendEnd);
    if (rules.dailyOn && !denied) {
        allowed = todaySeconds < rules.dailyQuota;
        denied = !allowed;
    }
    if (rules.weekOn && !denied) return weekSeconds < rules.weekQuota;
    return allowed;
}

} // namespace

// ---- life -------------------------------------------------------------------

CUserRights::CUserRights() {
    std::lock_guard<std::mutex> life(s_LifeLock);
    if (s_InstanceCount++ > 0) return;
    s_Shared = new Shared;
    LoadUserTimes();
    s_Shared->thread = std::thread(&CUserRights::AccountingThread);
}

CUserRights::~CUserRights() {
    std::lock_guard<std::mutex> life(s_LifeLock);
    if (--s_InstanceCount > 0) return;
    {
        std::lock_guard<std::recursive_mutex> hold(s_Shared->lock);
        while (!s_Shared->logins.empty()) Logout(0);
    }
    {
        std::lock_guard<std::mutex> stop(s_Shared->stopLock);
        s_Shared->stop = true;
    }
    s_Shared->stopChanged.notify_all();
    s_Shared->thread.join();
    SaveUserTimes();
    delete s_Shared;
    s_Shared = nullptr;
}

void CUserRights::SetAccountingCadence(std::chrono::milliseconds tick, int cyclesPerLogoffCheck) {
    s_TickMs = tick.count();
    s_CyclesPerLogoff = std::max(1, cyclesPerLogoffCheck);
}

uint64_t CUserRights::AccountingPasses() { return s_AccountingPasses.load(); }

// ---- checks and logins ------------------------------------------------------

bool CUserRights::IsWeekend(int weekday) {
    std::string value;
    if (!CConfig().GetValue("ALLGEMEIN", "WeekendAt", value)) return weekday == 0 || weekday == 6;
    const char name = weekday == 5 ? '1' : weekday == 6 ? '2' : weekday == 0 ? '4' : '\0';
    return name != '\0' && value.find(name) != std::string::npos;
}

bool CUserRights::IsAdmitted(const RightsEntry& entry, const std::string& key, bool endInside) {
    const std::tm local = LocalTimeOf(ServerTimeNow());
    const bool weekend = IsWeekend(local.tm_wday);
    int64_t todaySeconds = 0;
    int64_t weekSeconds = 0;
    GetOnlineTime(key, todaySeconds, weekSeconds, nullptr);
    return Decide(entry.rules, weekend, local.tm_hour * 60 + local.tm_min, todaySeconds, weekSeconds, endInside);
}

CUserRights::Record CUserRights::MakeRecord(const RightsEntry& entry, const std::string& address,
                                            const std::string& user, const std::string& password) {
    auto record = std::make_unique<LoggedInUser>();
    record->address = address;
    record->user = user;
    if (!user.empty()) record->passwordDigest = PasswordDigest(password);
    record->lastActivity = record->accountingStart = ServerTimeNow();
    for (int index = kFirstIndex; index <= kAdminIndex; ++index)
        record->rights[static_cast<size_t>(index - kFirstIndex)] = entry.Allows(index) ? 1 : 0;
    record->urlMode = IsOne(entry.stored.urlMode) ? 1 : 0;
    record->rules = entry.rules;
    // The generation first: a change while the entry is read is seen at the next check.
    CConfig config;
    record->generation = config.Generation();
    record->entryKey = entry.key;
    config.GetValue(kEntries, entry.key.c_str(), record->entryValue);
    config.GetValue(kEntries, (entry.key + "Domains").c_str(), record->urlList);
    LoadUrlFilter(*record, record->urlList);
    return record;
}

bool CUserRights::EntryChanged(LoggedInUser& record) {
    CConfig config;
    const uint64_t generation = config.Generation();
    // 0: the file can't be read now; its last settings still hold.
    if (generation == 0 || generation == record.generation) return false;
    std::string value;
    std::string urlList;
    config.GetValue(kEntries, record.entryKey.c_str(), value);
    config.GetValue(kEntries, (record.entryKey + "Domains").c_str(), urlList);
    if (value != record.entryValue || urlList != record.urlList) return true;
    record.generation = generation;
    return false;
}

bool CUserRights::CheckAddress(CConnection* connection, int serviceIndex) {
    if (!RightsActive()) return true;
    const std::string& address = connection->peerAddress;
    if (CheckLoggedInUser(address, serviceIndex)) return true;
    auto entries = ReadEntries();
    if (!entries) return false;
    for (const auto& entry : *entries) {
        if (!entry.IsAddressEntry() || !entry.Covers(address)) continue;
        if (serviceIndex == kAdminIndex) {
            if (entry.Allows(kAdminIndex)) return true;
            continue;
        }
        if (serviceIndex < kFirstIndex || serviceIndex > kAdminIndex || !entry.Allows(serviceIndex)) continue;
        if (!IsAdmitted(entry, address, true)) continue;
        RecordLogin(MakeRecord(entry, address, {}, {}));
        return true;
    }
    return false;
}

bool CUserRights::Login(CConnection* connection, const std::string& user, const std::string& password) {
    if (!RightsActive() || user.empty()) return false;
    auto entries = ReadEntries();
    if (!entries) return false;
    for (const auto& entry : *entries) {
        if (!entry.IsAccountEntry() || entry.stored.user != user || !StrSecretEquals(entry.stored.password, password))
            continue;
        if (!IsAdmitted(entry, user, false)) continue;
        Record record = MakeRecord(entry, connection->peerAddress, user, password);
        LogoutByAddress(connection);
        LogoutByName(user, password);
        RecordLogin(std::move(record));
        return true;
    }
    return false;
}

bool CUserRights::CheckLoggedInUser(const std::string& address, int serviceIndex) {
    std::lock_guard<std::recursive_mutex> hold(s_Shared->lock);
    auto& logins = s_Shared->logins;
    const int64_t now = ServerTimeNow();
    const int64_t logoff = AutoLogoffSeconds();
    size_t i = 0;
    while (i < logins.size() && logins[i]->address != address) {
        if (IsDue(logins[i]->lastActivity, now, logoff))
            Logout(i);
        else
            ++i;
    }
    if (i == logins.size()) return false;
    LoggedInUser& record = *logins[i];
    if (IsDue(record.lastActivity, now, logoff) || EntryChanged(record)) {
        Logout(i);
        return false;
    }
    if (!record.Allows(serviceIndex)) return false;
    if (serviceIndex == kAdminIndex) return true;

    const std::tm local = LocalTimeOf(now);
    int64_t todaySeconds = 0;
    int64_t weekSeconds = 0;
    GetOnlineTime(record.Key(), todaySeconds, weekSeconds, &record);
    if (!Decide(record.rules, IsWeekend(local.tm_wday), local.tm_hour * 60 + local.tm_min, todaySeconds,
                weekSeconds, true)) {
        Logout(i);
        return false;
    }
    record.lastActivity = now;
    return true;
}

void CUserRights::RecordLogin(Record record) {
    std::string line;
    {
        std::lock_guard<std::recursive_mutex> hold(s_Shared->lock);
        auto& logins = s_Shared->logins;
        auto same = [&](const Record& other) { return other->address == record->address; };
        if (std::any_of(logins.begin(), logins.end(), same)) return;
        line = UserLogLine(*record, "logged in.");
        logins.push_back(std::move(record));
    }
    g_LogFile.AddLine(kUserLog, line);
}

void CUserRights::Logout(size_t index) {
    auto& logins = s_Shared->logins;
    Record record = std::move(logins[index]);
    logins.erase(logins.begin() + static_cast<std::ptrdiff_t>(index));
    AccountOnlineTime(*record);
    g_LogFile.AddLine(kUserLog, UserLogLine(*record, "logged out."));
}

bool CUserRights::LogoutByAddress(CConnection* connection) {
    std::lock_guard<std::recursive_mutex> hold(s_Shared->lock);
    auto& logins = s_Shared->logins;
    for (size_t i = 0; i < logins.size(); ++i) {
        if (logins[i]->address != connection->peerAddress) continue;
        Logout(i);
        return true;
    }
    return false;
}

bool CUserRights::LogoutByName(const std::string& user, const std::string& password) {
    const std::string lowerUser = StrToLower(user);
    const std::string digest = PasswordDigest(password);
    std::lock_guard<std::recursive_mutex> hold(s_Shared->lock);
    auto& logins = s_Shared->logins;
    for (size_t i = 0; i < logins.size(); ++i) {
        const LoggedInUser& record = *logins[i];
        if (record.user.empty() || StrToLower(record.user) != lowerUser ||
            !StrSecretEquals(record.passwordDigest, digest))
            continue;
        Logout(i);
        return true;
    }
    return false;
}

size_t CUserRights::GetLoggedInCount() {
    std::lock_guard<std::recursive_mutex> hold(s_Shared->lock);
    return s_Shared->logins.size();
}

bool CUserRights::GetUrlFilter(CConnection* connection, std::vector<std::string>& patterns, int& mode) {
    std::lock_guard<std::recursive_mutex> hold(s_Shared->lock);
    for (const auto& record : s_Shared->logins) {
        if (record->address != connection->peerAddress) continue;
        patterns = record->urlPatterns;
        mode = record->urlMode;
        return true;
    }
    return false;
}

// A value "@name" names a pattern file (one pattern a line, "#" starts a
// comment line); any other value is a comma list. A dot in a pattern stands
// for itself in the proxy's wildcard test.
void CUserRights::LoadUrlFilter(LoggedInUser& record, const std::string& value) {
    record.urlPatterns.clear();
    std::vector<std::string> items;
    if (!value.empty() && value[0] == '@') {
        for (auto& line : ReadLines(value.substr(1)))
            if (!line.empty() && line[0] != '#') items.push_back(std::move(line));
    } else {
        std::string list = value;
        CConfig::SplitConfigList(list, items);
    }
    for (auto& item : items) {
        // An empty pattern would match every URL.
        if (item.empty()) continue;
        StrReplaceAll(item, ".", "\\.");
        record.urlPatterns.push_back(std::move(item));
    }
}

// ---- online time ------------------------------------------------------------

void CUserRights::AccountOnlineTime(const LoggedInUser& record) {
    if (!record.rules.dailyOn && !record.rules.weekOn) return;
    s_Shared->table.Add(record.Key(), static_cast<uint64_t>(record.RunningSeconds()));
}

void CUserRights::GetOnlineTime(const std::string& key, int64_t& todaySeconds, int64_t& weekSeconds,
                                const LoggedInUser* record) {
    std::lock_guard<std::recursive_mutex> hold(s_Shared->lock);
    s_Shared->table.GetOnlineTime(key, todaySeconds, weekSeconds);
    if (!record) return;
    todaySeconds += record->RunningSeconds();
    weekSeconds += record->RunningSeconds();
}

void CUserRights::LoadUserTimes() {
    s_Shared->table.Load(ReadLines(kUserTimeFile), LocalDayNumber(ServerTimeNow()));
}

void CUserRights::SaveUserTimes() {
    const std::string path = platform::NativePath(kUserTimeFile);
    if (s_Shared->table.IsEmpty()) {
        if (platform::FileExists(path)) CStdFile::DeleteFile(path);
        return;
    }
    uint32_t error = 0;
    platform::ReplaceFileContents(path, s_Shared->table.Format(), error);
}

// At a change of the calendar day the running time of every record counts for
// the day that ended, and the table moves on to the new day.
void CUserRights::AccountDayChange(int64_t now, int64_t day) {
    std::lock_guard<std::recursive_mutex> hold(s_Shared->lock);
    if (day == s_Shared->table.Today()) return;
    for (auto& record : s_Shared->logins) {
        AccountOnlineTime(*record);
        record->accountingStart = record->lastActivity = now;
    }
    s_Shared->table.MoveToDay(day);
}

void CUserRights::ApplyLogoffRule() {
    const int64_t now = ServerTimeNow();
    const int64_t logoff = AutoLogoffSeconds();
    auto& logins = s_Shared->logins;
    for (size_t i = 0; i < logins.size();) {
        if (IsDue(logins[i]->lastActivity, now, logoff))
            Logout(i);
        else
            ++i;
    }
}

void CUserRights::AccountingThread() {
    Shared& shared = *s_Shared;
    const auto tick = std::chrono::milliseconds(s_TickMs.load());
    const int cyclesPerLogoff = s_CyclesPerLogoff.load();
    int cycles = 0;
    std::unique_lock<std::mutex> stop(shared.stopLock);
    while (!shared.stop) {
        stop.unlock();
        const int64_t now = ServerTimeNow();
        AccountDayChange(now, LocalDayNumber(now));
        if (++cycles >= cyclesPerLogoff) {
            cycles = 0;
            std::lock_guard<std::recursive_mutex> hold(shared.lock);
            ApplyLogoffRule();
        }
        ++s_AccountingPasses;
        stop.lock();
        shared.stopChanged.wait_for(stop, RestOfCycle(tick), [&] { return shared.stop; });
    }
}
