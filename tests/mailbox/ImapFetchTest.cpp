// FETCH while another session expunges: a message whose file is gone is
// left out and the command ends in NO, the session goes on; one that goes
// after its response was planned is still sent whole; the size a response
// reports is the size of the bytes it sends; and \Seen is stored for the
// responses sent whole.
#include "mail/CMailDatabase.h"
#include "mailbox/ImapSessionFixture.h"
#include "support/ShiftedClocks.h"

#include <filesystem>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace {

constexpr int64_t kSeen = 1;

class ImapFetchTest : public ImapSessionFixture {
protected:
    void SetUp() override {
        ImapSessionFixture::SetUp();
        for (int n = 1; n <= 3; ++n) Touch(File(n), Message(n));
        ASSERT_NE(Run("S SELECT INBOX").find("S OK"), std::string::npos);
    }
    static std::string Message(int n) {
        return "Subject: message " + std::to_string(n) + "\r\n\r\n" + std::string(100 * n, 'x') + "\r\n";
    }
    std::string File(int n) const { return Mailbox() + "/In_0000" + std::to_string(n) + ".mai"; }
    // What another session's EXPUNGE does: the file goes, then the row.
    void ExpungeElsewhere(int n) {
        std::filesystem::remove(File(n));
        CMailDatabase database(Mailbox() + "/Mail3.db");
        database.DeleteMail(n);
    }
    static size_t OpenDescriptors() {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                 std::filesystem::directory_iterator()));
    }
    // Messages 4 to `count` besides the three of SetUp, listed by the session.
    void AddMessages(int count) {
        for (int n = 4; n <= count; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "/In_%05d.mai", n);
            Touch(Mailbox() + name, Message(n));
        }
        Run("N NOOP");
        ASSERT_EQ(session.messages.size(), static_cast<size_t>(count));
    }
    // Where each response of FETCH ... BODY[] ends in `all`: after its literal and ")\r\n".
    static std::map<int, size_t> ResponseEnds(const std::string& all) {
        std::map<int, size_t> ends;
        const std::regex head(R"(\* (\d+) FETCH \(BODY\[\] \{(\d+)\}\r\n)");
        for (auto it = std::sregex_iterator(all.begin(), all.end(), head); it != std::sregex_iterator(); ++it) {
            const size_t literalEnd = static_cast<size_t>(it->position() + it->length()) + std::stoul((*it)[2]);
            const size_t close = all.find(")\r\n", literalEnd);
            if (close != std::string::npos) ends[std::stoi((*it)[1])] = close + 3;
        }
        return ends;
    }
    // The messages 1..count whose rows hold \Seen.
    std::set<int> StoredSeen(int count) {
        std::set<int> seen;
        for (int n = 1; n <= count; ++n)
            if (StoredFlags(session.messages[static_cast<size_t>(n - 1)].ImapUid) & kSeen) seen.insert(n);
        return seen;
    }
    int64_t StoredFlags(int64_t uid) {
        CMailDatabase database(Mailbox() + "/Mail3.db");
        return database.GetFlags(uid).value_or(-1);
    }
    // "* n FETCH (UID u RFC822.SIZE s BODY[] {l}\r\n<l bytes>[ FLAGS (...)])":
    // sequence number to body; every size must be its literal's length.
    std::map<int, std::string> Bodies(const std::string& response) {
        std::map<int, std::string> bodies;
        const std::regex head(R"(\* (\d+) FETCH \(UID \d+ RFC822\.SIZE (\d+) BODY\[\] \{(\d+)\}\r\n)");
        for (auto it = std::sregex_iterator(response.begin(), response.end(), head); it != std::sregex_iterator();
             ++it) {
            const size_t length = std::stoul((*it)[3]);
            EXPECT_EQ((*it)[2], (*it)[3]) << "RFC822.SIZE and BODY[] disagree";
            const size_t at = static_cast<size_t>(it->position() + it->length());
            bodies[std::stoi((*it)[1])] = response.substr(at, length);
            const size_t end = response.find(")\r\n", at + length);
            EXPECT_TRUE(end == at + length || response.compare(at + length, 8, " FLAGS (") == 0);
        }
        return bodies;
    }
};

TEST_F(ImapFetchTest, AMessageExpungedElsewhereIsLeftOutAndTheSessionGoesOn) {
    ExpungeElsewhere(2);
    std::string response = Run("F FETCH 1:3 (UID RFC822.SIZE BODY[])");
    EXPECT_EQ(Bodies(response), (std::map<int, std::string>{{1, Message(1)}, {3, Message(3)}}));
    EXPECT_EQ(response.find("* 2 FETCH"), std::string::npos);
    EXPECT_NE(response.find("F NO [EXPUNGEISSUED] "), std::string::npos) << response;
    // No made-up data either where the message's tree would be needed.
    for (const char* items : {"ENVELOPE", "BODYSTRUCTURE", "BODY.PEEK[TEXT]", "BODY[HEADER.FIELDS (SUBJECT)]"}) {
        response = Run(std::string("G UID FETCH 2 ") + items);
        EXPECT_EQ(response, "G NO [EXPUNGEISSUED] Some of the requested messages no longer exist\r\n") << items;
    }
    // What needs no file is still answered, from the session's view.
    EXPECT_EQ(Run("H FETCH 2 (FLAGS UID)"), "* 2 FETCH (FLAGS (\\Recent) UID 2)\r\nH OK FETCH completed\r\n");
    EXPECT_EQ(Run("N NOOP").substr(0, 13), "* 2 EXPUNGE\r\n");
    response = Run("F FETCH 1:* (UID RFC822.SIZE BODY.PEEK[])");
    EXPECT_EQ(Bodies(response), (std::map<int, std::string>{{1, Message(1)}, {2, Message(3)}}));
    EXPECT_NE(response.find("F OK FETCH completed\r\n"), std::string::npos);
}

// A file removed by hand while its row stays, and one that can't be read:
// left out, told apart in the NO, and no \Seen for either.
TEST_F(ImapFetchTest, AnUnreadableMessageIsLeftOutAndDoesNotGetSeen) {
    std::filesystem::remove(File(2));
    std::filesystem::remove(File(3));
    std::filesystem::create_directory(File(3));
    const struct {
        const char* command;
        const char* completion;
    } cases[] = {
        {"F FETCH 1:2 BODY[]", "F NO [EXPUNGEISSUED] Some of the requested messages no longer exist\r\n"},
        {"F FETCH 1,3 BODY[]", "F NO [UNAVAILABLE] Some of the requested messages could not be read\r\n"},
    };
    for (const auto& one : cases) {
        const std::string response = Run(one.command);
        EXPECT_EQ(response.substr(0, 19), "* 1 FETCH (BODY[] {") << one.command;
        EXPECT_EQ(response.find("* 2 FETCH"), std::string::npos);
        EXPECT_EQ(response.find("* 3 FETCH"), std::string::npos);
        EXPECT_EQ(response.substr(response.size() - std::string(one.completion).size()), one.completion);
    }
    EXPECT_EQ(StoredFlags(1) & kSeen, kSeen);
    EXPECT_EQ(StoredFlags(2) & kSeen, 0);
    EXPECT_EQ(StoredFlags(3) & kSeen, 0);
    EXPECT_NE(ServerLog().find("Error reading mail file for FETCH: " + File(3)), std::string::npos);
}

// A section a message does not have is answered empty and sets no \Seen;
// one it has does.
TEST_F(ImapFetchTest, OnlyASectionSentSetsSeen) {
    EXPECT_EQ(Run("F FETCH 1:2 BODY[2]"),
              "* 1 FETCH (BODY[2] {0}\r\n)\r\n* 2 FETCH (BODY[2] {0}\r\n)\r\nF OK FETCH completed\r\n");
    EXPECT_EQ(StoredFlags(1) & kSeen, 0);
    EXPECT_EQ(StoredFlags(2) & kSeen, 0);
    EXPECT_EQ(Run("F FETCH 2 BODY[1]").substr(0, 21), "* 2 FETCH (BODY[1] {2");
    EXPECT_EQ(StoredFlags(2) & kSeen, kSeen);
}

// Once a message is planned its file is open: an expunge meanwhile takes
// nothing from the response, whose literals were already announced.
TEST_F(ImapFetchTest, AResponseBegunGoesOutWholeWhateverIsExpungedMeanwhile) {
    ASSERT_EQ(Start("F FETCH 1:3 (UID RFC822.SIZE BODY.PEEK[])"), "");
    std::string response;
    ASSERT_TRUE(session.fetch->Fill(response, 1));
    for (int n = 1; n <= 3; ++n) ExpungeElsewhere(n);
    response += Drain();
    EXPECT_EQ(Bodies(response), (std::map<int, std::string>{{1, Message(1)}, {2, Message(2)}, {3, Message(3)}}));
    EXPECT_NE(response.find("F OK FETCH completed\r\n"), std::string::npos);
}

// Responses are planned a batch at a time; sizes, sections and \Seen hold
// across batches, and a batch's files are let go as it goes out.
TEST_F(ImapFetchTest, ALargeFetchGoesOutInBatches) {
    const int count = static_cast<int>(ImapFetch::kBatchMessages) * 2 + 5;
    AddMessages(count);
    const size_t descriptors = OpenDescriptors();
    std::string response = Start("F FETCH 1:* (UID RFC822.SIZE BODY[])");
    ASSERT_TRUE(session.fetch->Fill(response, 1));
    EXPECT_GT(OpenDescriptors(), descriptors);
    EXPECT_LE(OpenDescriptors(), descriptors + ImapFetch::kBatchMessages);
    response += Drain();
    EXPECT_EQ(OpenDescriptors(), descriptors);
    const std::map<int, std::string> bodies = Bodies(response);
    ASSERT_EQ(bodies.size(), static_cast<size_t>(count));
    // New files are numbered in the order the folder lists them.
    std::set<std::string> expected, got;
    for (int n = 1; n <= count; ++n) expected.insert(Message(n));
    for (const auto& [sequence, body] : bodies) got.insert(body);
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(StoredFlags(count) & kSeen, kSeen);
    EXPECT_EQ(session.messages[static_cast<size_t>(count - 1)].Flags & kSeen, kSeen);
}

// Each step plans a slice of the response: at most kSliceMessages, fewer
// once the slice's time (SliceBudget) has passed, but never none; the slices together answer
// what the command answers in one go.
TEST_F(ImapFetchTest, AResponseOverManyMessagesIsMadeASliceAtATime) {
    const int count = static_cast<int>(ImapFetch::kSliceMessages) * 2 + 7;
    AddMessages(count);
    const std::string command = "F FETCH 1:* (UID FLAGS BODY.PEEK[HEADER] ENVELOPE)";
    const std::string whole = Run(command);
    const auto responses = [](const std::string& text) {
        const std::regex head(R"(\* \d+ FETCH \()");
        return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), head), {}));
    };
    ASSERT_EQ(responses(whole), static_cast<size_t>(count));
    ASSERT_EQ(Start(command), "");
    std::string sliced;
    size_t slices = 0;
    while (!session.fetch->Done()) {
        session.fetch->BeginSlice();
        std::string slice;
        ASSERT_TRUE(session.fetch->Fill(slice, SIZE_MAX));
        EXPECT_LE(responses(slice), ImapFetch::kSliceMessages);
        sliced += slice;
        ++slices;
    }
    EXPECT_GE(slices, static_cast<size_t>(count) / ImapFetch::kSliceMessages + 1);
    EXPECT_EQ(sliced, whole);
    // A slice whose time is up still plans one message.
    ShiftedClocks clocks;
    ASSERT_EQ(Start(command), "");
    session.fetch->BeginSlice();
    clocks.Advance(std::chrono::milliseconds(1));
    std::string late;
    ASSERT_TRUE(session.fetch->Fill(late, SIZE_MAX));
    EXPECT_EQ(responses(late), 1u);
    EXPECT_TRUE(session.fetch->SliceSpent());
    session.fetch.reset();
}

// Every response says the \Seen it sets, but a row gets it only once its
// response was handed out whole: a response cut short (the client left)
// marks what the calls before the last one appended, and what the socket
// took of the last; no message of the batch beyond.
TEST_F(ImapFetchTest, OnlyTheResponsesSentWholeGetSeen) {
    const int count = static_cast<int>(ImapFetch::kBatchMessages) + 5;
    AddMessages(count);
    ASSERT_EQ(Start("F FETCH 1:* BODY[]"), "");
    std::string first, last;
    ASSERT_TRUE(session.fetch->Fill(first, 1));
    for (size_t n = 0; n < session.messages.size(); ++n) EXPECT_EQ(StoredFlags(session.messages[n].ImapUid) & kSeen, 0);
    ASSERT_TRUE(session.fetch->Fill(last, 1000));
    const std::string all = first + last;
    std::map<int, size_t> ends = ResponseEnds(all);
    ASSERT_GE(ends.size(), 2u) << all;
    // The client took the first call's bytes, and of the last call's up to
    // just past the end of the second response.
    const size_t taken = ends[2] + 4 - first.size();
    ASSERT_LT(taken, last.size());
    session.fetch->Sent(taken);
    session.fetch.reset();
    for (int n = 1; n <= count; ++n) {
        const int64_t uid = session.messages[static_cast<size_t>(n - 1)].ImapUid;
        EXPECT_EQ(StoredFlags(uid) & kSeen, n <= 2 ? kSeen : 0) << n;
    }
    EXPECT_NE(all.find("FLAGS (\\Seen \\Recent)"), std::string::npos) << all;
}

// A client slower than the response: once the gap has passed since the
// response began, a stall stores what the client was handed whole while the
// response goes on, and again only a gap after that store; before, it
// answers how long is left. Nothing is stored beyond what the socket took,
// and nothing of a store that failed is lost.
TEST_F(ImapFetchTest, AStalledResponseStoresWhatWasHandedOutWhole) {
    ShiftedClocks clocks;
    const int count = static_cast<int>(ImapFetch::kBatchMessages) + 5;
    AddMessages(count);
    ASSERT_EQ(Start("F FETCH 1:* BODY[]"), "");
    std::string all;
    ASSERT_TRUE(session.fetch->Fill(all, 1 << 20));
    const std::map<int, size_t> ends = ResponseEnds(all);
    ASSERT_GE(ends.size(), 5u) << all;
    const auto firstWait = session.fetch->Stalled(ends.at(2) + 4);
    ASSERT_TRUE(firstWait);
    EXPECT_GT(*firstWait, ImapFetch::kStallStoreGap / 2);
    EXPECT_LE(*firstWait, ImapFetch::kStallStoreGap);
    EXPECT_EQ(StoredSeen(count), (std::set<int>{}));
    clocks.Advance(ImapFetch::kStallStoreGap);
    EXPECT_EQ(session.fetch->Stalled(ends.at(2) + 4), std::nullopt);
    EXPECT_EQ(StoredSeen(count), (std::set<int>{1, 2}));
    clocks.Advance(ImapFetch::kStallStoreGap / 2);
    const auto secondWait = session.fetch->Stalled(ends.at(3));
    ASSERT_TRUE(secondWait);
    EXPECT_LE(*secondWait, ImapFetch::kStallStoreGap / 2);
    EXPECT_EQ(StoredSeen(count), (std::set<int>{1, 2}));
    clocks.Advance(ImapFetch::kStallStoreGap / 2);
    EXPECT_EQ(session.fetch->Stalled(ends.at(3)), std::nullopt);
    EXPECT_EQ(StoredSeen(count), (std::set<int>{1, 2, 3}));
    // The session's list follows the rows.
    EXPECT_EQ(session.messages[2].Flags & kSeen, kSeen);
    EXPECT_EQ(session.messages[3].Flags & kSeen, 0);
    // A store that finds the index held (here by this thread, which is
    // refused at once) keeps its marks for the next, a gap later.
    clocks.Advance(ImapFetch::kStallStoreGap);
    {
        CMailDatabase holder(Mailbox() + "/Mail3.db");
        EXPECT_EQ(session.fetch->Stalled(ends.at(4)), std::nullopt);
    }
    EXPECT_EQ(StoredSeen(count), (std::set<int>{1, 2, 3}));
    EXPECT_NE(session.fetch->Stalled(ends.at(4)), std::nullopt);
    clocks.Advance(ImapFetch::kStallStoreGap);
    EXPECT_EQ(session.fetch->Stalled(ends.at(4)), std::nullopt);
    EXPECT_EQ(StoredSeen(count), (std::set<int>{1, 2, 3, 4}));
}

} // namespace
