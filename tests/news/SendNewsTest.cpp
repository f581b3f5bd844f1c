/*
 * Plays the upstream server against the job that sends queued posts: canned replies go in, and the
 * commands that come out and the file names left in the News folder are checked. A queue file's
 * extension carries its state: .mai waits, .inp is claimed by a sender and .err is set aside as
 * unusable. The dialogue tests claim a file, read its target server from its first line, then feed
 * replies in protocol order, because each reply is judged by the step the record stands at.
 * Clean-up of the connection comes last, and the queue is looked at after it. Other tests call the
 * claiming, start-up and connection steps directly.
 */
#include "news/CSendNews.h"
#include "server/CConnection.h"
#include "NewsStoreFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The items after the group are host with an optional port, user, password and the TLS flag. Only
// a flag of exactly 1 turns TLS on, so the 10 of up.tlsish leaves it off; up.short has three
// items, one too few to be usable.
const char* const kImport = "\r\n[IMPORTNEWSGROUP]\r\n"
                            "up.group=news.test,,,0,50\r\n"
                            "up.login=news.test:8119,user,pw,1,50\r\n"
                            "up.tlsish=news.test,,,10,50\r\n"
                            "up.short=news.test,,\r\n";

// The first line is the queue's own and names the group; the article follows it, up to its "."
// line. Tests of damaged files pass a body without that end.
std::string QueueFile(const std::string& group, const std::string& body = "Subject: s\r\n\r\nbody\r\n.\r\n") {
    return "X-NewsTo-Ixta-Server: " + group + "\r\n" + body;
}

class SendNews : public NewsStoreFixture {
protected:
    void SetUp() override {
        NewsStoreFixture::SetUp();
        Configure(kImport);
        Folder("up.group");
        Write("Import.adb", "240601 000000 up.group Y N \"desc\"\r\n");
    }

    // Claims the queue's next file into the connection's record, as the
    // job's first step does.
    NewsSendState& Claim() {
        // The record hangs on the connection because clean-up is handed only the connection. A
        // second call replaces it, so a reference from an earlier claim must not be used
        // afterwards.
        connection.state = std::make_unique<NewsSendState>();
        NewsSendState& state = *connection.State<NewsSendState>();
        // A listing's slice may end before the folder is read (a busy
        // machine spends its time): the job then looks again, as here.
        QueueClaim claim;
        while ((claim = CSendNews::ClaimQueueFile(state.queueFile, state.claimedName, state.listedQueue)) ==
               QueueClaim::kListing) {
        }
        EXPECT_EQ(claim, QueueClaim::kClaimed);
        EXPECT_TRUE(CSendNews::ReadQueueHeader(*state.queueFile, state.host, state.port, state.tls, state.user,
                                               state.password, state.group));
        // No socket is opened here. The record is put by hand where it waits for a reply, so the
        // first text fed is the server's greeting.
        state.readMode = NewsSendState::kReply;
        return state;
    }
    // Feeds one whole single-line reply and returns the command the job answers with, which is
    // empty when the article itself is to go out next. A false result from the job means the
    // dialogue is over and is kept in `ended`.
    std::string Reply(NewsSendState& state, const std::string& text) {
        state.reply.Expect();
        EXPECT_EQ(state.reply.Feed(text), NntpReplyReader::Result::kComplete);
        std::string out;
        ended = !job.ProcessNntpReply(state, out);
        return out;
    }
    std::vector<std::string> QueueNames() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.File("News")))
            if (entry.path().filename().string().rfind("Out_", 0) == 0) names.push_back(entry.path().filename());
        // A directory iterator gives no fixed order, so the names are sorted before they are
        // compared with a list.
        std::sort(names.begin(), names.end());
        return names;
    }

    CSendNews job;
    // Declared after the job it points to, so it is built after the job and destroyed before it.
    CConnection connection{&job};
    bool ended = false;
};

} // namespace

TEST_F(SendNews, QueueHeaderNamesTheGroupsServer) {
    // An entry without a port gets 119. For an unusable header only the result is checked, not
    // what the output values hold.
    struct {
        const char* name;
        std::string file;
        bool usable;
        const char* host;
        uint16_t port;
        bool tls;
        const char* user;
    } cases[] = {
        {"plain", QueueFile("up.group"), true, "news.test", 119, false, ""},
        {"login, port, TLS", QueueFile("up.login"), true, "news.test", 8119, true, "user"},
        {"TLS item with more after the 1", QueueFile("up.tlsish"), true, "news.test", 119, false, ""},
        {"fewer than four items", QueueFile("up.short"), false, "", 0, false, ""},
        {"no entry", QueueFile("not.imported"), false, "", 0, false, ""},
        {"no group", QueueFile(""), false, "", 0, false, ""},
        {"another first line", "Newsgroups: up.group\r\n\r\nx\r\n.\r\n", false, "", 0, false, ""},
        {"first line too long", "X-NewsTo-Ixta-Server: up.group" + std::string(2000, ' ') + "\r\n", false, "", 0,
         false, ""},
        {"empty", "", false, "", 0, false, ""},
    };
    for (const auto& c : cases) {
        const std::string path = Write("Out_0001.inp", c.file);
        CStdFile file(path, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
        std::string host, user, password, group;
        uint16_t port = 0;
        bool tls = false;
        EXPECT_EQ(CSendNews::ReadQueueHeader(file, host, port, tls, user, password, group), c.usable) << c.name;
        if (!c.usable) continue;
        EXPECT_EQ(host, c.host) << c.name;
        EXPECT_EQ(port, c.port) << c.name;
        EXPECT_EQ(tls, c.tls) << c.name;
        EXPECT_EQ(user, c.user) << c.name;
    }
}

// Claims from many threads at once: every file is taken exactly once.
TEST_F(SendNews, EachQueueFileIsClaimedOnce) {
    constexpr int kFiles = 200;
    for (int n = 1; n <= kFiles; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "Out_%04d.mai", n);
        Write(name, QueueFile("up.group"));
    }
    std::mutex lock;
    std::vector<std::string> claimed;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            std::unique_ptr<CStdFile> file;
            std::string name;
            // Each thread keeps a listing of its own, so several hold the same names and compete
            // for the same files.
            QueueListing listed;
            for (QueueClaim claim; (claim = CSendNews::ClaimQueueFile(file, name, listed)) != QueueClaim::kEmpty;) {
                if (claim == QueueClaim::kListing) continue;
                EXPECT_TRUE(file && file->IsOpen());
                // The lock covers just the shared list; the claims themselves run unguarded
                // against each other, which is what is tested.
                std::lock_guard<std::mutex> hold(lock);
                claimed.push_back(name);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(claimed.size(), static_cast<size_t>(kFiles));
    // The count alone would miss one file taken twice while another is lost, which also gives 200;
    // the set shows the repeat.
    EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), static_cast<size_t>(kFiles));
    for (const std::string& name : QueueNames()) EXPECT_EQ(name.substr(name.size() - 4), ".inp") << name;
}

// A run takes its queue in name order, each file once, listing the folder
// once and again only when its list is used up: a file another sender took
// meanwhile is passed over, one queued meanwhile still goes in this run.
TEST_F(SendNews, ARunClaimsALargeQueueInOrder) {
    constexpr int kFiles = 2000;
    const auto queueName = [](int n) {
        char name[32];
        // Five padded digits make name order equal number order: Out_00010 sorts behind Out_00009.
        std::snprintf(name, sizeof name, "Out_%05d.mai", n);
        return std::string(name);
    };
    for (int n = 1; n <= kFiles; ++n) Write(queueName(n), QueueFile("up.group"));
    std::unique_ptr<CStdFile> file;
    std::string name;
    QueueListing listed;
    std::vector<std::string> claimed;
    for (QueueClaim claim; (claim = CSendNews::ClaimQueueFile(file, name, listed)) != QueueClaim::kEmpty;) {
        if (claim == QueueClaim::kListing) continue;
        claimed.push_back(std::filesystem::path(name).filename().string());
        // With ten files taken, the eleventh is renamed as another sender's claim would do it, and
        // number 2001 is queued, which the first listing cannot hold.
        if (claimed.size() == 10) {
            std::filesystem::rename(dir.File("News/" + queueName(11)), dir.File("News/Out_00011.inp"));
            Write(queueName(kFiles + 1), QueueFile("up.group"));
        }
    }
    std::vector<std::string> expected;
    // The first ten characters are the name up to and including its dot, so "Out_00012.mai"
    // becomes "Out_00012.inp".
    for (int n = 1; n <= kFiles + 1; ++n)
        if (n != 11) expected.push_back(queueName(n).substr(0, 10) + "inp");
    EXPECT_EQ(claimed, expected);
}

TEST_F(SendNews, OnlyAnAcceptedOrRefusedArticleLeavesTheQueue) {
    // A null article reply means the dialogue ends at the answer to POST. Code 440 drops the file
    // and also turns the group's Y into N in Import.adb; 480 and 441 put the file back as .mai for
    // a later run.
    struct {
        const char* name;
        const char* postReply;
        const char* articleReply;
        const char* left;
        const char* importLine;
    } cases[] = {
        {"accepted", "340 send it\r\n", "240 article posted ok\r\n", "", "240601 000000 up.group Y N \"desc\"\r\n"},
        {"posting failed", "340 send it\r\n", "441 posting failed\r\n", "Out_0001.mai",
         "240601 000000 up.group Y N \"desc\"\r\n"},
        {"not allowed", "440 posting not allowed\r\n", nullptr, "", "240601 000000 up.group N N \"desc\"\r\n"},
        {"login needed", "480 authentication required\r\n", nullptr, "Out_0001.mai",
         "240601 000000 up.group Y N \"desc\"\r\n"},
    };
    for (const auto& c : cases) {
        // Written anew for each case, since the 440 case changes the group's flag.
        Write("Import.adb", "240601 000000 up.group Y N \"desc\"\r\n");
        Write("Out_0001.mai", QueueFile("up.group"));
        NewsSendState& state = Claim();
        EXPECT_EQ(Reply(state, "200 hello\r\n"), "MODE READER\r\n");
        EXPECT_EQ(Reply(state, "200 reader\r\n"), "GROUP up.group\r\n");
        EXPECT_EQ(Reply(state, "211 0 0 0 up.group\r\n"), "POST\r\n");
        if (c.articleReply) {
            EXPECT_EQ(Reply(state, c.postReply), "") << c.name;
            // No command is returned after 340: the changed mode is what tells the connection to
            // send the file.
            EXPECT_EQ(state.readMode, NewsSendState::kSendArticle) << c.name;
            // The article went out; the file stays claimed until the answer.
            state.queueFile.reset();
            state.readMode = NewsSendState::kReply;
            EXPECT_EQ(QueueNames(), std::vector<std::string>{"Out_0001.inp"}) << c.name;
            EXPECT_EQ(Reply(state, c.articleReply), "QUIT\r\n") << c.name;
        } else {
            EXPECT_EQ(Reply(state, c.postReply), "QUIT\r\n") << c.name;
        }
        Reply(state, "205 bye\r\n");
        EXPECT_TRUE(ended) << c.name;
        job.CleanUpConnectionParam(&connection);
        EXPECT_EQ(QueueNames(), c.left[0] ? std::vector<std::string>{c.left} : std::vector<std::string>{})
            << c.name;
        EXPECT_EQ(Read("Import.adb"), c.importLine) << c.name;
        // Whatever a case leaves is removed, so the next claim can find only its own file.
        for (const std::string& name : QueueNames()) std::filesystem::remove(dir.File("News/" + name));
    }
}

TEST_F(SendNews, LogsInOnlyWithCredentials) {
    Write("Out_0001.mai", QueueFile("up.login"));
    // With a user in the entry, AUTHINFO comes between MODE READER and GROUP; without one, as for
    // up.group, GROUP follows at once. A refused password ends the dialogue but keeps the article
    // queued.
    NewsSendState& state = Claim();
    Reply(state, "200 hello\r\n");
    EXPECT_EQ(Reply(state, "200 reader\r\n"), "AUTHINFO USER user\r\n");
    EXPECT_EQ(Reply(state, "381 more\r\n"), "AUTHINFO PASS pw\r\n");
    EXPECT_EQ(Reply(state, "481 no\r\n"), "QUIT\r\n");
    Reply(state, "205 bye\r\n");
    job.CleanUpConnectionParam(&connection);
    EXPECT_EQ(QueueNames(), std::vector<std::string>{"Out_0001.mai"});
}

// Log lines show where the dialogue stands by number; each step keeps its number.
TEST_F(SendNews, StateDumpNumbersEachStepOfTheDialogue) {
    Write("Out_0001.mai", QueueFile("up.login"));
    NewsSendState& state = Claim();
    // The numbers do not rise along the dialogue: the login steps 5 and 6 come between MODE READER
    // (1) and GROUP (2). ReadMode 2 waits for a reply, 3 sends the article.
    const std::pair<const char*, const char*> steps[] = {
        {"200 hello\r\n", " ReadMode: 2 CommandState: 1"},
        {"200 reader\r\n", " ReadMode: 2 CommandState: 5"},
        {"381 more\r\n", " ReadMode: 2 CommandState: 6"},
        {"281 ok\r\n", " ReadMode: 2 CommandState: 2"},
        {"211 0 0 0 up.login\r\n", " ReadMode: 2 CommandState: 3"},
        {"340 send it\r\n", " ReadMode: 3 CommandState: 4"},
    };
    for (const auto& [reply, dump] : steps) {
        Reply(state, reply);
        EXPECT_EQ(state.StateDump(), dump) << reply;
    }
    // Stands in for the end of sending. The command state is still 4, so 441 is read as the answer
    // to the article.
    state.readMode = NewsSendState::kReply;
    EXPECT_EQ(Reply(state, "441 posting failed\r\n"), "QUIT\r\n");
    EXPECT_EQ(state.StateDump(), " ReadMode: 2 CommandState: 10");
    job.CleanUpConnectionParam(&connection);
}

TEST_F(SendNews, StartUpReturnsClaimsLeftByACrash) {
    // A claim goes back to .mai only if its article is complete. Bare LF line ends count as
    // complete; "body cut" has no end line, and in "x." the dot does not stand alone on its line,
    // so both become .err. The unclaimed fifth file keeps its name.
    Write("Out_0001.inp", QueueFile("up.group"));
    Write("Out_0002.inp", QueueFile("up.group", "Subject: s\n\nbody\n.\n"));
    Write("Out_0003.inp", QueueFile("up.group", "Subject: s\r\n\r\nbody cut"));
    Write("Out_0004.inp", QueueFile("up.group", "Subject: s\r\n\r\nx.\r\n"));
    Write("Out_0005.mai", QueueFile("up.group"));
    CSendNews::ReclaimStaleClaims();
    EXPECT_EQ(QueueNames(), (std::vector<std::string>{"Out_0001.mai", "Out_0002.mai", "Out_0003.err",
                                                      "Out_0004.err", "Out_0005.mai"}));
}

TEST_F(SendNews, AnUnusableFileIsSetAsideAndAnEmptyQueueEndsTheJob) {
    Write("Out_0001.mai", QueueFile("not.imported"));
    Write("Out_0002.mai", QueueFile("up.group", "Subject: s\r\n\r\ncut short"));
    // A result of 1 asks for another call and 0 ends the job. The first file names a group with no
    // import entry and the second lacks its end line; neither stops the run.
    EXPECT_EQ(job.HandleConnection(&connection), 1);
    EXPECT_EQ(job.HandleConnection(&connection), 1);
    EXPECT_EQ(QueueNames(), (std::vector<std::string>{"Out_0001.err", "Out_0002.err"}));
    EXPECT_EQ(job.HandleConnection(&connection), 0);
    job.CleanUpConnectionParam(&connection);
    EXPECT_TRUE(job.IsDone());
}
