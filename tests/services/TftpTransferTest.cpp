#include "services/TftpTransferState.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// The client's side of the exchange, packet by packet, with no network.
class TftpTransferTest : public ::testing::Test {
protected:
    std::string Start(uint16_t opcode, const std::string& name, const std::string& options = {}) {
        tftp::Request request;
        std::string packet = "\0\x01"s + name + '\0' + "octet"s + '\0' + options;
        EXPECT_TRUE(tftp::ParseRequest(Bytes(packet), packet.size(), request));
        request.opcode = opcode;
        platform::ConfinedFolder root(dir.Path());
        return transfer.Begin(request, root);
    }
    std::string Send(const std::string& packet) {
        return transfer.OnPacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
    }
    static uint16_t Opcode(const std::string& packet) { return tftp::Get16(Bytes(packet)); }
    static uint16_t Number(const std::string& packet) { return tftp::Get16(Bytes(packet) + 2); }
    static const uint8_t* Bytes(const std::string& packet) {
        return reinterpret_cast<const uint8_t*>(packet.data());
    }
    static std::string Pattern(size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        return bytes;
    }

    // Acknowledges every DATA until the transfer is over; answers the file.
    std::string ReadAll(std::string packet, uint16_t firstBlock) {
        std::string received;
        uint16_t expected = firstBlock;
        while (!packet.empty()) {
            EXPECT_EQ(Opcode(packet), tftp::kData);
            EXPECT_EQ(Number(packet), expected);
            received += packet.substr(4);
            packet = Send(tftp::BuildAck(expected++));
        }
        return received;
    }

    TempDir dir;
    TftpTransferState transfer;
};

TEST_F(TftpTransferTest, ReadOfWholeBlocksEndsWithAnEmptyBlock) {
    dir.Write("a.bin", Pattern(1024));
    std::string received = ReadAll(Start(tftp::kReadRequest, "a.bin"), 1);
    EXPECT_EQ(received, Pattern(1024));
    EXPECT_EQ(transfer.blockNumber, 3);
    EXPECT_TRUE(transfer.Completed());
    EXPECT_EQ(transfer.totalBytes, 1024);
}

TEST_F(TftpTransferTest, ReadOfOneShortBlockLogsOnlyAfterItsAck) {
    dir.Write("small.txt", Pattern(100));
    std::string first = Start(tftp::kReadRequest, "small.txt");
    EXPECT_EQ(first.size(), 104u);
    EXPECT_EQ(transfer.state, TftpTransferState::kLastAck);
    Send(tftp::BuildAck(7));
    EXPECT_EQ(transfer.state, TftpTransferState::kEnded);
    EXPECT_FALSE(transfer.Completed());
}

TEST_F(TftpTransferTest, BlockNumbersWrapPast65535BothWays) {
    const std::string content = Pattern(8 * 65540 + 3);
    dir.Write("big.bin", content);
    std::string oack = Start(tftp::kReadRequest, "big.bin", "blksize\0" "8\0"s);
    ASSERT_EQ(Opcode(oack), tftp::kOptionAck);
    EXPECT_EQ(ReadAll(Send(tftp::BuildAck(0)), 1), content);
    EXPECT_TRUE(transfer.Completed());
    EXPECT_EQ(transfer.totalBytes, static_cast<int64_t>(content.size()));

    TftpTransferState upload;
    tftp::Request request{tftp::kWriteRequest, "copy.bin", "octet", {{"blksize", "8"}}};
    platform::ConfinedFolder root(dir.Path());
    ASSERT_EQ(Opcode(upload.Begin(request, root)), tftp::kOptionAck);
    uint16_t number = 1;
    for (size_t at = 0; at <= content.size(); at += 8, ++number) {
        std::string chunk = content.substr(at, 8);
        std::string ack = upload.OnPacket(
            reinterpret_cast<const uint8_t*>(tftp::BuildData(number, Bytes(chunk), chunk.size()).data()),
            chunk.size() + 4);
        ASSERT_EQ(Number(ack), number);
    }
    EXPECT_TRUE(upload.Completed());
    EXPECT_EQ(dir.Read("copy.bin"), content);
}

TEST_F(TftpTransferTest, OptionsAreAcknowledgedAndReadWaitsForAckZero) {
    dir.Write("f.bin", Pattern(3000));
    std::string oack = Start(tftp::kReadRequest, "f.bin",
                             "blksize\0" "1024\0tsize\0" "0\0timeout\0" "300\0"s);
    EXPECT_EQ(oack, "\0\x06" "blksize\0" "1024\0tsize\0" "3000\0"s);
    EXPECT_EQ(transfer.timeout, 0u); // 300 is out of range
    EXPECT_TRUE(Send(tftp::BuildAck(1)).empty());
    EXPECT_EQ(transfer.OnTimeout(), oack);
    std::string data = Send(tftp::BuildAck(0));
    EXPECT_EQ(Number(data), 1);
    EXPECT_EQ(data.size(), 1028u);
}

TEST_F(TftpTransferTest, SilenceResendsTheLastPacketTwiceThenEnds) {
    dir.Write("f.bin", Pattern(600));
    std::string first = Start(tftp::kReadRequest, "f.bin");
    EXPECT_EQ(transfer.OnTimeout(), first);
    EXPECT_EQ(transfer.OnTimeout(), first);
    EXPECT_TRUE(transfer.OnTimeout().empty());
    EXPECT_EQ(transfer.state, TftpTransferState::kEnded);
}

TEST_F(TftpTransferTest, NamesOutsideTheRootAreRefused) {
    std::filesystem::create_directory(dir.File("root"));
    dir.Write("secret", "x");
    dir.Write("root/inside", "y");
    symlink((dir.Path() + "/secret").c_str(), dir.File("root/out").c_str());
    symlink("../secret", dir.File("root/up").c_str());
    symlink("inside", dir.File("root/in").c_str());
    platform::ConfinedFolder root(dir.File("root"));
    const char* refused[] = {"../secret", "/etc/passwd", "", "a\\..\\secret", "out", "up", "./inside", "x/../inside"};
    for (const char* name : refused) {
        for (uint16_t opcode : {tftp::kReadRequest, tftp::kWriteRequest}) {
            TftpTransferState attempt;
            tftp::Request request{opcode, name, "octet", {}};
            std::string answer = attempt.Begin(request, root);
            EXPECT_EQ(Opcode(answer), tftp::kError) << name;
            EXPECT_EQ(Number(answer), opcode == tftp::kReadRequest ? 1 : 6) << name;
        }
    }
    TftpTransferState followed;
    tftp::Request request{tftp::kReadRequest, "in", "octet", {}};
    EXPECT_EQ(Opcode(followed.Begin(request, root)), tftp::kData); // a link that stays inside
    EXPECT_EQ(dir.Read("secret"), "x");
}

TEST_F(TftpTransferTest, UploadAppearsOnlyWhenCompleteAndNeverReplaces) {
    dir.Write("taken", "old");
    std::string answer = Start(tftp::kWriteRequest, "taken");
    EXPECT_EQ(answer, tftp::BuildError(6, "File already exists."));
    EXPECT_EQ(dir.Read("taken"), "old");

    TftpTransferState upload;
    platform::ConfinedFolder root(dir.Path());
    tftp::Request request{tftp::kWriteRequest, "new.bin", "octet", {}};
    EXPECT_EQ(upload.Begin(request, root), tftp::BuildAck(0));
    std::string block = Pattern(512);
    upload.OnPacket(Bytes(tftp::BuildData(1, Bytes(block), 512)), 516);
    EXPECT_FALSE(std::filesystem::exists(dir.File("new.bin")));
    // Someone stores the name meanwhile: the upload must not replace it.
    dir.Write("new.bin", "theirs");
    std::string last = tftp::BuildData(2, Bytes(block), 10);
    EXPECT_EQ(upload.OnPacket(Bytes(last), last.size()), tftp::BuildError(6, "File already exists."));
    EXPECT_EQ(dir.Read("new.bin"), "theirs");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2);
}

TEST_F(TftpTransferTest, UploadThatTimesOutLeavesNothing) {
    std::string block = Pattern(512);
    Start(tftp::kWriteRequest, "gone.bin");
    Send(tftp::BuildData(1, Bytes(block), 512));
    EXPECT_EQ(transfer.OnTimeout(), tftp::BuildAck(1));
    transfer.OnTimeout();
    EXPECT_TRUE(transfer.OnTimeout().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    // The name can be stored afterwards.
    TftpTransferState again;
    platform::ConfinedFolder root(dir.Path());
    tftp::Request request{tftp::kWriteRequest, "gone.bin", "octet", {}};
    EXPECT_EQ(again.Begin(request, root), tftp::BuildAck(0));
}

TEST_F(TftpTransferTest, DuplicatesAndStrayOpcodesAreIgnored) {
    dir.Write("f.bin", Pattern(1500));
    Start(tftp::kReadRequest, "f.bin");
    EXPECT_EQ(Number(Send(tftp::BuildAck(1))), 2);
    EXPECT_TRUE(Send(tftp::BuildAck(1)).empty());
    EXPECT_TRUE(Send(tftp::BuildData(2, Bytes("x"), 1)).empty());
    EXPECT_EQ(Number(Send(tftp::BuildAck(2))), 3);
    EXPECT_TRUE(Send(tftp::BuildError(0, "bye")).empty());
    EXPECT_EQ(transfer.state, TftpTransferState::kEnded);
    EXPECT_FALSE(transfer.Completed());
}

} // namespace
