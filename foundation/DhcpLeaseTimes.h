#pragma once
// An adapter's DHCPLeaseTime and DHCPMaxLeaseTime as the DHCP server takes
// them, for the server and for the pages that check them together.
#include <cstdint>

struct DhcpLeaseTimes {
    static constexpr int64_t kDefaultLeaseTime = 86400;

    // The lease time a DHCPLeaseTime value gives: the default below 1 s.
    static constexpr int64_t LeaseTime(int64_t set) { return set < 1 ? kDefaultLeaseTime : set; }
    // Whether a DHCPMaxLeaseTime value is below the lease time, which the
    // server would then keep as the highest; below 1 s it is unset.
    static constexpr bool MaxBelowLease(int64_t setLease, int64_t setMax) {
        return setMax >= 1 && setMax < LeaseTime(setLease);
    }
};
