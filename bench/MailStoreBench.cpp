// Mail store throughput: durable stores (message file and index row) into
// one mailbox from one and from eight threads, the synchronisation of a
// folder of 10,000 messages with its index, and the daemon's start over a
// store of 10,000 mailbox folders (each with its index and 10 messages).
// "mail_store_bench start" runs only the last, three times.
#include "foundation/CConfig.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/CMailDatabase.h"
#include "mail/MailFileWriter.h"
#include "mail/MailFolderLeftovers.h"
#include "support/TempDir.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Padded with whole lines until it has at least 4,096 bytes, so the last line may carry it a
// little past that.
const std::string kMessage = [] {
    std::string text = "Received: from a by b; Mon, 17 Jul 2023 02:44:25 +0200\r\nSubject: bench\r\n\r\n";
    while (text.size() < 4096) text += "The quick brown fox jumps over the lazy dog.\r\n";
    return text;
}();

// One delivery as local delivery makes it: the durable file, then its row.
bool StoreOne(const std::string& mailbox) {
    // The file goes to User1 whatever the argument says, so `mailbox` must be that same folder for
    // file and row to belong together. Writer and database are made anew for each message, so
    // opening the index counts in the measured time.
    MailFileWriter writer;
    if (!writer.Create("\\User1", true) || !writer.Write(kMessage) || !writer.Complete("mai")) return false;
    CMailDatabase db;
    if (!db.Open(mailbox + "/Mail3.db")) return false;
    const std::string name = std::filesystem::path(writer.Path()).filename().string();
    return db.AddMail(name, "", static_cast<int64_t>(kMessage.size()), 0, 32);
}

// The clock also covers starting and joining the threads. The rate is made from attempts, 8
// threads with 60 each giving 480, so it is a rate of stores only while the failed count is 0.
void Stores(const std::string& mailbox, int threads, int perThread) {
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i)
                if (!StoreOne(mailbox)) ++failed;
        });
    for (auto& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("durable stores, %d thread(s): %d in %.2f s = %.0f/s (%d failed)\n", threads, threads * perThread,
                seconds, threads * perThread / seconds, failed.load());
}

// Writing the files is not timed. The first timed run meets files the index has no rows for, the
// second the same folder unchanged.
void Synchronisation(const std::string& folder) {
    std::filesystem::create_directories(folder);
    for (int n = 1; n <= 10000; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/In_%05d.mai", n);
        // The number gives each message an identifier of its own, 1.1@Ixta-Server for the first.
        // The temporary stream closes the file at the end of the statement.
        std::ofstream(folder + name, std::ios::binary) << "X-UIDL-IXTA-SERVER: " << n << ".1@Ixta-Server\r\n"
                                                       << kMessage;
    }
    CMailDatabase db;
    if (!db.Open(folder + "/Mail3.db")) return;
    for (const char* run : {"10,000 new files", "10,000 files, index in step"}) {
        const auto start = Clock::now();
        CEmailBaseFunktion::SyncMailDatabase(folder, db);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("synchronisation, %s: %.3f s (%lld rows)\n", run, seconds,
                    static_cast<long long>(db.CountMails()));
    }
}

void StartOverFolders(const std::string& base) {
    constexpr int kFolders = 10000, kMessages = 10;
    for (int f = 1; f <= kFolders; ++f) {
        const std::string folder = base + "/User" + std::to_string(f);
        std::filesystem::create_directories(folder);
        // Leaves an empty file of that name: the temporary stream creates it and closes it at
        // once.
        std::ofstream(folder + "/Mail3.db");
        for (int n = 1; n <= kMessages; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "/In_%05d.mai", n);
            std::ofstream(folder + name, std::ios::binary) << "Subject: bench\r\n\r\nbody\r\n";
        }
    }
    // The store is not rebuilt between rounds, so rounds 2 and 3 run over what round 1 left
    // behind.
    for (int round = 1; round <= 3; ++round) {
        const auto start = Clock::now();
        MailFolderLeftovers::RecoverStore(base);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("start over %d mailbox folders, round %d: %.3f s\n", kFolders, round, seconds);
    }
}

} // namespace

int main(int argc, char** argv) {
    TempDir dir;
    // Set before the configuration is loaded or a store is touched, so that the locks of this run
    // lie in the temporary folder.
    setenv("IXTA_LOCK_DIR", dir.Path().c_str(), 1);
    std::filesystem::create_directories(dir.File("mail/User1"));
    dir.Write("Ixta.ini", "[MAILPARAMETER]\r\nMailBaseDir=" + dir.File("mail") + "\r\n");
    CConfig(dir.File("Ixta.ini").c_str()).LoadFile();
    const std::string mailbox = dir.File("mail/User1");
    if (argc > 1 && std::string(argv[1]) == "start") {
        StartOverFolders(dir.File("mail"));
        return 0;
    }
    Stores(mailbox, 1, 300);
    Stores(mailbox, 8, 60);
    // A folder of its own keeps the 780 messages attempted above out of the 10,000 synchronised
    // here.
    Synchronisation(dir.File("mail/User2"));
    return 0;
}
