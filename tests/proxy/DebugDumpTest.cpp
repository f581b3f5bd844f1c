#include "foundation/CStdFile.h"
#include "proxy/DebugDump.h"
#include "proxy/DebugDumpFile.h"
#include "proxy/DebugDumpSpace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(DebugDump, LinesShowHexThenTextWithCrAndLfReplaced) {
    struct Case {
        std::string piece;
        std::string expected;
    };
    const std::string hex16 = "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 ";
    const Case cases[] = {
        {"AB\r\n", "4 Bytes\r\n41 42 0D 0A " + std::string(39, ' ') + "AB\xAE\xB6\r\n"},
        // 16 bytes: three blanks between the hex and the text column.
        {"0123456789abcdef", "16 Bytes\r\n" + hex16 + "   0123456789abcdef\r\n"},
        // 17 bytes: a second line with one byte.
        {"0123456789abcdefZ", "17 Bytes\r\n" + hex16 + "   0123456789abcdef\r\n5A " + std::string(48, ' ') + "Z\r\n"},
        {std::string("\x00\xFF", 2), "2 Bytes\r\n00 FF " + std::string(45, ' ') + std::string("\x00\xFF", 2) + "\r\n"},
        {"", "0 Bytes\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DumpData(c.piece.data(), static_cast<uint32_t>(c.piece.size())), c.expected) << c.piece;
}

class DebugDumpFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    void Touch(const std::string& name) { std::ofstream(folder / name) << "old"; }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(folder / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::string Open() {
        CStdFile file;
        if (!OpenDebugLog(file, folder.string())) return "";
        file.Close();
        // The newest file is the one just made: the only empty one.
        for (const auto& entry : fs::directory_iterator(folder))
            if (fs::file_size(entry.path()) == 0) {
                const std::string name = entry.path().filename().string();
                fs::remove(entry.path());
                Touch(name);
                return name;
            }
        return "?";
    }
    const fs::path folder = fs::temp_directory_path() / ("debugdump-" + std::to_string(::getpid()));
};

TEST_F(DebugDumpFiles, NumbersRiseAboveTheHighestDumpAndNeverReplaceOne) {
    EXPECT_EQ(Open(), "Deb_0001.txt");
    fs::remove(folder / "Deb_0001.txt");
    Touch("Deb_0001.txt");
    Touch("Deb_0003.txt");
    EXPECT_EQ(Open(), "Deb_0004.txt");
    EXPECT_EQ(Open(), "Deb_0005.txt");
    // Any "Deb_*.*" name counts, in any letter case; names without a number count as 0.
    Touch("deb_0042.log");
    Touch("Deb_x.txt");
    EXPECT_EQ(Open(), "Deb_0043.txt");
}

TEST_F(DebugDumpFiles, AfterTheLastNumberTheGapsBelowServeThenNothing) {
    Touch("Deb_9998.txt");
    EXPECT_EQ(Open(), "Deb_0001.txt");
    for (int number = 2; number < 9998; ++number) {
        char name[32];
        std::snprintf(name, sizeof name, "Deb_%04i.txt", number);
        Touch(name);
    }
    CStdFile file;
    EXPECT_FALSE(OpenDebugLog(file, folder.string()));
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(DebugDumpFiles, ADumpIsMadeWithItsFirstPieceAndStopsAtItsCapWithAClosingLine) {
    DebugDumpSpace space(folder.string(), 1 << 20, 10);
    const std::string piece(40, 'x');
    const std::string block = "Von Klient to Inet: " + DumpData(piece.data(), 40) + "\r\n";
    {
        DebugDumpFile dump(space, 2 * block.size() + 10);
        EXPECT_TRUE(fs::is_empty(folder)) << "no file before a piece is relayed";
        for (int i = 0; i < 5; ++i) dump.Write("Von Klient to Inet: ", piece.data(), 40);
    }
    {
        // Closed without a piece: no file.
        DebugDumpFile unused(space);
    }
    EXPECT_EQ(Names(), std::vector<std::string>{"Deb_0001.txt"});
    const std::string written = Read("Deb_0001.txt");
    const std::string closing = written.substr(2 * block.size());
    EXPECT_EQ(written.substr(0, 2 * block.size()), block + block);
    EXPECT_EQ(closing.find("Dump beendet"), 0u);
    EXPECT_EQ(closing.find('\n'), closing.size() - 1);
}

// Dumps of small pieces under a bound of 2,000 bytes and 4 files.
class DebugDumpBound : public DebugDumpFiles {
protected:
    static constexpr uint64_t kBound = 2000;
    DebugDumpSpace space{folder.string(), kBound, 4};
    const std::string piece = "ping";
    const uint64_t blockSize = ("Von Inet to Klient: " + DumpData(piece.data(), 4) + "\r\n").size();

    void Dump(DebugDumpFile& dump, int pieces) {
        for (int i = 0; i < pieces; ++i) dump.Write("Von Inet to Klient: ", piece.data(), 4);
    }
    // Dumps removed meanwhile count as nothing.
    uint64_t Sum() {
        uint64_t sum = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            const auto size = fs::file_size(entry.path(), error);
            if (!error) sum += size;
        }
        return sum;
    }
};

TEST_F(DebugDumpBound, TheOldestClosedDumpsGoFirstAndTheCountStaysBelowItsBound) {
    ASSERT_LE(blockSize * 4 * 4, kBound);
    for (int n = 0; n < 6; ++n) {
        DebugDumpFile dump(space);
        Dump(dump, 4);
    }
    // Six dumps of four blocks: the bytes would fit, the count of four does not.
    EXPECT_EQ(Names(), (std::vector<std::string>{"Deb_0003.txt", "Deb_0004.txt", "Deb_0005.txt", "Deb_0006.txt"}));
    {
        // A dump that outgrows the others takes their room, oldest first.
        DebugDumpFile big(space);
        Dump(big, static_cast<int>(kBound / blockSize) - 4);
        EXPECT_LE(Sum(), kBound);
        EXPECT_EQ(Names().back(), "Deb_0007.txt");
        EXPECT_EQ(Names().front(), "Deb_0006.txt");
    }
    EXPECT_LE(Sum(), kBound);
}

TEST_F(DebugDumpBound, DumpsBeingWrittenAreNeverRemovedAndStopAtTheBoundTogether) {
    DebugDumpFile first(space), second(space);
    for (int round = 0; round < 20; ++round) {
        Dump(first, 1);
        Dump(second, 1);
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"Deb_0001.txt", "Deb_0002.txt"}));
    EXPECT_LE(Sum(), kBound);
    EXPECT_GE(Sum(), kBound - 2 * blockSize);
    // A third connection finds no room: no file at all.
    DebugDumpFile third(space);
    Dump(third, 1);
    EXPECT_EQ(Names().size(), 2u);
    // Once the first is closed, a new dump takes its room.
    first.Close();
    DebugDumpFile fourth(space);
    Dump(fourth, 1);
    EXPECT_EQ(Names(), (std::vector<std::string>{"Deb_0002.txt", "Deb_0003.txt"}));
    EXPECT_LE(Sum(), kBound);
}

TEST_F(DebugDumpBound, ADumpWhoseFileWasRemovedKeepsItsNameFromTheNextOne) {
    DebugDumpFile first(space);
    Dump(first, 1);
    // Removed by hand while its connection still writes.
    fs::remove(folder / "Deb_0001.txt");
    DebugDumpFile second(space);
    Dump(second, 1);
    EXPECT_EQ(Names(), (std::vector<std::string>{"Deb_0002.txt"}));
    // The first one's close gives back only its own room.
    first.Close();
    Dump(second, 1);
    EXPECT_EQ(Names(), (std::vector<std::string>{"Deb_0002.txt"}));
}

// Connections on every worker dump at once: whatever the order, the dumps
// on disk never pass the bound, nor the count of files.
TEST_F(DebugDumpBound, DumpsWrittenOnManyThreadsAtOnceStayWithinTheBound) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this] {
            for (int n = 0; n < 3; ++n) {
                DebugDumpFile dump(space);
                Dump(dump, 6);
                EXPECT_LE(Sum(), kBound);
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_LE(Sum(), kBound);
    EXPECT_LE(Names().size(), 4u);
}

} // namespace
