// A writer killed in the middle of storing, then the spool recovery: no half
// message is visible, and every message acknowledged before the kill is there.
// A batch of copies cut at any step, then the start's recovery of the
// mailbox folders: the target shows all of the batch or none of it.
#include "mail/CEmailBaseFunktion.h"
#include "mail/CMailDatabase.h"
#include "mail/MailBatchNames.h"
#include "mail/MailFileBatch.h"
#include "mail/MailFileNumbers.h"
#include "mail/MailFileRemoval.h"
#include "mail/MailFileWriter.h"
#include "mail/MailFolderLeftovers.h"
#include "MailFixture.h"
#include "platform/UniqueFd.h"
#include "server/CServer.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kChunk = 16 * 1024;
constexpr int kChunks = 8;
constexpr char kTrailer[] = "\r\n.END.\r\n";

// Stores spool messages until killed, telling the parent each stored number.
[[noreturn]] void StoreUntilKilled(int report) {
    const std::string chunk(kChunk, 'x');
    for (;;) {
        MailFileWriter writer;
        if (!writer.Create("", true)) _exit(2);
        for (int i = 0; i < kChunks; ++i) writer.Write(chunk);
        writer.Write(kTrailer);
        if (!writer.Complete("inp")) _exit(3);
        const uint32_t number = writer.Number();
        if (write(report, &number, sizeof number) != sizeof number) _exit(4);
    }
}

class MailCrash : public MailFixture {
protected:
    // Messages of User1, as many as a large COPY's slice.
    static constexpr size_t kManyFiles = 32;
    std::vector<std::string> Sources() const {
        std::vector<std::string> sources;
        for (size_t i = 1; i <= kManyFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/In_%05zu.mai", i);
            sources.push_back(Mailbox() + name);
            Touch(sources.back(), "Subject: linked\r\n\r\nbody\r\n");
        }
        return sources;
    }
};

// Where a copy of many messages is cut short.
enum class CutAt { kAdding, kCompleted, kRowsCommitted, kPublished };

// Copies `sources` into User1/Archive as a COPY does, every second one
// written, the others linked, and ends at `cut` as a crash would: nothing
// of the batch is cleaned up.
// The batch's rows in the archive's index in one transaction, as a COPY
// commits them; a child that fails ends.
void CommitRowsOrExit(const MailFileBatch& batch, const std::string& archive) {
    CMailDatabase index;
    if (!index.Open(archive + "/Mail3.db")) _exit(4);
    std::vector<NewMailRow> rows;
    for (const std::string& name : batch.FinalNames()) rows.push_back(NewMailRow{name, "", 20, 0, 32});
    index.BeginTransaction();
    index.AddMails(rows, [](const NewMailRow&, const std::string&) { _exit(5); });
    if (!index.Commit()) _exit(6);
}

// Another program puts a file in while the batch runs.
[[noreturn]] void CopyUntil(const std::vector<std::string>& sources, CutAt cut, const std::string& archive) {
    MailFileBatch batch("\\User1\\Archive", "mai", sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        if (!(i % 2 ? batch.Add("Subject: written\r\n\r\nbody\r\n") : batch.AddLinkOf(sources[i]))) _exit(2);
        if (i == 0) std::ofstream(archive + "/In_00950.mai") << "Subject: put there during the copy\r\n\r\n";
    }
    if (cut == CutAt::kAdding) _exit(0);
    if (!batch.Complete()) _exit(3);
    if (cut == CutAt::kCompleted) _exit(0);
    CommitRowsOrExit(batch, archive);
    if (cut == CutAt::kRowsCommitted) _exit(0);
    batch.Publish();
    _exit(0);
}

// The rows of the archive's index after a sync, and its files.
struct ArchiveState {
    std::vector<std::string> rows;
    std::vector<std::string> files;
};

TEST_F(MailCrash, KilledWriterLeavesOnlyWholeMessages) {
    const std::string whole = std::string(kChunk * kChunks, 'x') + kTrailer;
    for (int round = 0; round < 5; ++round) {
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeEnds[0]);
            StoreUntilKilled(pipeEnds[1]);
        }
        close(pipeEnds[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 37 * round));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;

        std::set<uint32_t> acknowledged;
        uint32_t number = 0;
        while (read(pipeEnds[0], &number, sizeof number) == sizeof number) acknowledged.insert(number);
        close(pipeEnds[0]);

        std::vector<int> spool;
        CServer::RecoverMailSpool(spool);
        std::set<uint32_t> present;
        for (const std::string& name : Names(Base())) {
            if (name == "User1") continue;
            ASSERT_EQ(std::filesystem::path(name).extension(), ".inp") << name;
            EXPECT_EQ(dir.Read("mail/" + name), whole) << name;
            present.insert(static_cast<uint32_t>(std::atoi(name.c_str() + 3)));
        }
        EXPECT_EQ(std::set<uint32_t>(spool.begin(), spool.end()), present);
        for (uint32_t stored : acknowledged) EXPECT_TRUE(present.count(stored)) << stored;
    }
}

// Small batches and large ones, cut at every step. The start deletes the
// batch's files that no row names and keeps those a row names; files that
// another program put there before, during or after the batch (while the
// daemon was down) stay, and the sync takes them in. A folder without an
// index and folders nested deeper are cleaned as well; finished files and
// other files stay. Every file the start deletes is named in the log.
TEST_F(MailCrash, ACopyCutAtAnyStepShowsAllOrNothing) {
    const std::string archive = Mailbox() + "/Archive";
    const std::vector<std::string> sources = Sources();
    const struct Case {
        size_t files;
        CutAt cut;
        bool restarted;  // else only the archive's next sync runs
        bool shown;
    } cases[] = {
        {12, CutAt::kAdding, true, false},
        {12, CutAt::kCompleted, true, false},
        {12, CutAt::kRowsCommitted, true, true},
        {12, CutAt::kPublished, true, true},
        {12, CutAt::kRowsCommitted, false, true},
        {kManyFiles, CutAt::kAdding, true, false},
        {kManyFiles, CutAt::kCompleted, true, false},
        {kManyFiles, CutAt::kRowsCommitted, true, true},
        {kManyFiles, CutAt::kPublished, true, true},
    };
    size_t logSeen = 0;
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.files) + " files, cut " + std::to_string(static_cast<int>(c.cut)) +
                                 (c.restarted ? ", start" : "");
        std::filesystem::remove_all(archive);
        std::filesystem::create_directories(archive);
        Touch(archive + "/In_00900.mai", "Subject: put there by hand\r\n\r\n");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) CopyUntil({sources.begin(), sources.begin() + static_cast<long>(c.files)}, c.cut, archive);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << status;
        Touch(archive + "/In_00951.mai", "Subject: put there while the daemon was down\r\n\r\n");
        if (c.restarted) MailFolderLeftovers::RecoverStore(Base());

        CMailDatabase index;
        ASSERT_TRUE(index.Open(archive + "/Mail3.db")) << what;
        CEmailBaseFunktion::SyncMailDatabase(archive, index);
        std::vector<MailListEntry> rows;
        index.ListMails(rows);
        ArchiveState state;
        for (const MailListEntry& row : rows) state.rows.push_back(row.FileName);
        std::sort(state.rows.begin(), state.rows.end());
        std::vector<std::string> writing;
        for (const std::string& name : Names(archive))
            if (name.rfind("In_", 0) == 0) (name.substr(name.size() - 4) == ".mai" ? state.files : writing).push_back(name);
        index.Close();
        EXPECT_EQ(state.rows.size(), 3 + (c.shown ? c.files : 0)) << what;
        EXPECT_EQ(state.rows, state.files) << what;
        for (const char* hand : {"In_00900.mai", "In_00950.mai", "In_00951.mai"})
            EXPECT_TRUE(std::count(state.files.begin(), state.files.end(), hand)) << what << " " << hand;
        if (c.restarted) {
            EXPECT_EQ(writing, std::vector<std::string>{}) << what;
            const std::string log = ServerLog();
            if (!c.shown) {
                EXPECT_NE(log.find("Archive/In_0", logSeen), std::string::npos) << what;
            }
            logSeen = log.size();
        }
    }
    // The sync never takes a writing file in, nor a name a running batch
    // holds; only the start removes writing files no row names.
    Touch(archive + "/In_00099.tmp", "Subject: being copied\r\n\r\n");
    Touch(archive + "/In_00098.mai", "Subject: being copied\r\n\r\n");
    const platform::UniqueFd archiveFd(::open(archive.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    MailBatchNames::Hold(archiveFd.get(), "In_00098.mai");
    CMailDatabase index;
    ASSERT_TRUE(index.Open(archive + "/Mail3.db"));
    CEmailBaseFunktion::SyncMailDatabase(archive, index);
    EXPECT_FALSE(index.HasFile("In_00099.mai"));
    EXPECT_FALSE(index.HasFile("In_00098.mai"));
    MailBatchNames::Release(archiveFd.get(), "In_00098.mai");
    CEmailBaseFunktion::SyncMailDatabase(archive, index);
    EXPECT_TRUE(index.HasFile("In_00098.mai"));
    index.Close();
    EXPECT_TRUE(std::filesystem::exists(archive + "/In_00099.tmp"));

    std::filesystem::create_directories(Mailbox() + "/Deep/er");
    Touch(Mailbox() + "/Deep/er/In_00001.tmp", "cut short");
    Touch(Mailbox() + "/Deep/er/In_00002.mai", "whole");
    Touch(Mailbox() + "/Deep/er/Other.tmp", "not a message");
    Touch(Mailbox() + "/In_00100.tmp", "cut short");
    // An earlier version's marker goes; the files beside it stay.
    Touch(archive + "/" + MailFileBatch::kMarker);
    MailFolderLeftovers::RecoverStore(Base());
    EXPECT_FALSE(std::filesystem::exists(archive + "/In_00099.tmp"));
    EXPECT_FALSE(std::filesystem::exists(archive + "/" + MailFileBatch::kMarker));
    EXPECT_TRUE(std::filesystem::exists(archive + "/In_00098.mai"));
    EXPECT_EQ(Names(Mailbox() + "/Deep/er"), (std::vector<std::string>{"In_00002.mai", "Other.tmp"}));
    EXPECT_FALSE(std::filesystem::exists(Mailbox() + "/In_00100.tmp"));
    for (const std::string& source : sources) EXPECT_TRUE(std::filesystem::exists(source)) << source;
    const std::string log = ServerLog();
    for (const char* gone : {"Archive/In_00099.tmp", "Deep/er/In_00001.tmp", "User1/In_00100.tmp"})
        EXPECT_NE(log.find(gone), std::string::npos) << gone;
}

// Two batches of one folder at once, as two sessions' COPYs run in slices
// side by side: the first ends while the second is still making its files,
// then the process dies. The start keeps the first's files, whose rows are
// in, and deletes all of the second's.
TEST_F(MailCrash, TwoBatchesOfOneFolderAreEachWholeOrNothingAfterACrash) {
    const std::string archive = Mailbox() + "/Archive";
    std::filesystem::create_directories(archive);
    const std::vector<std::string> sources = Sources();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MailFileBatch first("\\User1\\Archive", "mai", sources.size());
        MailFileBatch second("\\User1\\Archive", "mai", sources.size());
        for (size_t i = 0; i < sources.size(); ++i)
            if (!first.AddLinkOf(sources[i]) || (i < sources.size() / 2 && !second.AddLinkOf(sources[i]))) _exit(2);
        if (!first.Complete()) _exit(3);
        CommitRowsOrExit(first, archive);
        first.Publish();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The index, the first's files, the second's under both names.
    EXPECT_EQ(Names(archive).size(), 1 + kManyFiles + kManyFiles / 2 * 2);
    MailFolderLeftovers::RecoverStore(Base());
    CMailDatabase index;
    ASSERT_TRUE(index.Open(archive + "/Mail3.db"));
    std::vector<MailListEntry> rows;
    index.ListMails(rows);
    std::vector<std::string> named;
    for (const MailListEntry& row : rows) named.push_back(row.FileName);
    std::sort(named.begin(), named.end());
    named.push_back("Mail3.db");
    EXPECT_EQ(rows.size(), kManyFiles);
    EXPECT_EQ(Names(archive), named);
}

// A script puts message files into a mailbox under the next free numbers,
// never replacing a file, while messages are stored there: every message
// acknowledged (its row committed) stays readable under the name its row
// gives, and after the start too; the script's files stay and are taken in.
TEST_F(MailCrash, AScriptPuttingFilesInNeverTakesAnAcknowledgedMessagesName) {
    const std::string inbox = Mailbox();
    std::atomic<bool> stop{false};
    std::atomic<size_t> handFiles{0};
    std::thread script([&] {
        const std::string hand = inbox + "/hand.eml";
        while (!stop) {
            // As a script sees the folder: the highest message file in it.
            uint32_t highest = 0;
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(inbox, error)) {
                const std::string name = entry.path().filename().string();
                if (name.size() > 4 && name.substr(name.size() - 4) == ".mai")
                    highest = std::max(highest, MailFileNumbers::NumberOf(name, "In_"));
            }
            std::ofstream(hand) << "Subject: put there by a script\r\n\r\n";
            char name[32];
            std::snprintf(name, sizeof name, "/In_%05u.mai", highest + 1);
            std::filesystem::create_hard_link(hand, inbox + name, error);
            if (!error) ++handFiles;
            std::filesystem::remove(hand, error);
        }
    });
    std::mutex lock;
    std::map<std::string, std::string> acknowledged;  // the row's name, the message
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const std::string message = "Subject: stored " + std::to_string(t) + "." + std::to_string(i) + "\r\n\r\n";
                MailFileBatch batch("\\User1", "mai");
                if (!batch.Add(message) || !batch.Complete()) continue;
                const std::string name = batch.FinalNames().front();
                {
                    std::lock_guard<std::mutex> hold(lock);
                    CMailDatabase index;
                    if (!index.Open(inbox + "/Mail3.db")) continue;
                    index.BeginTransaction();
                    if (!index.AddMail(name, "", static_cast<int64_t>(message.size()), 0, 32) || !index.Commit())
                        continue;
                    acknowledged[name] = message;
                }
                batch.Publish();
            }
        });
    for (std::thread& writer : writers) writer.join();
    stop = true;
    script.join();
    ASSERT_EQ(acknowledged.size(), 200u);
    EXPECT_GT(handFiles.load(), 0u);
    for (const bool restarted : {false, true}) {
        if (restarted) MailFolderLeftovers::RecoverStore(Base());
        for (const auto& [name, message] : acknowledged)
            EXPECT_EQ(dir.Read("mail/User1/" + name), message) << name << (restarted ? " after the start" : "");
    }
    CMailDatabase index;
    ASSERT_TRUE(index.Open(inbox + "/Mail3.db"));
    CEmailBaseFunktion::SyncMailDatabase(inbox, index);
    std::vector<MailListEntry> rows;
    index.ListMails(rows);
    EXPECT_EQ(rows.size(), acknowledged.size() + handFiles.load());
}

// Each leftover the start meets, decided by the index's rows and by
// whether a final name is the leftover's own second name: a file another
// program put under a final name always stays, a message a row names is
// never deleted, and each file deleted is named in the log.
TEST_F(MailCrash, TheStartDecidesEachLeftoverByItsRowAndKeepsOtherFiles) {
    const std::string ours = "Subject: stored here\r\n\r\n", theirs = "Subject: put there by hand\r\n\r\n";
    enum class Final { kNone, kSecondName, kOthers };
    const struct Case {
        const char* what;
        const char* leftover;
        Final final;
        bool rowed;
        std::vector<std::string> after;  // the In_ files afterwards
        bool logged;
    } cases[] = {
        {"batch committed, writing name left", "In_00007.tmp", Final::kSecondName, true, {"In_00007.mai"}, false},
        {"batch cut before its rows", "In_00007.tmp", Final::kSecondName, false, {}, true},
        {"row committed before the name", "In_00007.tmp", Final::kNone, true, {"In_00007.mai"}, false},
        {"write cut", "In_00007.tmp", Final::kNone, false, {}, true},
        {"row names another's file", "In_00007.tmp", Final::kOthers, true, {"In_00007.mai", "In_00008.mai"}, false},
        {"cut before a clash was passed", "In_00007.tmp", Final::kOthers, false, {"In_00007.mai"}, true},
        {"removal not committed", "In_00007.del", Final::kNone, true, {"In_00007.mai"}, false},
        {"removal not committed, name taken", "In_00007.del", Final::kOthers, true, {"In_00007.mai", "In_00008.mai"},
         false},
        {"removal committed", "In_00007.del", Final::kNone, false, {}, true},
    };
    size_t logSeen = 0, number = 0;
    for (const Case& c : cases) {
        // A folder each: the numbers a folder handed out are kept.
        const std::string sub = "Case" + std::to_string(++number);
        const std::string folder = Mailbox() + "/" + sub;
        std::filesystem::create_directories(folder);
        Touch(folder + "/" + c.leftover, ours);
        if (c.final == Final::kSecondName) std::filesystem::create_hard_link(folder + "/" + c.leftover, folder + "/In_00007.mai");
        if (c.final == Final::kOthers) Touch(folder + "/In_00007.mai", theirs);
        {
            CMailDatabase index;
            ASSERT_TRUE(index.Open(folder + "/Mail3.db")) << c.what;
            if (c.rowed) {
                ASSERT_TRUE(index.AddMail("In_00007.mai", "", 20, 0, 32)) << c.what;
            }
        }
        MailFolderLeftovers::RecoverFolder(folder);
        std::vector<std::string> files;
        for (const std::string& name : Names(folder))
            if (name.rfind("In_", 0) == 0) files.push_back(name);
        EXPECT_EQ(files, c.after) << c.what;
        // Our message is never lost while a row named it; another's file stays.
        if (c.rowed) {
            const std::string moved = c.final == Final::kOthers ? "In_00008.mai" : "In_00007.mai";
            EXPECT_EQ(dir.Read("mail/User1/" + sub + "/" + moved), ours) << c.what;
        }
        if (c.final == Final::kOthers) {
            EXPECT_EQ(dir.Read("mail/User1/" + sub + "/In_00007.mai"), theirs) << c.what;
        }
        const std::string log = ServerLog();
        std::istringstream lines(log.substr(logSeen));
        bool logged = false;
        for (std::string line; std::getline(lines, line);)
            logged = logged || (line.find("Start gel") != std::string::npos &&
                                line.find(sub + "/In_00007.") != std::string::npos);
        EXPECT_EQ(logged, c.logged) << c.what << "\n" << log.substr(logSeen);
        logSeen = log.size();
    }
}

// Files taken out of a mailbox: deleted once the rows are committed, named
// again when they are not. A crash between leaves them under the expunging
// extension: the start names again those whose rows are still there and
// deletes the others.
TEST_F(MailCrash, ARemovalCutByACrashTakesOutAllOrNothing) {
    for (const char* name : {"In_00001.mai", "In_00002.mai", "In_00003.mai", "In_00004.mai"})
        Touch(Mailbox() + "/" + name, "Subject: x\r\n\r\n");
    {
        MailFileRemoval removal;
        EXPECT_TRUE(removal.Take(Mailbox() + "/In_00001.mai"));
        EXPECT_FALSE(removal.Take(Mailbox() + "/In_00009.mai"));
        // A folder under a message's name is no message: it stays as it is.
        std::filesystem::create_directory(Mailbox() + "/In_00008.mai");
        EXPECT_FALSE(removal.Take(Mailbox() + "/In_00008.mai"));
        std::filesystem::remove(Mailbox() + "/In_00008.mai");
        EXPECT_EQ(Names(Mailbox()), (std::vector<std::string>{"In_00001.del", "In_00002.mai", "In_00003.mai",
                                                              "In_00004.mai"}));
    }
    EXPECT_TRUE(std::filesystem::exists(Mailbox() + "/In_00001.mai"));
    {
        MailFileRemoval removal;
        EXPECT_TRUE(removal.Take(Mailbox() + "/In_00001.mai"));
        EXPECT_TRUE(removal.Take(Mailbox() + "/In_00002.mai"));
        removal.RestoreLast();
        removal.Committed();
    }
    EXPECT_EQ(Names(Mailbox()), (std::vector<std::string>{"In_00002.mai", "In_00003.mai", "In_00004.mai"}));
    {
        // Deleted a part at a time once committed: what is left when the
        // removal goes is deleted too, never named again.
        for (const char* name : {"In_00005.mai", "In_00006.mai", "In_00007.mai"})
            Touch(Mailbox() + "/" + name, "Subject: x\r\n\r\n");
        MailFileRemoval removal;
        for (const char* name : {"In_00005.mai", "In_00006.mai", "In_00007.mai"})
            EXPECT_TRUE(removal.Take(Mailbox() + "/" + name));
        removal.Restore(Mailbox() + "/In_00006.mai");
        EXPECT_FALSE(removal.CommittedPart(1));
        EXPECT_EQ(Names(Mailbox()).size(), 5u);
    }
    EXPECT_EQ(Names(Mailbox()),
              (std::vector<std::string>{"In_00002.mai", "In_00003.mai", "In_00004.mai", "In_00006.mai"}));
    std::filesystem::remove(Mailbox() + "/In_00006.mai");

    // As a crash leaves them: In_00003's row is still there, In_00004's is gone.
    CMailDatabase index;
    ASSERT_TRUE(index.Open(Mailbox() + "/Mail3.db"));
    CEmailBaseFunktion::SyncMailDatabase(Mailbox(), index);
    index.BeginTransaction();
    index.DeleteMail(index.GetImapUid("In_00004.mai"));
    index.Commit();
    index.Close();
    std::filesystem::rename(Mailbox() + "/In_00003.mai", Mailbox() + "/In_00003.del");
    std::filesystem::rename(Mailbox() + "/In_00004.mai", Mailbox() + "/In_00004.del");
    MailFolderLeftovers::RecoverStore(Base());
    EXPECT_EQ(Names(Mailbox()), (std::vector<std::string>{"In_00002.mai", "In_00003.mai", "Mail3.db"}));
}

TEST_F(MailCrash, RecoveryKeepsQueueAndSpoolRules) {
    Touch(Base() + "/Out_00001.inp", "claimed by a send job");
    Touch(Base() + "/In_00002.inp", "spooled");
    Touch(Base() + "/In_00003.tmp", "cut short");
    Touch(Base() + "/OUT_00004.TMP", "cut short");
    Touch(Base() + "/Uidl.tmp", "not a message");
    std::vector<int> spool;
    CServer::RecoverMailSpool(spool);
    EXPECT_EQ(spool, std::vector<int>{2});
    EXPECT_EQ(Names(Base()), (std::vector<std::string>{"In_00002.inp", "Out_00001.mai", "Uidl.tmp", "User1"}));
}

} // namespace
