// What a refusal costs under the lock every relay admission waits for, by
// how many addresses were refused within the last minute: it must not grow
// with them, or a flood of refused addresses would stall every admission.
#include "foundation/CLogFile.h"
#include "server/ClientAddressLimit.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <string>

namespace {

std::string Address(int64_t n) {
    return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." +
           std::to_string(n % 256);
}

void BM_RefusalAmongRefusedAddresses(benchmark::State& state) {
    std::filesystem::create_directories("Logfiles");
    ClientAddressLimit limit("relays", [] { return ClientAddressLimit::Caps{0, 0}; });
    const int64_t refused = state.range(0);
    for (int64_t n = 0; n < refused; ++n) limit.Take(Address(n));
    int64_t next = refused;
    for (auto _ : state) benchmark::DoNotOptimize(limit.Take(Address(next++)));
    g_LogFile.FlushAndStop();
}
BENCHMARK(BM_RefusalAmongRefusedAddresses)->Arg(100)->Arg(10000)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
