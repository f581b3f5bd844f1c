#include "foundation/CLogFile.h"
#include "server/ServerClock.h"
#include "services/DhcpLeaseList.h"
#include "support/NoDescriptorFree.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

// Client `n`'s lease, with times of its own so a lease read back with
// another client's (or a made-up) time shows.
DhcpLease Lease(uint8_t n, int64_t now) {
    DhcpLease lease;
    lease.address = "10.0.0." + std::to_string(n);
    lease.hostName = "host" + std::to_string(n);
    lease.hardwareLength = 6;
    const uint8_t hardware[6] = {2, 0, 0, 0, 0, n};
    std::memcpy(lease.hardware, hardware, sizeof hardware);
    lease.leaseEnd = now + 1000 + n;
    lease.expiry = now + 2000 + n;
    return lease;
}

// Address → expiry, what a restart would hand out.
std::map<std::string, int64_t> Summary(const std::vector<DhcpLease>& leases) {
    std::map<std::string, int64_t> summary;
    for (const DhcpLease& lease : leases) summary[lease.address] = lease.expiry;
    return summary;
}

bool Add(DhcpLeaseList& list, const DhcpLease& lease) {
    std::lock_guard<std::mutex> guard(list.Lock());
    return list.Add(lease);
}

// What a restart finds in the file.
std::vector<DhcpLease> Reload(const std::string& file, int64_t now) {
    DhcpLeaseList list(file);
    std::lock_guard<std::mutex> guard(list.Lock());
    list.Load(now);
    return list.Leases();
}

// A lower soft limit of one resource for the scope.
class SoftLimit {
public:
    SoftLimit(int resource, rlim_t value) : resource_(resource) {
        getrlimit(resource_, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = value;
        EXPECT_EQ(setrlimit(resource_, &lowered), 0);
    }
    ~SoftLimit() { setrlimit(resource_, &saved_); }
    SoftLimit(const SoftLimit&) = delete;
    SoftLimit& operator=(const SoftLimit&) = delete;

private:
    int resource_;
    rlimit saved_{};
};

// Writes past `size` bytes of a file fail as on a full disk: a write that
// crosses it is cut short there, the next one fails.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uintmax_t size) : limit_(RLIMIT_FSIZE, static_cast<rlim_t>(size)) {
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() { std::signal(SIGXFSZ, previous_); }

private:
    SoftLimit limit_;
    void (*previous_)(int) = SIG_DFL;
};

} // namespace

// An append cut short (a full disk) and a later one that works: the later
// lease, acknowledged once synced, must be found after a restart, and no
// lease may come back with a time made of two lines glued together. The cut
// falls inside the address, just after the expiry (whose digits the next
// line's address would continue, a lease for thousands of years), and just
// before the line end.
TEST(DhcpLeaseFileFailures, AnAppendCutShortLosesNoLeaseAfterIt) {
    const int64_t now = ServerTimeNow();
    const std::string third = DhcpLeaseList::FormatLine(Lease(3, now));
    const std::string expiry = std::to_string(Lease(3, now).expiry);
    const size_t afterExpiry = third.find(" " + expiry + " ") + 1 + expiry.size();
    for (const size_t kept : {size_t{5}, afterExpiry, third.size() - 1}) {
        SCOPED_TRACE(kept);
        TempDir dir;
        const std::string file = dir.File("Dhcp.adb");
        DhcpLeaseList list(file);
        {
            std::lock_guard<std::mutex> guard(list.Lock());
            list.Load(now); // no file yet
        }
        ASSERT_TRUE(Add(list, Lease(1, now)));
        ASSERT_TRUE(Add(list, Lease(2, now)));
        ASSERT_TRUE(list.Flush());
        {
            FileSizeLimit full(std::filesystem::file_size(file) + kept);
            EXPECT_FALSE(Add(list, Lease(3, now)));
        }
        ASSERT_TRUE(Add(list, Lease(4, now)));
        ASSERT_TRUE(list.Flush()); // the client is told: lease 4 is durable

        EXPECT_EQ(Summary(Reload(file, now)),
                  Summary({Lease(1, now), Lease(2, now), Lease(3, now), Lease(4, now)}));
    }
}

// A compaction that can't be written (here: no descriptor left for the new
// file) leaves the line it was for unwritten; a sync must then not call it
// durable. The lease reaches the file, or the sync says it didn't.
TEST(DhcpLeaseFileFailures, ALeaseWhoseCompactionFailedIsNotCalledDurableWithoutBeingWritten) {
    const int64_t now = ServerTimeNow();
    TempDir dir;
    const std::string file = dir.File("Dhcp.adb");
    DhcpLeaseList list(file);
    {
        std::lock_guard<std::mutex> guard(list.Lock());
        list.Load(now);
        ASSERT_TRUE(list.Add(Lease(1, now)));
        for (size_t n = 0; n < DhcpLeaseList::kMinAppendsBeforeRewrite; ++n) ASSERT_TRUE(list.Update(Lease(1, now)));
    }
    {
        NoDescriptorFree exhausted;
        Add(list, Lease(2, now)); // the line that makes the file due for writing anew
    }
    const bool durable = list.Flush();
    if (durable) {
        EXPECT_EQ(Summary(Reload(file, now)), Summary({Lease(1, now), Lease(2, now)}));
    }
    // The file as it stood takes the line: nothing needs a descriptor of its own.
    EXPECT_TRUE(durable);
}

// Numbers are read as written, digits only: a line with anything else in a
// number (such as the start of the next line, glued on), or whose lease
// expires after the year 2100, is left out with a line in "Server.log"; the
// lines around it load.
TEST(DhcpLeaseFile, UnreadableLinesAreLeftOutAndLogged) {
    const int64_t now = ServerTimeNow();
    const DhcpLease odd = Lease(3, now);
    const std::string expiry = std::to_string(odd.expiry);
    const std::string end = std::to_string(odd.leaseEnd);
    auto with = [&](const std::string& from, const std::string& to) {
        std::string line = DhcpLeaseList::FormatLine(odd);
        line.replace(line.find(from), from.size(), to);
        return line;
    };
    const std::string lastOf2100 = "4133980799", firstOf2101 = "4133980800";
    struct Case {
        const char* what;
        std::string line;
        bool loads;
    };
    const Case cases[] = {
        {"as written", with(expiry, expiry), true},
        {"expiry with text after it", with(" " + expiry, " " + expiry + "x"), false},
        {"expiry glued to the next line's address", with(" " + expiry, " " + expiry + "10.0.0.4"), false},
        {"expiry with a sign", with(" " + expiry, " +" + expiry), false},
        {"expiry past the numbers' range", with(" " + expiry, " 99999999999999999999"), false},
        {"lease end with text after it", with(end + "(", end + "x("), false},
        {"hardware with a sign", with("02.00", "+2.00"), false},
        {"expiring at the end of 2100", with(" " + expiry, " " + lastOf2100), true},
        {"expiring in 2101", with(" " + expiry, " " + firstOf2101), false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        TempDir dir;
        std::filesystem::create_directory(dir.File("Logfiles"));
        const auto previous = std::filesystem::current_path();
        std::filesystem::current_path(dir.Path());
        dir.Write("Dhcp.adb", DhcpLeaseList::FormatLine(Lease(1, now)) + item.line +
                                  DhcpLeaseList::FormatLine(Lease(2, now)));
        const auto loaded = Summary(Reload("Dhcp.adb", now));
        g_LogFile.FlushAndStop();
        const std::string log = dir.Read("Logfiles/Server.log");
        std::filesystem::current_path(previous);

        EXPECT_EQ(loaded.count("10.0.0.1") + loaded.count("10.0.0.2"), 2u);
        EXPECT_EQ(loaded.count("10.0.0.3"), item.loads ? 1u : 0u);
        const std::string shown = "\"Dhcp.adb\" line 2 can't be read, left out: " + item.line.substr(0, item.line.size() - 2);
        EXPECT_EQ(log.find(shown) != std::string::npos, !item.loads) << log;
    }
}
