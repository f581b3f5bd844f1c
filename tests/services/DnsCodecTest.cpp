/*
 * Checks how DNS messages are read and written: names with compression pointers, record data, TCP
 * framing, reverse names and the root hints file. The message tests build raw bytes in wire order,
 * starting with a 12-byte header, so the first name lies at offset 12 and the bytes 0xC0, 12 point
 * back to it. They then compare the parsed lists, or the returned offset, with the bytes they
 * wrote.
 */
#include "services/CDnsBaseFunktion.h"
#include "services/CDnsServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The counts are not checked against what is appended later, so a test can promise more records
// than it adds. Byte 2, 0x81, sets the response bit and recursion desired.
Bytes Header(uint16_t questions, uint16_t answers, uint16_t authority = 0, uint16_t additional = 0) {
    Bytes m(12, 0);
    dns::Write16(m.data(), 0x1234);
    m[2] = 0x81;
    dns::Write16(m.data() + 4, questions);
    dns::Write16(m.data() + 6, answers);
    dns::Write16(m.data() + 8, authority);
    dns::Write16(m.data() + 10, additional);
    return m;
}

void Append(Bytes& m, std::initializer_list<int> bytes) {
    for (int b : bytes) m.push_back(static_cast<uint8_t>(b));
}

void AppendName(Bytes& m, const std::string& name) { ASSERT_TRUE(CDnsBaseFunktion::EncodeName(name, m)); }

// Type, class, ttl 300 and the data length.
void AppendFixed(Bytes& m, uint16_t type, uint16_t rclass, uint16_t rdlength) {
    // The ttl bytes make 1 * 256 + 44 = 300. The caller must append exactly rdlength data bytes,
    // or the next record is read from the wrong place.
    Append(m, {type >> 8, type & 0xFF, rclass >> 8, rclass & 0xFF, 0, 0, 1, 44, rdlength >> 8, rdlength & 0xFF});
}

bool Parse(const Bytes& m, DnsMessage& message) { return CDnsBaseFunktion::ParseMessage(m.data(), m.size(), message); }

TEST(DnsCodec, NameWithPointerResumesTwoBytesAfterIt) {
    Bytes m = Header(0, 0);
    AppendName(m, "example.org"); // at 12
    const size_t second = m.size();
    // example.org takes 13 bytes, so this name starts at 25. The label fills 4 bytes and the
    // pointer 2, so reading resumes at 31, on the byte 0x55.
    Append(m, {3, 'w', 'w', 'w', 0xC0, 12, 0x55});
    char out[256] = {};
    EXPECT_EQ(CDnsBaseFunktion::DecodeName(m.data(), m.size(), second, out), second + 6);
    EXPECT_STREQ(out, "www.example.org");
}

// Each tail lands at offset 12, where the promised question begins, so DecodeName and ParseMessage
// meet the same bytes. The forward pointer leads to a zero that would end a name properly; it is
// refused for its direction, as pointers that only go back cannot loop.
TEST(DnsCodec, MalformedNamesStopSafely) {
    struct Case {
        const char* what;
        Bytes tail;
    } cases[] = {
        {"pointer to itself", {0xC0, 12}},
        {"pointer forward", {0xC0, 14, 0}},
        {"pointer past the end", {0xC0, 0xFF}},
        {"pointer cut in half", {0xC0}},
        {"label past the end", {5, 'a', 'b'}},
        {"no terminating zero", {1, 'a'}},
    };
    for (const auto& c : cases) {
        Bytes m = Header(1, 0);
        m.insert(m.end(), c.tail.begin(), c.tail.end());
        char out[256] = {};
        EXPECT_EQ(CDnsBaseFunktion::DecodeName(m.data(), m.size(), 12, out), CDnsBaseFunktion::kBadName) << c.what;
        DnsMessage message;
        EXPECT_FALSE(Parse(m, message)) << c.what;
        EXPECT_TRUE(message.questions.empty()) << c.what;
    }
}

TEST(DnsCodec, NameOver255BytesIsRefusedEvenThroughPointers) {
    Bytes m = Header(1, 0);
    // Five labels of 63 bytes, chained backwards by pointers: 319 bytes of text.
    std::vector<size_t> starts;
    // The labels start at 12, 77, 143, 209 and 275: 64 bytes each, then a closing zero for the
    // first and a two-byte pointer for the others. Decoding from 275 walks all five, each within
    // the 63-byte label limit.
    for (int i = 0; i < 5; ++i) {
        starts.push_back(m.size());
        m.push_back(63);
        m.insert(m.end(), 63, static_cast<uint8_t>('a' + i));
        if (i == 0)
            m.push_back(0);
        else
            Append(m, {0xC0 | static_cast<int>(starts[i - 1] >> 8), static_cast<int>(starts[i - 1] & 0xFF)});
    }
    char out[256] = {};
    EXPECT_EQ(CDnsBaseFunktion::DecodeName(m.data(), m.size(), starts.back(), out), CDnsBaseFunktion::kBadName);
    EXPECT_LE(std::string(out).size(), 255u);
}

TEST(DnsCodec, RecordDataTextsByTypeAndClass) {
    Bytes m = Header(1, 6);
    AppendName(m, "example.org");
    Append(m, {0, 1, 0, 1});
    AppendName(m, "a.example.org");
    AppendFixed(m, 1, 1, 4);
    Append(m, {192, 0, 2, 7});
    AppendName(m, "b.example.org");
    AppendFixed(m, 1, 255, 4); // class 255: no text for A
    Append(m, {192, 0, 2, 8});
    AppendName(m, "example.org");
    AppendFixed(m, 15, 255, 7); // MX of class 255 keeps its text
    // Two preference bytes, the label and the pointer make 2 + 3 + 2 = 7. The expected text leaves
    // the preference out.
    Append(m, {0, 10, 2, 'm', 'x', 0xC0, 12});
    AppendName(m, "six.example.org");
    AppendFixed(m, 28, 1, 16); // AAAA: skipped by its length
    m.insert(m.end(), 16, 0x20);
    AppendName(m, "example.org");
    AppendFixed(m, 2, 1, 5);
    Append(m, {2, 'n', 's', 0xC0, 12});
    AppendName(m, "alias.example.org");
    // This CNAME target is well formed, yet its text is expected to stay empty while the record is
    // still listed.
    AppendFixed(m, 5, 1, 2);
    Append(m, {0xC0, 12});

    DnsMessage message;
    EXPECT_TRUE(Parse(m, message));
    ASSERT_EQ(message.questions.size(), 1u);
    EXPECT_STREQ(message.questions[0].name, "example.org");
    ASSERT_EQ(message.answers.size(), 6u);
    EXPECT_STREQ(message.answers[0].data, "192.0.2.7");
    EXPECT_EQ(message.answers[0].ttl, 300u);
    EXPECT_STREQ(message.answers[1].data, "");
    EXPECT_STREQ(message.answers[2].data, "mx.example.org");
    EXPECT_EQ(message.answers[3].type, 28);
    EXPECT_EQ(message.answers[3].rdlength, 16);
    EXPECT_STREQ(message.answers[3].data, "");
    EXPECT_STREQ(message.answers[4].data, "ns.example.org");
    EXPECT_STREQ(message.answers[5].data, "");
}

TEST(DnsCodec, CountsPromisingMoreThanTheMessageHolds) {
    // Eleven records are promised and one follows. That one must be kept and nothing made up for
    // the rest; what Parse returns is not checked here.
    Bytes m = Header(1, 5, 3, 3);
    AppendName(m, "example.org");
    Append(m, {0, 1, 0, 1});
    AppendName(m, "example.org");
    AppendFixed(m, 1, 1, 4);
    Append(m, {10, 0, 0, 1});
    DnsMessage message;
    Parse(m, message);
    EXPECT_EQ(message.answers.size(), 1u);
    EXPECT_TRUE(message.authority.empty());

    // Record data running past the end is not taken.
    Bytes cut = m;
    // The record still claims 4 data bytes but 2 remain, so it is dropped whole instead of being
    // listed with shortened data.
    cut.resize(cut.size() - 2);
    DnsMessage partial;
    EXPECT_FALSE(Parse(cut, partial));
    EXPECT_TRUE(partial.answers.empty());
}

TEST(DnsCodec, EveryTruncationOfAMessageParsesSafely) {
    Bytes m = Header(1, 2, 1, 1);
    AppendName(m, "example.org");
    Append(m, {0, 15, 0, 1});
    Append(m, {0xC0, 12});
    AppendFixed(m, 15, 1, 5);
    Append(m, {0, 5, 1, 'm', 0});
    Append(m, {0xC0, 12});
    AppendFixed(m, 2, 1, 4);
    Append(m, {1, 'n', 0xC0, 12});
    Append(m, {0xC0, 12});
    // The SOA data holds its first name alone, and that name is the text expected.
    AppendFixed(m, 6, 1, 2);
    Append(m, {0xC0, 12});
    Append(m, {0xC0, 12});
    AppendFixed(m, 1, 1, 4);
    Append(m, {1, 2, 3, 4});
    for (size_t length = 0; length <= m.size(); ++length) {
        Bytes part(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(length));
        DnsMessage message;
        CDnsBaseFunktion::ParseMessage(part.data(), part.size(), message);
        for (const auto* list : {&message.answers, &message.authority, &message.additional})
            for (const DnsRecord& r : *list) EXPECT_LT(std::string(r.name).size(), 256u);
    }
    DnsMessage whole;
    EXPECT_TRUE(Parse(m, whole));
    EXPECT_STREQ(whole.answers[0].data, "m");
    EXPECT_STREQ(whole.answers[1].data, "n.example.org");
    EXPECT_STREQ(whole.authority[0].data, "example.org");
    EXPECT_STREQ(whole.additional[0].data, "1.2.3.4");
}

TEST(DnsCodec, EncodeNameRefusesWhatCannotBeSent) {
    Bytes out;
    EXPECT_TRUE(CDnsBaseFunktion::EncodeName("www.example.org.", out));
    EXPECT_EQ(out, (Bytes{3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0}));
    // An empty label would be written as a zero length, which ends a name on the wire. A label of
    // 64 is one too long: the top two bits of a length byte mark pointers, which leaves 63 as the
    // largest length.
    for (const std::string& bad : {std::string("a..b"), std::string(64, 'x'), std::string(".a")}) {
        Bytes refused;
        EXPECT_FALSE(CDnsBaseFunktion::EncodeName(bad, refused)) << bad;
    }
    std::string longName;
    for (int i = 0; i < 5; ++i) longName += std::string(60, 'a') + ".";
    Bytes tooLong;
    EXPECT_FALSE(CDnsBaseFunktion::EncodeName(longName, tooLong));
}

TEST(DnsCodec, ReverseNames) {
    std::string name;
    ASSERT_TRUE(CDnsBaseFunktion::ReverseName("192.168.1.20", ".IN-ADDR.ARPA", name));
    EXPECT_EQ(name, "20.1.168.192.IN-ADDR.ARPA");
    EXPECT_FALSE(CDnsBaseFunktion::ReverseName("www.example.org", ".in-addr.arpa", name));
    EXPECT_FALSE(CDnsBaseFunktion::ReverseName("10", ".in-addr.arpa", name));
}

// Over TCP: messages taken whole, in order, however the bytes arrive.
TEST(DnsStream, MessagesAreTakenWholeAcrossAnySplit) {
    const Bytes first = {1, 2, 3}, second(300, 7), empty;
    Bytes stream;
    for (const Bytes* message : {&first, &empty, &second}) {
        Bytes framed;
        CDnsBaseFunktion::FrameStreamMessage(message->data(), message->size(), framed);
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    // With two length bytes each, the frames take 5 + 2 + 302 = 309 bytes, which gives 310 splits,
    // some of them inside a length. The second loop goes on with whatever the first left in input.
    for (size_t split = 0; split <= stream.size(); ++split) {
        Bytes input(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split));
        std::vector<Bytes> taken;
        Bytes message;
        while (CDnsBaseFunktion::TakeStreamMessage(input, message)) taken.push_back(message);
        input.insert(input.end(), stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end());
        while (CDnsBaseFunktion::TakeStreamMessage(input, message)) taken.push_back(message);
        // The empty message must count as taken: if it returned false, the loop would stop there
        // with the second message still waiting.
        ASSERT_EQ(taken, (std::vector<Bytes>{first, empty, second})) << "split at " << split;
        EXPECT_TRUE(input.empty());
    }
}

TEST(DnsStream, LengthAloneOrShortMessageWaits) {
    Bytes message;
    // Here 0xFFFF promises 65535 bytes with none present, and 3 promises one more than has come.
    // The input must stay unchanged, since later bytes are appended to it.
    for (Bytes input : {Bytes{}, Bytes{0}, Bytes{0xFF, 0xFF}, Bytes{0, 3, 1, 2}}) {
        const Bytes before = input;
        EXPECT_FALSE(CDnsBaseFunktion::TakeStreamMessage(input, message));
        EXPECT_EQ(input, before);
    }
}

TEST(DnsRootHints, AddressesOfALinesOnly) {
    const char* file = "root-hints-test.txt";
    {
        // The block ends the stream's life, which flushes and closes the file before it is read.
        std::ofstream out(file);
        out << ";       This file holds the information on root name servers\n"
               ".                        3600000      NS    A.ROOT-SERVERS.NET.\n"
               "A.ROOT-SERVERS.NET.      3600000      A     198.41.0.4\n"
               "A.ROOT-SERVERS.NET.      3600000      AAAA  2001:503:ba3e::2:30\n"
               "B.ROOT-SERVERS.NET.      3600000      A     199.9.14.201   ; comment\n"
               "no dot here\n";
    }
    // Addresses come in file order. The NS and AAAA lines give none, and text after a semicolon is
    // cut off.
    EXPECT_EQ(CDnsServer::ReadRootHints(file), (std::vector<std::string>{"198.41.0.4", "199.9.14.201"}));
    {
        std::ofstream out(file);
        out << "; only\n; comments\n";
    }
    EXPECT_TRUE(CDnsServer::ReadRootHints(file).empty());
    std::remove(file);
    EXPECT_TRUE(CDnsServer::ReadRootHints("no-such-root-hints").empty());
}

} // namespace
