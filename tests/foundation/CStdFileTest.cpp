/*
 * Checks buffered file reading and writing through CStdFile, its static rename and delete helpers,
 * and CTimer. The reading tests pick lengths around the line buffer's size and the end of the
 * data, where lines are split and the end has to be noticed. The failure tests also compare the
 * text sent to the debug output, which carries Windows error numbers. Files are real ones in a
 * temporary directory, while the timer test moves the clock instead of waiting.
 */
#include "foundation/CStdFile.h"
#include "foundation/CTimer.h"
#include "platform/DebugOutput.h"
#include "support/ShiftedClocks.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <vector>

using namespace win;

namespace {

// One ReadLine result; complete tells whether a line end was reached, so a piece of a long line
// and an unterminated last line both have false.
struct Line {
    std::string text;
    bool complete;
};

// Reads until IsEof and keeps each piece apart. The text is taken by GetReadCount, not up to a
// terminator. An empty file still gives one empty, incomplete entry, because its end is not known
// before the first read.
std::vector<Line> ReadAllLines(const std::string& path, uint32_t bufferSize = 4096) {
    CStdFile file(path, OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
    std::vector<Line> lines;
    std::vector<char> buffer(bufferSize);
    while (!file.IsEof()) {
        file.ReadLine(buffer.data(), bufferSize);
        lines.push_back({std::string(buffer.data(), file.GetReadCount()), file.IsLineComplete()});
    }
    return lines;
}

// Captures debugger output for one test.
class DebugCapture {
public:
    DebugCapture() {
        // The sink keeps a pointer to this object, so the object must stay where it is while
        // installed.
        platform::SetDebugSink([this](std::string_view t) { text += t; });
    }
    // Without this, later debug output would be appended to a destroyed string.
    ~DebugCapture() { platform::SetDebugSink({}); }
    std::string text;
};

} // namespace

TEST(CStdFileLines, LineEndingsAndEndOfData) {
    TempDir dir;
    struct Case {
        std::string bytes;
        std::vector<std::pair<std::string, bool>> lines;
    };
    // The cases show that a carriage return is dropped even in mid-line, and that a final newline
    // brings no extra empty line. A 4096-byte buffer yields at most 4095 characters per call, so
    // 8191 q's come as 4095, 4095 and 1.
    const Case cases[] = {
        {"", {{"", false}}},
        {"a\r\nb", {{"a", true}, {"b", false}}},
        {"a\nb\n", {{"a", true}, {"b", true}}},
        {"x\ry\n", {{"xy", true}}},
        {std::string(8191, 'q') + "\n", {{std::string(4095, 'q'), false}, {std::string(4095, 'q'), false}, {"q", true}}},
    };
    for (const auto& c : cases) {
        auto lines = ReadAllLines(dir.Write("f", c.bytes));
        ASSERT_EQ(lines.size(), c.lines.size()) << c.bytes.size();
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].text, c.lines[i].first);
            EXPECT_EQ(lines[i].complete, c.lines[i].second);
        }
    }
}

TEST(CStdFileLines, LastLineAtExactBufferMultiple) {
    TempDir dir;
    // The first line with its newline and the second without one are 8192 bytes each, so the data
    // ends exactly at 16384.
    std::string bytes = std::string(8191, 'a') + "\n" + std::string(8192, 'b');
    CStdFile file(dir.Write("f", bytes), OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
    std::string line;
    file.ReadLine(line, 10000);
    EXPECT_EQ(line.size(), 8191u);
    file.ReadLine(line, 10000);
    EXPECT_EQ(line, std::string(8192, 'b'));
    EXPECT_FALSE(file.IsLineComplete());
    // The end must be known as soon as the last byte is taken, or a caller looping on IsEof would
    // get an extra empty line.
    EXPECT_TRUE(file.IsEof());
    file.ReadLine(line, 10000);
    EXPECT_EQ(file.GetReadCount(), 0u);
}

TEST(CStdFileLines, LongLineComesInPieces) {
    TempDir dir;
    auto lines = ReadAllLines(dir.Write("f", std::string(5000, 'z') + "\n"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text.size(), 4095u);
    EXPECT_FALSE(lines[0].complete);
    // 5000 characters less the 4095 of the first piece.
    EXPECT_EQ(lines[1].text.size(), 905u);
    EXPECT_TRUE(lines[1].complete);
}

TEST(CStdFileRead, BlockReadsCharsAndPeek) {
    TempDir dir;
    std::string bytes(20000, 'x');
    bytes[0] = 'A';
    bytes[19999] = '\xFF';
    CStdFile file(dir.Write("f", bytes), OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_EQ(file.PeekChar(), 'A');
    char c = 0;
    file.GetChar(c);
    EXPECT_EQ(c, 'A');
    // One character is already taken and one is to stay: 1 + 19998 + 1 = 20000.
    std::vector<char> block(19998);
    file.Read(block.data(), 19998);
    EXPECT_EQ(file.GetReadCount(), 19998u);
    EXPECT_EQ(file.PeekChar(), -1); // 0xFF comes back sign-extended
    file.GetChar(c);
    EXPECT_TRUE(file.IsEof());
    // The same answer as for the 0xFF byte above, so only IsEof tells the end from such a byte.
    EXPECT_EQ(file.PeekChar(), -1);
    file.Read(block.data(), 10);
    EXPECT_EQ(file.GetReadCount(), 0u);
}

TEST(CStdFileWrite, ChainedWritesSeekAndTruncate) {
    TempDir dir;
    std::string path = dir.File("out.txt");
    {
        CStdFile file(path, CREATE_ALWAYS, GENERIC_WRITE | GENERIC_READ, FILE_SHARE_READ);
        ASSERT_TRUE(file.IsOpen());
        file.WriteString("size=").WriteNumber(4294967295u).WriteString("\r\n");
        EXPECT_FALSE(file.WriteFailed());
        file.Seek(0, FILE_END);
        // "size=" has 5 characters, the number 10 and the line end 2.
        EXPECT_EQ(file.GetPosition(), 17);
        EXPECT_EQ(file.GetFileSize(), 17u);
        file.Seek(4, FILE_BEGIN);
        // Cuts the file at the current position, 4, which leaves "size" without the equals sign.
        EXPECT_TRUE(file.SetEndOfFile());
        EXPECT_TRUE(file.Flush());
    }
    // Read only after the inner scope has destroyed the file object.
    EXPECT_EQ(dir.Read("out.txt"), "size");
}

TEST(CStdFileWrite, FailedWritesAreReported) {
    CStdFile full("/dev/full", OPEN_EXISTING, GENERIC_WRITE, 0);
    // /dev/full is no regular file, so it is refused like a device on Windows.
    EXPECT_FALSE(full.IsOpen());
    EXPECT_FALSE(full.Write("x", 1));

    TempDir dir;
    CStdFile readOnly(dir.Write("r", "abc"), OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_FALSE(readOnly.Write("x", 1));
    // WriteString returns the file for chaining, so a failure has to be asked for afterwards.
    EXPECT_TRUE(readOnly.WriteString("y").WriteFailed());
}

TEST(CStdFileSeek, CurrentCountsFromTheLogicalPosition) {
    TempDir dir;
    CStdFile file(dir.Write("f", "0123456789"), OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
    char c = 0;
    file.GetChar(c);
    file.GetChar(c);
    // Two characters are taken, so the position is 2 and the seek leads to 5, however far the file
    // was read ahead.
    file.Seek(3, FILE_CURRENT);
    file.GetChar(c);
    EXPECT_EQ(c, '5');
    // Position 10 is the file's size; the end is seen without another read.
    file.Seek(10, FILE_BEGIN);
    EXPECT_TRUE(file.IsEof());
}

TEST(CStdFileOpen, QuotesAndFailureLine) {
    TempDir dir;
    dir.Write("q.txt", "quoted");
    // The quotes around the path are not part of the name and must be taken off before opening.
    CStdFile quoted("\"" + dir.File("q.txt") + "\"", OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_TRUE(quoted.IsOpen());

    // Installed only now, so that the text holds nothing but the line of the failing open.
    DebugCapture capture;
    CStdFile missing("\"" + dir.File("none.txt") + "\"", OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(capture.text, "OpenFile fehlgeschlagen, Errorcode = 2 Filename = \"" + dir.File("none.txt") + "\"\r\n");
    EXPECT_EQ(missing.PeekChar(), -1);
}

TEST(CStdFileStatic, RenameReplacesTheExtensionOnly) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("mail.box"));
    dir.Write("In_00001.inp", "m");
    dir.Write("mail.box/noext", "n");
    EXPECT_TRUE(CStdFile::RenameFile(dir.File("In_00001.inp"), "mai"));
    EXPECT_EQ(dir.Read("In_00001.mai"), "m");
    EXPECT_TRUE(CStdFile::RenameFile(dir.File("mail.box/noext"), "err"));
    // The new extension goes in at the last dot of the whole path. The name noext has none, so the
    // dot in mail.box counts and the file moves up a directory.
    EXPECT_EQ(dir.Read("mail.err"), "n");

    dir.Write("a.inp", "1");
    dir.Write("a.mai", "2");
    DebugCapture capture;
    // An existing target is not overwritten: the call fails with 183, and both files stay as they
    // were.
    EXPECT_FALSE(CStdFile::RenameFile(dir.File("a.inp"), "mai"));
    EXPECT_EQ(dir.Read("a.mai"), "2");
    EXPECT_NE(capture.text.find("RenameFile fehlgeschlagen, Errorcode = 183"), std::string::npos);
    EXPECT_TRUE(CStdFile::DeleteFile(dir.File("a.inp")));
    // The file is already gone, which gives error 2.
    EXPECT_FALSE(CStdFile::DeleteFile(dir.File("a.inp")));
    EXPECT_NE(capture.text.find("DeleteFile fehlgeschlagen, Errorcode = 2"), std::string::npos);
}

TEST(CTimer, ExpiresAfterMoreWholeSecondsThanTheTimeout) {
    ShiftedClocks clocks;
    CTimer timer(0);
    EXPECT_EQ(timer.GetTimeout(), 0u);
    CTimer minute;
    EXPECT_EQ(minute.GetTimeout(), 60u);
    EXPECT_FALSE(minute.Expired());
    // A whole second on, whatever the fraction the timer started in.
    clocks.Advance(std::chrono::seconds(2));
    EXPECT_TRUE(timer.Expired());
    // Start counts afresh from the shifted time and replaces the timeout of 0.
    timer.Start(3600);
    EXPECT_FALSE(timer.Expired());
}
