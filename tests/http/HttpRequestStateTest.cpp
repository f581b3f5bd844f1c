/*
 * Checks that a used request record can serve again without carrying over anything of the request
 * before. FillEveryField gives a record values unlike a new one's, Clear or
 * RecycleHttpRequestState empties it, and Reading turns it and a new record into text, so that one
 * string comparison covers many fields. The two ways of emptying differ in dialUp: Clear keeps it,
 * recycling sets it back to 0.
 */
#include "http/HttpRequestState.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// What the request handlers read of a record, as one text to compare.
std::string Reading(HttpRequestState& record) {
    // The header is compared through the request it builds. dialUp is not part of the text, so the
    // tests check it on its own. Owned objects count only as present or not, since their addresses
    // differ between otherwise equal records.
    std::string request;
    record.header.BuildRequest(request);
    return std::to_string(record.state) + "|" + request + "|" + std::to_string(record.header.version) + "|" +
           record.path + "|" + record.ext + "|" + record.root + "|" + std::to_string(record.fileTime) + "|" +
           record.mime + "|" + (record.file ? "file" : "") + (record.runner ? "runner" : "") +
           (record.ssi ? "ssi" : "") + (record.forwardLookup ? "lookup" : "") + (record.forwardPlace ? "place" : "") +
           "|" + std::to_string(record.exitCode) + "|" + std::to_string(record.bodyLeft) + "|" +
           std::to_string(record.closeAfterAnswer) + std::to_string(record.idleKeepAlive) +
           std::to_string(record.zeroCopy) + "|" + std::to_string(record.fileSize) + "|" +
           std::to_string(record.fileSent) + "|" + std::to_string(record.lastFileMove.time_since_epoch().count()) +
           "|" + std::to_string(record.chunks.size()) + "|" + record.current + "|" + std::to_string(record.bytes) +
           "|" + std::to_string(record.accessLines.size()) + "|" + record.authHeader + "|" +
           std::to_string(record.status) + "|" + record.user + "|" + record.password + "|" +
           std::to_string(record.forwardDialUp) + "|" + std::to_string(record.hostPort) + "|" +
           std::to_string(record.authResult) + "|" + std::to_string(record.restartAsked) + "|" +
           std::to_string(record.filterContexts.size()) + std::to_string(record.filterMasks.size()) +
           std::to_string(record.filterAllocations.size());
}

void FillEveryField(HttpRequestState& record) {
    const std::string head = "GET /a.cgi/x?q HTTP/1.0\r\nHost: h\r\nAuthorization: Basic x\r\n\r\nrest";
    record.header.Parse(head.data(), head.size());
    record.state = HttpRequestState::kSendChunks;
    record.path = "/srv/www/a.cgi";
    record.ext = ".cgi";
    record.root = "/srv/www";
    record.fileTime = 7;
    record.mime = "text/html; charset=iso-8859-1";
    record.file = std::make_unique<CStdFile>();
    record.ssi = std::make_unique<CSSInclude>();
    record.exitCode = 3;
    record.bodyLeft = 4;
    record.closeAfterAnswer = record.idleKeepAlive = record.zeroCopy = true;
    record.fileSize = 5;
    record.fileSent = 6;
    record.lastFileMove = std::chrono::steady_clock::now();
    record.chunks.emplace_back("chunk");
    record.current = "current";
    record.bytes = 8;
    record.accessLines = {"require valid-user"};
    record.authHeader = "WWW-Authenticate: Basic realm=\"r\"\r\n";
    record.status = 401;
    record.user = "joe";
    record.password = "secret";
    record.forwardDialUp = 1;
    record.hostPort = 81;
    record.authResult = 1;
    record.restartAsked = true;
    record.SizeFilterTables(2);
    record.filterAllocations.push_back(std::make_unique<char[]>(4));
}

} // namespace

TEST(HttpRequestState, AClearedRecordIsAsANewOneSaveItsConnectionsDialUp) {
    HttpRequestState fresh;
    HttpRequestState used;
    // Read before fresh parses a head of its own further down; after that it would no longer show
    // an empty record.
    const std::string empty = Reading(fresh);
    FillEveryField(used);
    used.dialUp = 1;
    // Without a visible difference here, the comparison after Clear would prove nothing.
    ASSERT_NE(Reading(used), empty);
    used.Clear();
    EXPECT_EQ(Reading(used), empty);
    EXPECT_EQ(used.dialUp, 1);
    // The head it reads next is read as a new record reads it.
    const std::string next = "GET /b HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(used.header.Parse(next.data(), next.size()));
    ASSERT_TRUE(fresh.header.Parse(next.data(), next.size()));
    EXPECT_EQ(Reading(used), Reading(fresh));
    // The first head had Host: h and this one has none, so a Host kept over Clear would show here.
    EXPECT_TRUE(used.header.LacksHost());
}

TEST(HttpRequestState, ARecycledRecordComesBackClearedOnItsThread) {
    auto record = CreateHttpRequestState();
    // The address is noted now because the move below takes the record away from this pointer.
    HttpRequestState* const place = record.get();
    FillEveryField(*record);
    record->dialUp = 1;
    RecycleHttpRequestState(std::move(record));
    // again holds the record to the end of the test, so the last call can't be given the same
    // address.
    auto again = CreateHttpRequestState();
    EXPECT_EQ(again.get(), place);
    EXPECT_EQ(again->dialUp, 0);
    HttpRequestState fresh;
    // hostPort is taken over from the recycled record, which leaves it out of the comparison.
    fresh.hostPort = again->hostPort;
    EXPECT_EQ(Reading(*again), Reading(fresh));
    // One spare per thread: the next record is made anew.
    EXPECT_NE(CreateHttpRequestState().get(), place);
}
