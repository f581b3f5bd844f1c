// Connection throughput of the server core by number of workers: clients
// connect, exchange one line with an echo service and close.
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/CServerFunktion.h"
#include "support/EchoService.h"
#include "support/LoopbackClient.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Succeeds only when the same line comes back. A failed connect gives a negative descriptor, which
// skips both the exchange and the close.
bool OneExchange(uint16_t port) {
    int fd = ConnectTo(port);
    bool ok = fd >= 0 && Exchange(fd, "ping\n") == "ping\n";
    if (fd >= 0) close(fd);
    return ok;
}

void BM_ConnectionsPerWorkerCount(benchmark::State& state) {
    std::filesystem::create_directories("Logfiles");
    CStdSocket::Startup();
    {
        // The inner block makes the server and the service go before Cleanup runs. The service is
        // declared first, so the server, which was given its address, is destroyed before it.
        EchoService echo(std::chrono::microseconds(state.range(1)));
        CServer server(static_cast<int>(state.range(0)));
        server.AddFunktion(&echo);
        server.Start();
        constexpr int kClients = 16, kPerClient = 20;
        for (auto _ : state) {
            // One iteration starts 16 fresh threads with 20 exchanges apiece, 320 connections in
            // all, so starting and joining the threads is part of the measured time.
            std::atomic<int> failures{0};
            std::vector<std::thread> clients;
            for (int c = 0; c < kClients; ++c)
                clients.emplace_back([&] {
                    for (int i = 0; i < kPerClient; ++i)
                        if (!OneExchange(echo.port)) ++failures;
                });
            for (auto& client : clients) client.join();
            if (failures) state.SkipWithError("an exchange failed");
        }
        // Makes the reported rate one of connections, not iterations: 10 iterations count as 3,200
        // items.
        state.SetItemsProcessed(state.iterations() * kClients * kPerClient);
        server.Stop();
    }
    CStdSocket::Cleanup();
}

} // namespace

// Arguments: workers, CPU cost of one step in microseconds.
BENCHMARK(BM_ConnectionsPerWorkerCount)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 300}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
