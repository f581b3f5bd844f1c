#pragma once
// Which clients may use the gateway-type services (proxies, gateways, remote
// administration): admitted by address ranges or after a login, within time
// windows and online-time quotas, with a URL list for the HTTP proxy.
//
// Every service holds one CUserRights by value. The objects have no data of
// their own: all share one login list, one online-time table ("UserTime.dat")
// and one accounting thread, made by the first object and torn down by the
// last, so at the start and the end of every pass of the daemon.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CConnection;
struct LoggedInUser;
struct RightsEntry;

class CUserRights {
public:
    CUserRights();
    virtual ~CUserRights();
    CUserRights(const CUserRights&) = delete;
    CUserRights& operator=(const CUserRights&) = delete;

    // True when the connection's client may use the service with that index
    // (3 to 7 the gateway services, 8 remote administration) now. May log the
    // client's address in, and logs idle or over-quota records out.
    bool CheckAddress(CConnection* connection, int serviceIndex);
    // True when an account entry admits the user now; the client's address is
    // then logged in under that account, after the address's earlier record and
    // the account's record elsewhere were logged out.
    bool Login(CConnection* connection, const std::string& user, const std::string& password);
    // The URL patterns and mode (1: the patterns name refused URLs, 0: the only
    // allowed ones) of the client's record; false, both untouched, without one.
    bool GetUrlFilter(CConnection* connection, std::vector<std::string>& patterns, int& mode);
    size_t GetLoggedInCount();
    bool LogoutByAddress(CConnection* connection);
    // Letter case is not compared here.
    bool LogoutByName(const std::string& user, const std::string& password);

    // How often the accounting thread wakes (1 s, on the clock's whole
    // seconds) and after how many wake-ups it applies the idle log-off rule
    // (60); takes effect for the next thread.
    static void SetAccountingCadence(std::chrono::milliseconds tick, int cyclesPerLogoffCheck);
    // How many passes the accounting thread has ended so far: the pass after
    // the next one to end has read the clock as it is now.
    static uint64_t AccountingPasses();

private:
    struct Shared;
    using Record = std::unique_ptr<LoggedInUser>;

    static bool CheckLoggedInUser(const std::string& address, int serviceIndex);
    static void RecordLogin(Record record);
    static void LoadUrlFilter(LoggedInUser& record, const std::string& value);
    static bool IsWeekend(int weekday);
    static bool IsAdmitted(const RightsEntry& entry, const std::string& key, bool endInside);
    static Record MakeRecord(const RightsEntry& entry, const std::string& address, const std::string& user,
                             const std::string& password);
    // Log-out steps for the record at `index`; the lock is held.
    static void Logout(size_t index);
    // Whether the entry the record was made from (or its URL list) has
    // changed in the settings since; false while they can't be read.
    static bool EntryChanged(LoggedInUser& record);
    // Logs out every record that has been idle too long; the lock is held.
    static void ApplyLogoffRule();

    static void AccountOnlineTime(const LoggedInUser& record);
    static void GetOnlineTime(const std::string& key, int64_t& todaySeconds, int64_t& weekSeconds,
                              const LoggedInUser* record);
    static void LoadUserTimes();
    static void SaveUserTimes();
    static void AccountingThread();
    static void AccountDayChange(int64_t now, int64_t day);

    static Shared* s_Shared;
};
