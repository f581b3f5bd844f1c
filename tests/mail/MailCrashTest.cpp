// A writer killed in the middle of storing, then the spool recovery: no half
// message is visible, and every message acknowledged before the kill is there.
// A batch of copies cut at any step, then the start's recovery of the
// mailbox folders: the target shows all of the batch or none of it.
#include "mail/CEmailBaseFunktion.h"
#include "mail/CMailDatabase.h"
#include "mail/MailFileBatch.h"
#include "mail/MailFileRemoval.h"
#include "mail/MailFileWriter.h"
#include "mail/MailFolderLeftovers.h"
#include "MailFixture.h"
#include "server/CServer.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>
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
    // Messages of User1 enough for a marked batch.
    std::vector<std::string> Sources() const {
        std::vector<std::string> sources;
        for (size_t i = 1; i <= MailFileBatch::kMarkedFiles; ++i) {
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

[[noreturn]] void CopyUntil(const std::vector<std::string>& sources, CutAt cut, const std::string& archive) {
    MailFileBatch batch("\\User1\\Archive", "mai", sources.size());
    for (size_t i = 0; i < sources.size(); ++i)
        if (!(i % 2 ? batch.Add("Subject: written\r\n\r\nbody\r\n") : batch.AddLinkOf(sources[i]))) _exit(2);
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

// Small batches and marked ones, cut at every step. The start deletes
// writing files no row names and names those a row does (the folder's next
// sync names the latter too), and deletes the marked batch's files no row
// names; a file put there before the batch stays. A folder without an index
// and folders nested deeper are cleaned as well; finished files and other
// files stay.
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
        {MailFileBatch::kMarkedFiles, CutAt::kAdding, true, false},
        {MailFileBatch::kMarkedFiles, CutAt::kCompleted, true, false},
        {MailFileBatch::kMarkedFiles, CutAt::kRowsCommitted, true, true},
        {MailFileBatch::kMarkedFiles, CutAt::kPublished, true, true},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.files) + " files, cut " + std::to_string(static_cast<int>(c.cut)) +
                                 (c.restarted ? ", start" : "");
        std::filesystem::remove_all(archive);
        std::filesystem::create_directories(archive);
        Touch(archive + "/In_00900.mai", "Subject: put there by hand\r\n\r\n");
        // Older than the marker by more than the file system's clock step.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) CopyUntil({sources.begin(), sources.begin() + static_cast<long>(c.files)}, c.cut, archive);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << status;
        if (c.restarted) MailFolderLeftovers::RecoverStore(Base());

        CMailDatabase index;
        ASSERT_TRUE(index.Open(archive + "/Mail3.db")) << what;
        CEmailBaseFunktion::SyncMailDatabase(archive, index);
        std::vector<MailListEntry> rows;
        index.ListMails(rows);
        ArchiveState state;
        for (const MailListEntry& row : rows) state.rows.push_back(row.FileName);
        std::sort(state.rows.begin(), state.rows.end());
        for (const std::string& name : Names(archive))
            if (name.rfind("In_", 0) == 0) state.files.push_back(name);
        index.Close();
        EXPECT_EQ(state.rows.size(), 1 + (c.shown ? c.files : 0)) << what;
        EXPECT_EQ(state.rows, state.files) << what;
        EXPECT_TRUE(std::count(state.files.begin(), state.files.end(), "In_00900.mai")) << what;
        for (const std::string& name : state.files)
            EXPECT_EQ(name.substr(name.size() - 4), ".mai") << what;
        if (c.restarted) {
            EXPECT_FALSE(std::filesystem::exists(archive + "/" + MailFileBatch::kMarker)) << what;
        }
    }
    // The sync never takes a writing file in, nor any new file while a
    // marked batch runs; only the start removes those no row names: a live
    // batch's files stay.
    Touch(archive + "/In_00099.tmp", "Subject: being copied\r\n\r\n");
    Touch(archive + "/In_00098.mai", "Subject: being copied\r\n\r\n");
    Touch(archive + "/" + MailFileBatch::kMarker);
    CMailDatabase index;
    ASSERT_TRUE(index.Open(archive + "/Mail3.db"));
    CEmailBaseFunktion::SyncMailDatabase(archive, index);
    EXPECT_FALSE(index.HasFile("In_00099.mai"));
    EXPECT_FALSE(index.HasFile("In_00098.mai"));
    std::filesystem::remove(archive + "/" + MailFileBatch::kMarker);
    CEmailBaseFunktion::SyncMailDatabase(archive, index);
    EXPECT_TRUE(index.HasFile("In_00098.mai"));
    index.Close();
    EXPECT_TRUE(std::filesystem::exists(archive + "/In_00099.tmp"));

    std::filesystem::create_directories(Mailbox() + "/Deep/er");
    Touch(Mailbox() + "/Deep/er/In_00001.tmp", "cut short");
    Touch(Mailbox() + "/Deep/er/In_00002.mai", "whole");
    Touch(Mailbox() + "/Deep/er/Other.tmp", "not a message");
    Touch(Mailbox() + "/In_00100.tmp", "cut short");
    MailFolderLeftovers::RecoverStore(Base());
    EXPECT_FALSE(std::filesystem::exists(archive + "/In_00099.tmp"));
    EXPECT_EQ(Names(Mailbox() + "/Deep/er"), (std::vector<std::string>{"In_00002.mai", "Other.tmp"}));
    EXPECT_FALSE(std::filesystem::exists(Mailbox() + "/In_00100.tmp"));
    for (const std::string& source : sources) EXPECT_TRUE(std::filesystem::exists(source)) << source;
}

// Two marked batches of one folder at once, as two sessions' COPYs run in
// slices side by side: the first ends while the second is still making its
// files, then the process dies. The marker, made by the first, stays for the
// second and dates from before both: the start keeps the first's files, whose
// rows are in, and deletes all of the second's.
TEST_F(MailCrash, BatchesSharingAMarkerAreEachWholeOrNothingAfterACrash) {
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
        // The second batch's files stand unnamed by rows, and so does the marker.
        if (!std::filesystem::exists(archive + "/" + MailFileBatch::kMarker)) _exit(7);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Names(archive).size(), 1 + MailFileBatch::kMarkedFiles * 3 / 2 + 1);  // the index, the marker
    MailFolderLeftovers::RecoverStore(Base());
    CMailDatabase index;
    ASSERT_TRUE(index.Open(archive + "/Mail3.db"));
    std::vector<MailListEntry> rows;
    index.ListMails(rows);
    std::vector<std::string> named;
    for (const MailListEntry& row : rows) named.push_back(row.FileName);
    std::sort(named.begin(), named.end());
    named.push_back("Mail3.db");
    EXPECT_EQ(rows.size(), MailFileBatch::kMarkedFiles);
    EXPECT_EQ(Names(archive), named);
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
