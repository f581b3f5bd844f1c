#include "foundation/CStdFile.h"
#include "proxy/DebugBridgeState.h"
#include "proxy/DebugDump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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
        folder = fs::temp_directory_path() / ("debugdump-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    void Touch(const std::string& name) { std::ofstream(folder / name) << "old"; }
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
    fs::path folder;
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

TEST_F(DebugDumpFiles, ADumpStopsAtItsCapWithAClosingLine) {
    DebugBridgeState record;
    ASSERT_TRUE(OpenDebugLog(record.dumpFile, folder.string()));
    const std::string piece(40, 'x');
    const std::string block = "Von Klient to Inet: " + DumpData(piece.data(), 40) + "\r\n";
    for (int i = 0; i < 5; ++i) record.DumpPiece("Von Klient to Inet: ", piece.data(), 40, 2 * block.size() + 10);
    record.dumpFile.Close();
    std::ifstream in(folder / "Deb_0001.txt", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string closing = written.substr(2 * block.size());
    EXPECT_EQ(written.substr(0, 2 * block.size()), block + block);
    EXPECT_EQ(closing.find("Dump beendet"), 0u);
    EXPECT_EQ(closing.find('\n'), closing.size() - 1);
}

} // namespace
