/*
 * Runs CDnsAbfrage jobs against a UDP socket that the fixture holds on 127.0.0.1. The port is
 * passed on through the ini file and the address through DnsServerAddressList, so both are set
 * before a job is stepped. A test steps the job once to send its query, reads that from the
 * socket, sends answers back and lets Run step the job to its end.
 */
#include "foundation/CConfig.h"
#include "server/CConnection.h"
#include "services/CDnsAbfrage.h"
#include "services/DnsServerAddressList.h"
#include "support/TempDir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

// Stands in for this program's own DNS server on a loopback port.
class SubQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, so the system picks a free one; getsockname then tells which,
        // and only after that can the ini file be written.
        ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t size = sizeof address;
        getsockname(server, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        // Without this limit of two seconds, Receive would block for good if a job sent nothing.
        timeval wait{2, 0};
        setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir.Path());
        dir.Write("Ixta.ini", "[PORTNUMBERS]\r\nDnsPort=" + std::to_string(port) + "\r\n");
        CConfig(dir.File("Ixta.ini").c_str()).LoadFile();
        DnsServerAddressList::Append("127.0.0.1");
    }
    void TearDown() override {
        // The list outlives the fixture, and the test without a DNS server needs it empty.
        DnsServerAddressList::Remove("127.0.0.1");
        close(server);
        std::filesystem::current_path(previous);
    }
    Bytes Receive(sockaddr_in& from) {
        Bytes query(512);
        socklen_t size = sizeof from;
        ssize_t got = recvfrom(server, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
        query.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return query;
    }
    // The query turned into an answer with one A record (or a changed identifier).
    void Answer(Bytes query, const sockaddr_in& to, int rcode = 0, uint16_t idDelta = 0) {
        query[2] = 0x81;
        query[3] = static_cast<uint8_t>(0x80 | rcode);
        dns::Write16(query.data(), static_cast<uint16_t>(dns::Identifier(query.data()) + idDelta));
        dns::Write16(query.data() + 6, 1);
        // The name is a pointer to the question at offset 12, followed by type A, class 1, ttl 60
        // and four address bytes. Appending it at the end fits only while the query carries
        // nothing after its question.
        const uint8_t record[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 9};
        query.insert(query.end(), record, record + sizeof record);
        sendto(server, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // Steps the job until it ends, as a worker would.
    void Run(CDnsAbfrage& job, CConnection& connection) {
        // A return of 0 means the job is done. The bound ends the loop after at least five seconds
        // if it never is.
        for (int i = 0; i < 5000 && job.HandleConnection(&connection); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        job.CleanUpConnectionParam(&connection);
    }

    TempDir dir;
    std::filesystem::path previous;
    int server = -1;
    uint16_t port = 0;
};

TEST_F(SubQueryTest, AsksTheReverseNameAndTakesOnlyItsOwnAnswer) {
    CDnsAbfrage job("192.168.1.20", dns::kTypeNs);
    CConnection connection(&job);
    ASSERT_NE(job.HandleConnection(&connection), 0);
    sockaddr_in from{};
    Bytes query = Receive(from);
    ASSERT_GT(query.size(), 12u);
    char name[256] = {};
    CDnsBaseFunktion::DecodeName(query.data(), query.size(), 12, name);
    EXPECT_STREQ(name, "20.1.168.192.IN-ADDR.ARPA");
    EXPECT_EQ(query[2], 0x01); // recursion desired

    // Both answers are sent before the job is stepped again, so the wrong one is waiting ahead of
    // the right one.
    Answer(query, from, 0, 1); // another identifier: ignored
    Answer(query, from);
    Run(job, connection);
    EXPECT_TRUE(job.IsFinished());
    EXPECT_FALSE(job.HasFailed());
    EXPECT_EQ(job.GetResult(), "192.0.2.9");
}

TEST_F(SubQueryTest, NameErrorFailsAndIdentifiersAdvanceByOne) {
    CDnsAbfrage first("missing.test", dns::kTypeA);
    CConnection connection(&first);
    first.HandleConnection(&connection);
    sockaddr_in from{};
    Bytes query = Receive(from);
    // Code 3 is the name error. The answer still carries an A record, so the code must outweigh
    // it.
    Answer(query, from, 3);
    Run(first, connection);
    EXPECT_TRUE(first.HasFailed());

    CDnsAbfrage second("missing.test", dns::kTypeA);
    CConnection other(&second);
    second.HandleConnection(&other);
    // The cast keeps the difference at 1 when the identifier wraps from 65535 to 0.
    EXPECT_EQ(static_cast<uint16_t>(second.GetIdentifier() - first.GetIdentifier()), 1);
    Receive(from);
}

TEST(SubQuery, WithoutADnsServerItFailsAtOnce) {
    CDnsAbfrage job("example.org", dns::kTypeA);
    CConnection connection(&job);
    EXPECT_EQ(job.HandleConnection(&connection), 0);
    job.CleanUpConnectionParam(&connection);
    EXPECT_TRUE(job.IsFinished());
    EXPECT_TRUE(job.HasFailed());
}

} // namespace
