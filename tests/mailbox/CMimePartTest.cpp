// The MIME part tree: structure, sizes, section ranges and the IMAP texts
// built from it, fed as the server feeds it (lines without line ends).
#include "mailbox/CMimePart.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// Feeds a message written with "\n" as if its file had CR LF line ends.
void Feed(CMimePart& root, const std::string& message) {
    std::istringstream in(message);
    std::string line;
    while (std::getline(in, line)) root.ParseLine(line);
    // Needed after the last line: a message may stop within its header or an open part, and these
    // are completed here.
    root.EndOfMessage();
}

// Gives the bytes of the file that Feed pretends to read. The input must have bare "\n" ends, as a
// CR already there would be doubled.
std::string Crlf(const std::string& message) {
    std::string out;
    for (char c : message) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string Section(const std::string& message, const CMimePart& root, std::vector<uint32_t> parts,
                    CMimePart::Section what = CMimePart::Section::kWhole) {
    const CMimePart::Range range = root.FindSection(parts, what);
    if (!range.found) return "<none>";
    return Crlf(message).substr(range.begin, range.Size());
}

// Three parts: a text, an embedded message that is a multipart itself, and an attachment. The
// attachment's name contains a semicolon and escaped quotes, so splitting its header at ";" or at
// the next quote would cut it short.
const std::string kNested =
    "From: \"Doe, Jane\" <jane@example.org>\n"
    "To: a@b.example, Bob <bob@c.example>\n"
    "Subject: nested\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\n"
    "\n"
    "preamble\n"
    "--outer\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "\n"
    "one\n"
    "two\n"
    "--outer\n"
    "Content-Type: message/rfc822\n"
    "\n"
    "Subject: inner\n"
    "Content-Type: multipart/alternative; boundary=inner\n"
    "\n"
    "--inner\n"
    "\n"
    "plain part\n"
    "--inner\n"
    "Content-Type: text/html\n"
    "\n"
    "<p>html</p>\n"
    "--inner--\n"
    "inner epilogue\n"
    "--outer\n"
    "Content-Type: application/octet-stream; name=\"a;b \\\"q\\\".bin\"\n"
    "Content-Disposition: attachment; filename=\"a;b \\\"q\\\".bin\"\n"
    "\n"
    "AAAA\n"
    "--outer--\n"
    "epilogue\n";

TEST(CMimePart, NestedMultipartAndEmbeddedMessageGiveTheirSections) {
    CMimePart root;
    Feed(root, kNested);
    ASSERT_EQ(root.ChildCount(), 3u);
    EXPECT_EQ(Section(kNested, root, {1}), "one\r\ntwo\r\n");
    EXPECT_EQ(Section(kNested, root, {1}, CMimePart::Section::kMime),
              "Content-Type: text/plain; charset=us-ascii\r\n\r\n");
    // The embedded message whole, its header, its text and its own parts.
    EXPECT_EQ(Section(kNested, root, {2}),
              Crlf("Subject: inner\nContent-Type: multipart/alternative; boundary=inner\n\n--inner\n\nplain part\n"
                   "--inner\nContent-Type: text/html\n\n<p>html</p>\n--inner--\ninner epilogue\n"));
    EXPECT_EQ(Section(kNested, root, {2}, CMimePart::Section::kHeader),
              Crlf("Subject: inner\nContent-Type: multipart/alternative; boundary=inner\n\n"));
    // The path goes from the embedded message straight to the parts of its multipart; the
    // multipart takes no number of its own.
    EXPECT_EQ(Section(kNested, root, {2, 1}), "plain part\r\n");
    EXPECT_EQ(Section(kNested, root, {2, 2}), "<p>html</p>\r\n");
    EXPECT_EQ(Section(kNested, root, {3}), "AAAA\r\n");
    // The text of the whole message starts right after the empty line of its header, so it
    // includes the preamble.
    EXPECT_EQ(Section(kNested, root, {}, CMimePart::Section::kText).substr(0, 10), "preamble\r\n");

    // Child counts from 0 but section numbers from 1, so this is part 2.
    const CMimePart& message = root.Child(1);
    // The 12 lines are those of the embedded message whole: its header with the empty line (3),
    // the boundaries and parts (8) and the epilogue (1).
    EXPECT_EQ(message.BodyLines(), 12u);
    EXPECT_EQ(message.BodyBytes(), Section(kNested, root, {2}).size());
}

TEST(CMimePart, SectionsThatDoNotExistAreNotFound) {
    CMimePart root;
    Feed(root, kNested);
    // Numbers start at 1, so 0 is missing as well as 4 of three parts. {1, 1} and {3, 1} ask for
    // parts of a leaf, and {2, 3} for a third of two inner parts.
    for (const std::vector<uint32_t>& parts : std::vector<std::vector<uint32_t>>{{0}, {4}, {1, 1}, {2, 3}, {3, 1}})
        EXPECT_EQ(Section(kNested, root, parts), "<none>") << parts.size();
    // HEADER and TEXT of a part exist only for an embedded message.
    EXPECT_EQ(Section(kNested, root, {1}, CMimePart::Section::kHeader), "<none>");
    // MIME headers belong to a numbered part; the whole message has none of its own.
    EXPECT_EQ(Section(kNested, root, {}, CMimePart::Section::kMime), "<none>");
}

TEST(CMimePart, BodyStructureIsValidForHostileAndIncompleteHeaders) {
    CMimePart root;
    Feed(root, kNested);
    std::string text;
    // false asks for the long form with disposition and further fields. The sizes are body bytes
    // with CR LF: "one" and "two" give 10 bytes and 2 lines, the embedded message 170 bytes and 12
    // lines.
    root.BuildBodyStructure(text, false);
    EXPECT_EQ(text,
              "((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7BIT\" 10 2 NIL NIL NIL NIL)"
              "(\"message\" \"rfc822\" NIL NIL NIL \"7BIT\" 170 (NIL \"inner\" NIL NIL NIL NIL NIL NIL NIL NIL) "
              "((\"text\" \"plain\" NIL NIL NIL \"7BIT\" 12 1 NIL NIL NIL NIL)"
              "(\"text\" \"html\" NIL NIL NIL \"7BIT\" 13 1 NIL NIL NIL NIL) \"alternative\" (\"boundary\" \"inner\") "
              "NIL NIL NIL) 12 NIL NIL NIL NIL)"
              "(\"application\" \"octet-stream\" (\"name\" \"a;b \\\"q\\\".bin\") NIL NIL \"7BIT\" 6 NIL "
              "(\"attachment\" (\"filename\" \"a;b \\\"q\\\".bin\")) NIL NIL) "
              "\"mixed\" (\"boundary\" \"outer\") NIL NIL NIL)");
    std::string basic;
    root.BuildBodyStructure(basic, true);
    EXPECT_EQ(basic.find("attachment"), std::string::npos);
    // In the short form a multipart ends right after its subtype, so the parameters with the
    // boundary are missing, and the line count 12 of the embedded message follows at once.
    EXPECT_NE(basic.find("\"alternative\") 12)("), std::string::npos) << basic;
}

struct LeafCase {
    const char* header;
    const char* expected;
};

class LeafTable : public ::testing::TestWithParam<LeafCase> {};

TEST_P(LeafTable, BasicBody) {
    CMimePart root;
    // The header text ends with its own line end, so the "\n" added here is the empty line after
    // it. The body counts 6 bytes, 4 letters and CR LF.
    Feed(root, std::string(GetParam().header) + "\nbody\n");
    std::string text;
    root.BuildBodyStructure(text, true);
    EXPECT_EQ(text, GetParam().expected);
}

// A missing or incomplete type falls back to text/plain, and only the text rows end with a line
// count. The name with an umlaut goes as a literal, since it is not plain ASCII: 2 bytes for the
// letter and 4 for ".png" give {6}. The comment after base64 is dropped.
INSTANTIATE_TEST_SUITE_P(
    CMimePart, LeafTable,
    ::testing::Values(
        LeafCase{"Subject: x\n", "(\"text\" \"plain\" NIL NIL NIL \"7BIT\" 6 1)"},
        LeafCase{"Content-Type: text\n", "(\"text\" \"plain\" NIL NIL NIL \"7BIT\" 6 1)"},
        LeafCase{"Content-Type:\n", "(\"text\" \"plain\" NIL NIL NIL \"7BIT\" 6 1)"},
        LeafCase{"Content-Type: image/PNG; name=\"\xc3\xa4.png\"\nContent-Transfer-Encoding: base64 (x)\n",
                 "(\"image\" \"PNG\" (\"name\" {6}\r\n\xc3\xa4.png) NIL NIL \"base64\" 6)"},
        // A multipart whose boundary never comes is the single part it is.
        LeafCase{"Content-Type: multipart/mixed\n", "(\"multipart\" \"mixed\" NIL NIL NIL \"7BIT\" 6)"}));

TEST(CMimePart, EnvelopeQuotesEscapesAndFallsBackToFrom) {
    CMimePart root;
    Feed(root,
         "Date: Mon, 14 Dec 2026 10:00:00 +0000\n"
         "Subject: say \"hi\"\\\n"
         " folded\n"
         "From: \"Doe, Jane\" <jane@example.org>\n"
         "To: plain@example.org, Bob <bob@c.example>, nohost\n"
         "Cc: x@y.example (Comment)\n"
         "Message-ID: <1@example.org>\n"
         "\n");
    std::string text;
    // Without Sender and Reply-To, From is given three times. The folded subject is joined with
    // one blank, and its quotes and backslash are escaped. An address without a name uses itself
    // as the name, a comment serves as one, and "nohost" without an @ fills both mailbox and host.
    root.BuildEnvelope(text);
    EXPECT_EQ(text,
              "(\"Mon, 14 Dec 2026 10:00:00 +0000\" \"say \\\"hi\\\"\\\\ folded\" "
              "((\"Doe, Jane\" NIL \"jane\" \"example.org\")) "
              "((\"Doe, Jane\" NIL \"jane\" \"example.org\")) "
              "((\"Doe, Jane\" NIL \"jane\" \"example.org\")) "
              "((\"plain@example.org\" NIL \"plain\" \"example.org\")(\"Bob\" NIL \"bob\" \"c.example\")"
              "(\"nohost\" NIL \"nohost\" \"nohost\")) "
              "((\"Comment\" NIL \"x\" \"y.example\")) NIL NIL \"<1@example.org>\")");

    // A header without the empty line still has all of its fields.
    CMimePart bare;
    // No empty line ends this header, so the subject is complete only through EndOfMessage.
    Feed(bare, "Subject: last\n");
    std::string envelope;
    bare.BuildEnvelope(envelope);
    EXPECT_EQ(envelope, "(NIL \"last\" NIL NIL NIL NIL NIL NIL NIL NIL)");
    // 8-bit and CR bytes go as literals.
    CMimePart raw;
    Feed(raw, "Subject: gr\xc3\xbc\xc3\x9f\n\n");
    std::string literal;
    raw.BuildEnvelope(literal);
    // {6} counts bytes, not letters: "gr" is 2 and the two letters after it take 2 each in UTF-8.
    EXPECT_EQ(literal, "(NIL {6}\r\ngr\xc3\xbc\xc3\x9f NIL NIL NIL NIL NIL NIL NIL NIL)");
}

TEST(CMimePart, PartsBeyondTheCapStayInTheLastPart) {
    std::string message = "Content-Type: multipart/mixed; boundary=b\n\n";
    // Three lines per part: the boundary, an empty header and the text. With 150 parts the message
    // runs past the cap.
    for (int i = 0; i < 150; ++i) message += "--b\n\npart " + std::to_string(i) + "\n";
    message += "--b--\n";
    CMimePart root;
    Feed(root, message);
    // The root is not counted, so the number of parts equals that of its children. Boundaries past
    // the cap open no new part.
    EXPECT_EQ(root.PartCount(), CMimePart::kMaxParts);
    EXPECT_EQ(root.ChildCount(), CMimePart::kMaxParts);
    // Lines put into the last part still count: 2 for the header, 450 for the parts and 1 for the
    // end make 453.
    EXPECT_EQ(root.LineCount(), 2u + 150 * 3 + 1);
    std::string text;
    root.BuildBodyStructure(text, false);
    // Whatever the cap cuts off, the parentheses must balance, or a client could not parse the
    // answer.
    EXPECT_EQ(std::count(text.begin(), text.end(), '('), std::count(text.begin(), text.end(), ')'));
}

TEST(CMimePart, BoundaryLinesMatchByPrefixAndBareDashesAreText) {
    const std::string message =
        "Content-Type: multipart/mixed; boundary=b\n\n"
        "--b\n\n--\n-- \n--bx\n\nsecond\n--b--\nafter\n";
    CMimePart root;
    Feed(root, message);
    // "--bx" begins with "--b" and so opens the second part, while "--" and "-- " lack the
    // boundary and stay in the first. The line after "--b--" belongs to no part.
    ASSERT_EQ(root.ChildCount(), 2u);
    EXPECT_EQ(Section(message, root, {1}), "--\r\n-- \r\n");
    EXPECT_EQ(Section(message, root, {2}), "second\r\n");
    // A single-part message is its own part 1.
    CMimePart single;
    Feed(single, "Subject: s\n\nline\n");
    EXPECT_EQ(Section("Subject: s\n\nline\n", single, {1}), "line\r\n");
}

TEST(CMimePart, RawLineLengthsGiveFileOffsets) {
    // Bare LF line ends: the ranges are those of the file as it is.
    const std::string file = "Subject: x\n\nbody\n";
    CMimePart root;
    // The second argument is the length of the line in the file with its line end: 10 + 1 here,
    // then 1 and 5. Without it two bytes are assumed per line end, and offsets would drift by one
    // with each line.
    root.ParseLine("Subject: x", 11);
    root.ParseLine("", 1);
    root.ParseLine("body", 5);
    root.EndOfMessage();
    const CMimePart::Range text = root.FindSection({}, CMimePart::Section::kText);
    EXPECT_EQ(file.substr(text.begin, text.Size()), "body\n");
    // The lengths add up to 11 + 1 + 5 = 17, the size of the file; the text starts at 12.
    EXPECT_EQ(root.FindSection({}, CMimePart::Section::kWhole).Size(), file.size());
}

} // namespace
