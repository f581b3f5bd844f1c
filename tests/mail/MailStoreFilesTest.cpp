// Numbering, durable completion, unique ids, renames, deletions and the
// forward marker of the mail store's files.
#include "mail/CEmailBaseFunktion.h"
#include "mail/MailFileBatch.h"
#include "mail/ImapMessageEntry.h"
#include "mail/MailFileHolds.h"
#include "mail/MailFileNumbers.h"
#include "mail/MailFileWriter.h"
#include "MailFixture.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

namespace {

class MailStoreFiles : public MailFixture {
protected:
    // The next file's name in the folder, created and left in place.
    std::string NextName(const std::string& subFolder, bool inbound) {
        std::unique_ptr<CStdFile> file;
        std::string path;
        uint32_t number = 0;
        EXPECT_TRUE(CEmailBaseFunktion::CreateMailFile(&file, subFolder, path, number, inbound));
        EXPECT_TRUE(file && file->IsOpen());
        return std::filesystem::path(path).filename().string();
    }
};

TEST_F(MailStoreFiles, NumbersFollowTheHighestInUseWhateverTheExtension) {
    struct Case {
        std::vector<const char*> present;
        const char* next;
    } cases[] = {
        {{}, "In_00001.tmp"},
        {{"In_00001.mai", "In_00003.mai"}, "In_00004.tmp"},
        {{"In_00002.xyz"}, "In_00003.tmp"},
        {{"in_00007.MAI", "Out_00020.mai", "In_0009.mai", "Index.txt"}, "In_00008.tmp"},
        {{"In_99999.mai", "In_00001.mai", "In_00002.err"}, "In_00003.tmp"},
    };
    int folder = 0;
    for (const Case& c : cases) {
        const std::string subFolder = "User1/case" + std::to_string(++folder);
        std::filesystem::create_directory(dir.File("mail/" + subFolder));
        for (const char* name : c.present) Touch(dir.File("mail/" + subFolder + "/" + name));
        EXPECT_EQ(NextName("\\" + subFolder, true), c.next) << c.next;
    }
}

// Numbers go on after the last one handed out, whatever was deleted since:
// a deleted message's name never comes to the next message while a session
// may still fetch the deleted one by it. A name another process put beyond
// the number is met at the rename like one that appears while the file is
// written, and is never replaced.
TEST_F(MailStoreFiles, ADeletedMessagesNameIsNotHandedToTheNextMessage) {
    const auto store = [](const char* text) {
        MailFileWriter writer;
        EXPECT_TRUE(writer.Create("\\User1", true) && writer.Write(text) && writer.Complete("mai"));
        return std::filesystem::path(writer.Path()).filename().string();
    };
    EXPECT_EQ(store("first"), "In_00001.mai");
    Touch(Mailbox() + "/In_00002.mai", "by hand");
    EXPECT_EQ(store("second"), "In_00003.mai");
    EXPECT_EQ(dir.Read("mail/User1/In_00002.mai"), "by hand");
    EXPECT_EQ(dir.Read("mail/User1/In_00003.mai"), "second");

    std::filesystem::remove(Mailbox() + "/In_00003.mai");
    std::filesystem::remove(Mailbox() + "/In_00002.mai");
    EXPECT_EQ(store("third"), "In_00004.mai");
    // Nor does a folder made anew under the same name start again.
    std::filesystem::remove_all(Mailbox());
    std::filesystem::create_directory(Mailbox());
    EXPECT_EQ(store("fourth"), "In_00005.mai");
    EXPECT_EQ(Names(Mailbox()), (std::vector<std::string>{"In_00005.mai"}));
}

// Round the range the free numbers come from a listing of the folder: a
// file deleted while a session's list still names it stays out of reach
// until the last holder of that list lets go.
TEST_F(MailStoreFiles, ANameALiveListHoldsIsNotHandedOutRoundTheRange) {
    std::filesystem::create_directory(dir.File("mail/User1/wrap"));
    const std::string folder = dir.File("mail/User1/wrap");
    for (const char* name : {"In_00001.mai", "In_00002.mai", "In_99999.mai"}) Touch(folder + "/" + name);
    auto list = std::make_shared<std::vector<ImapMessageEntry>>(2);
    (*list)[0].FileName = "In_00001.mai";
    (*list)[1].FileName = "in_00003.MAI";
    MailFileHolds::Shared().Hold(folder + "/", std::shared_ptr<const std::vector<ImapMessageEntry>>(list));
    std::filesystem::remove(folder + "/In_00001.mai");
    EXPECT_EQ(NextName("\\User1\\wrap", true), "In_00004.tmp");
    // Let go of, the list holds nothing: the next listing finds 1 free.
    list.reset();
    std::vector<bool> taken(MailFileNumbers::kHighest + 1, false);
    MailFileHolds::Shared().MarkHeld(folder, "In_", taken);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), true), 0);
}

// Sessions of many mailboxes at once: lists come and go while new files
// are numbered; a name a live list holds never goes to a new file.
TEST_F(MailStoreFiles, ListsHeldAndLetGoWhileOtherSessionsStoreKeepTheirNames) {
    using Entries = std::vector<ImapMessageEntry>;
    constexpr int kFolders = 8;
    std::vector<std::shared_ptr<const Entries>> held;
    for (int f = 0; f < kFolders; ++f) {
        const std::string folder = dir.File("mail/User1/busy" + std::to_string(f));
        std::filesystem::create_directory(folder);
        for (const char* name : {"In_00001.mai", "In_00002.mai", "In_99999.mai"}) Touch(folder + "/" + name);
        auto list = std::make_shared<Entries>(2);
        (*list)[0].FileName = "In_00001.mai";
        (*list)[1].FileName = "In_00002.mai";
        held.push_back(list);
        MailFileHolds::Shared().Hold(folder, held.back());
        std::filesystem::remove(folder + "/In_00001.mai");
        std::filesystem::remove(folder + "/In_00002.mai");
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 4; ++t)
        churn.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                auto passing = std::make_shared<const Entries>(1);
                MailFileHolds::Shared().Hold(dir.File("mail/User1/busy" + std::to_string((t + i) % kFolders)),
                                             passing);
            }
        });
    std::vector<std::thread> stores;
    std::vector<uint32_t> numbers(kFolders);
    for (int f = 0; f < kFolders; ++f)
        stores.emplace_back([&, f] {
            MailFileWriter writer;
            ASSERT_TRUE(writer.Create("\\User1\\busy" + std::to_string(f), true));
            ASSERT_TRUE(writer.Write("new") && writer.Complete("mai"));
            numbers[f] = writer.Number();
        });
    for (auto& thread : stores) thread.join();
    stop = true;
    for (auto& thread : churn) thread.join();
    for (int f = 0; f < kFolders; ++f) EXPECT_EQ(numbers[f], 3u) << f;
}

TEST_F(MailStoreFiles, PrefixesAreNumberedApartAndTheNameOnlyFormCreatesNothing) {
    EXPECT_EQ(NextName("", true), "In_00001.tmp");
    EXPECT_EQ(NextName("", false), "Out_00001.tmp");
    std::string path;
    uint32_t number = 0;
    ASSERT_TRUE(CEmailBaseFunktion::CreateMailFile(nullptr, "", path, number, false));
    EXPECT_EQ(number, 2u);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(MailStoreFiles, RefusesMissingFoldersFullRangesAndEscapingNames) {
    std::string path;
    uint32_t number = 0;
    std::unique_ptr<CStdFile> file;
    EXPECT_FALSE(CEmailBaseFunktion::CreateMailFile(&file, "\\User2", path, number, true));
    EXPECT_FALSE(CEmailBaseFunktion::CreateMailFile(&file, "\\..\\..", path, number, true));
    EXPECT_FALSE(CEmailBaseFunktion::CreateMailFile(&file, "\\User1\\..\\..", path, number, true));
    for (int n = 1; n <= 99999; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/In_%05d.mai", n);
        Touch(Mailbox() + name);
    }
    EXPECT_FALSE(CEmailBaseFunktion::CreateMailFile(&file, "\\User1", path, number, true));
    EXPECT_EQ(Names(Mailbox()).size(), 99999u);
    // Round the range the free numbers are found, and handed out in turn:
    // one freed behind the last handed out waits for the next round.
    for (const char* freed : {"/In_00500.mai", "/In_00400.mai", "/In_00600.mai"})
        std::filesystem::remove(Mailbox() + freed);
    EXPECT_EQ(NextName("\\User1", true), "In_00400.tmp");
    std::filesystem::remove(Mailbox() + "/In_00300.mai");
    EXPECT_EQ(NextName("\\User1", true), "In_00500.tmp");
    EXPECT_EQ(NextName("\\User1", true), "In_00600.tmp");
    EXPECT_EQ(NextName("\\User1", true), "In_00300.tmp");
}

TEST_F(MailStoreFiles, UnsetMailBaseDirStoresNothing) {
    dir.Write("Ixta.ini", "[MAILPARAMETER]\r\n");
    CConfig(dir.File("Ixta.ini").c_str()).LoadFile();
    std::string path;
    uint32_t number = 0;
    std::unique_ptr<CStdFile> file;
    EXPECT_FALSE(CEmailBaseFunktion::CreateMailFile(&file, "", path, number, true));
}

// The daemon works in its program folder; the paths it hands to programs
// that start in folders of their own must still name the files.
TEST_F(MailStoreFiles, RelativeMailBaseDirBecomesAbsolute) {
    for (const char* setting : {"mail", "./mail", "mail\\"}) {
        dir.Write("Ixta.ini", std::string("[MAILPARAMETER]\r\nMailBaseDir=") + setting + "\r\n");
        CConfig(dir.File("Ixta.ini").c_str()).LoadFile();
        std::string base = CEmailBaseFunktion::MailBaseDir();
        if (base.back() == '/') base.pop_back();
        EXPECT_EQ(base, Base()) << setting;
        MailFileWriter writer;
        ASSERT_TRUE(writer.Create("\\User1", true)) << setting;
        EXPECT_EQ(writer.Path().front(), '/');
    }
}

// A batch's written files take the numbers in a row; one whose final name
// another process took meanwhile moves on to the next free number instead
// of failing the copy. From Complete on each file has its final name too,
// so no other program's file can take it before the row names it; nothing
// is kept unless the batch is published.
TEST_F(MailStoreFiles, BatchWritesInARowAndKeepsAllOrNothing) {
    Touch(Mailbox() + "/In_00005.mai");
    {
        MailFileBatch batch("\\User1", "mai");
        ASSERT_TRUE(batch.Add("one"));
        ASSERT_TRUE(batch.Add("two"));
        Touch(Mailbox() + "/In_00007.mai", "someone else's");
        ASSERT_TRUE(batch.Add(""));
        EXPECT_EQ(Names(Mailbox()),
                  (std::vector<std::string>{"In_00005.mai", "In_00006.tmp", "In_00007.mai", "In_00007.tmp",
                                            "In_00008.tmp"}));
        ASSERT_TRUE(batch.Complete());
        EXPECT_EQ(batch.FinalNames(), (std::vector<std::string>{"In_00006.mai", "In_00009.mai", "In_00008.mai"}));
        EXPECT_EQ(Names(Mailbox()),
                  (std::vector<std::string>{"In_00005.mai", "In_00006.mai", "In_00006.tmp", "In_00007.mai",
                                            "In_00008.mai", "In_00008.tmp", "In_00009.mai", "In_00009.tmp"}));
        EXPECT_EQ(dir.Read("mail/User1/In_00009.mai"), "two");
        EXPECT_EQ(dir.Read("mail/User1/In_00007.mai"), "someone else's");
    }
    EXPECT_EQ(Names(Mailbox()), (std::vector<std::string>{"In_00005.mai", "In_00007.mai"}));

    MailFileBatch kept("\\User1", "mai");
    ASSERT_TRUE(kept.Add("one"));
    ASSERT_TRUE(kept.Add("two"));
    ASSERT_TRUE(kept.Complete());
    // A script that puts files in under free names, never replacing one,
    // meets the batch's names between Complete and the row's commit.
    for (const std::string& name : kept.FinalNames()) {
        Touch(Mailbox() + "/hand.eml", "by hand");
        std::error_code refused;
        std::filesystem::create_hard_link(Mailbox() + "/hand.eml", Mailbox() + "/" + name, refused);
        EXPECT_TRUE(refused) << name;
        std::filesystem::remove(Mailbox() + "/hand.eml");
    }
    kept.Publish();
    EXPECT_EQ(dir.Read("mail/User1/In_00010.mai"), "one");
    EXPECT_EQ(dir.Read("mail/User1/In_00011.mai"), "two");
    EXPECT_EQ(Names(Mailbox()), (std::vector<std::string>{"In_00005.mai", "In_00007.mai", "In_00010.mai",
                                                          "In_00011.mai"}));
}

// A copy of a stored message is a second name of its file: its bytes stay
// when the original is deleted. Where no link can be made (here: the
// original was deleted after it was opened) the open file is copied.
TEST_F(MailStoreFiles, BatchCopiesAreLinksOrElseCopiesOfTheOpenFile) {
    std::filesystem::create_directory(Mailbox() + "/Archive");
    const std::string linked = Mailbox() + "/In_00001.mai", gone = Mailbox() + "/In_00002.mai";
    Touch(linked, "Subject: linked\r\n\r\nbody\r\n");
    Touch(gone, "Subject: gone\r\n\r\nbody\r\n");
    CStdFile first(linked, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    CStdFile second(gone, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    std::filesystem::remove(gone);
    MailFileBatch batch("\\User1\\Archive", "mai");
    ASSERT_TRUE(batch.AddCopyOf(linked, first));
    ASSERT_TRUE(batch.AddCopyOf(gone, second));
    ASSERT_TRUE(batch.Complete());
    batch.Publish();
    EXPECT_EQ(Names(Mailbox() + "/Archive"), (std::vector<std::string>{"In_00001.mai", "In_00002.mai"}));
    EXPECT_TRUE(std::filesystem::equivalent(linked, Mailbox() + "/Archive/In_00001.mai"));
    EXPECT_EQ(std::filesystem::hard_link_count(Mailbox() + "/Archive/In_00002.mai"), 1u);
    EXPECT_EQ(dir.Read("mail/User1/Archive/In_00002.mai"), "Subject: gone\r\n\r\nbody\r\n");
    std::filesystem::remove(linked);
    EXPECT_EQ(dir.Read("mail/User1/Archive/In_00001.mai"), "Subject: linked\r\n\r\nbody\r\n");
}

// Links are made relative to the opened folders: sources from more than one
// folder in one batch each link from their own, and a name already taken in
// the target (a file this process did not make) is passed, never replaced.
TEST_F(MailStoreFiles, BatchLinksFromEachSourcesFolderAndPassTakenNames) {
    std::filesystem::create_directory(Mailbox() + "/Archive");
    std::filesystem::create_directory(Mailbox() + "/Other");
    const std::vector<std::string> sources = {Mailbox() + "/In_00001.mai", Mailbox() + "/Other/In_00001.mai",
                                              Mailbox() + "/In_00002.mai"};
    for (const std::string& source : sources) Touch(source, "Subject: " + source + "\r\n\r\nbody\r\n");
    MailFileBatch batch("\\User1\\Archive", "mai");
    for (const std::string& source : sources) {
        CStdFile file(source, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
        ASSERT_TRUE(batch.AddCopyOf(source, file)) << source;
        // Made after the numbering listed the folder: it learns of it at the link.
        if (source == sources.front()) Touch(Mailbox() + "/Archive/In_00002.mai", "someone else's");
    }
    ASSERT_TRUE(batch.Complete());
    batch.Publish();
    // The second link took number 2 before the other file was seen; it
    // moves on as it takes its final name.
    const std::vector<std::string> copies = {"In_00001.mai", "In_00003.mai", "In_00004.mai"};
    EXPECT_EQ(Names(Mailbox() + "/Archive"),
              (std::vector<std::string>{"In_00001.mai", "In_00002.mai", "In_00003.mai", "In_00004.mai"}));
    for (size_t i = 0; i < sources.size(); ++i)
        EXPECT_TRUE(std::filesystem::equivalent(sources[i], Mailbox() + "/Archive/" + copies[i])) << copies[i];
    EXPECT_EQ(dir.Read("mail/User1/Archive/In_00002.mai"), "someone else's");
}

TEST_F(MailStoreFiles, ThreadsNeverShareANumber) {
    std::vector<std::thread> threads;
    std::mutex lock;
    std::set<uint32_t> numbers;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                MailFileWriter writer;
                ASSERT_TRUE(writer.Create("\\User1", true));
                ASSERT_TRUE(writer.Write("Subject: x\r\n\r\nbody\r\n"));
                ASSERT_TRUE(writer.Complete("mai"));
                std::lock_guard<std::mutex> hold(lock);
                EXPECT_TRUE(numbers.insert(writer.Number()).second);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(numbers.size(), 200u);
    EXPECT_EQ(Names(Mailbox()).size(), 200u);
}

TEST_F(MailStoreFiles, CompletedFilesAppearWholeUnderTheirExtension) {
    MailFileWriter writer;
    ASSERT_TRUE(writer.Create("", false));
    const std::string writing = writer.Path();
    EXPECT_EQ(std::filesystem::path(writing).extension(), ".tmp");
    ASSERT_TRUE(writer.Write("X-MailFr-Ixta-Server: a@b\r\n"));
    ASSERT_TRUE(writer.Complete("mai"));
    EXPECT_EQ(writer.Path(), Base() + "/Out_00001.mai");
    EXPECT_FALSE(std::filesystem::exists(writing));
    EXPECT_EQ(dir.Read("mail/Out_00001.mai"), "X-MailFr-Ixta-Server: a@b\r\n");
}

TEST_F(MailStoreFiles, AbandonedAndFailedWritesLeaveNothing) {
    {
        MailFileWriter writer;
        ASSERT_TRUE(writer.Create("\\User1", true));
        writer.Write("half a message");
    }
    EXPECT_TRUE(Names(Mailbox()).empty());

    // A name of that number appearing meanwhile: the rename never replaces
    // it, and the message takes the next free number instead.
    MailFileWriter writer;
    ASSERT_TRUE(writer.Create("\\User1", true));
    Touch(Mailbox() + "/In_00001.mai", "someone else's");
    writer.Write("mine");
    EXPECT_TRUE(writer.Complete("mai"));
    EXPECT_EQ(Names(Mailbox()), (std::vector<std::string>{"In_00001.mai", "In_00002.mai"}));
    EXPECT_EQ(dir.Read("mail/User1/In_00001.mai"), "someone else's");
    EXPECT_EQ(dir.Read("mail/User1/In_00002.mai"), "mine");
    EXPECT_EQ(writer.Number(), 2u);
}

// The ELF hash as the ids were first made with it, step by step: every
// stored id hashes its message this way.
uint32_t ElfHashByTheBook(const std::string& bytes) {
    uint32_t h = 0;
    for (char c : bytes) {
        h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        const uint32_t g = h & 0xF0000000u;
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

TEST_F(MailStoreFiles, ElfHashVectors) {
    const unsigned char ff = 0xFF;
    EXPECT_EQ(CEmailBaseFunktion::ElfHash("abc", 3), 26499u);
    EXPECT_EQ(CEmailBaseFunktion::ElfHash(&ff, 1), 268435215u);
    EXPECT_EQ(CEmailBaseFunktion::ElfHash("", 0), 0u);

    // Texts whose top nibble is set at every step, never, or now and then;
    // bytes above 0x7F (negative, borrowing from the top bits) included.
    std::vector<std::string> texts = {std::string(4096, '\xFF'), std::string(4096, '\x80'),
                                      std::string(4096, '\x7F'), std::string(4096, '\0'),
                                      "X-UIDL-IXTA-SERVER: 12345.1700000000@Ixta-Server\r\nSubject: a\r\n\r\nbody\r\n"};
    for (int byte = 0; byte < 256; ++byte) texts.emplace_back(7, static_cast<char>(byte));
    uint32_t seed = 12345;
    for (int n = 0; n < 200; ++n) {
        std::string text(seed % 5000, '\0');
        for (char& c : text) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
        texts.push_back(std::move(text));
    }
    for (const std::string& text : texts)
        ASSERT_EQ(CEmailBaseFunktion::ElfHash(text.data(), text.size()), ElfHashByTheBook(text)) << text.size();
}

TEST_F(MailStoreFiles, UidlsHaveTheirFormAndNeverRepeat) {
    std::string path = dir.Write("message", "Subject: same\r\n\r\nsame\r\n");
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        CStdFile file(path, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
        std::string id;
        CEmailBaseFunktion::MakeUidl(file, id);
        EXPECT_TRUE(ids.insert(id).second) << id;
        char first = 0;
        file.GetChar(first);
        EXPECT_EQ(first, 'S'); // left at its start
    }
    const std::string id = *ids.begin();
    EXPECT_NE(id.find('.'), std::string::npos);
    EXPECT_EQ(id.substr(id.size() - 12), "@Ixta-Server");
    // Empty messages hash to 0; the hash covers only the first 4096 bytes.
    EXPECT_EQ(CEmailBaseFunktion::MakeUidl("", 0).substr(0, 2), "0.");
    std::string longText(5000, 'a'), otherTail = longText;
    otherTail[4500] = 'b';
    const std::string a = CEmailBaseFunktion::MakeUidl(longText.data(), longText.size());
    const std::string b = CEmailBaseFunktion::MakeUidl(otherTail.data(), otherTail.size());
    EXPECT_NE(a, b); // unique, though the hashed heads are equal
}

// A file's id hashes its first 4096 bytes as they are on disk (bytes above
// 0x7F count as negative), whatever the file's length.
TEST_F(MailStoreFiles, AFilesIdHashesItsFirstBytes) {
    for (size_t length : {100, 4095, 4096, 4097, 20000}) {
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + length) % 256);
        const std::string path = dir.Write("message" + std::to_string(length), bytes);
        CStdFile file(path, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
        std::string id;
        CEmailBaseFunktion::MakeUidl(file, id);
        const uint32_t hash = CEmailBaseFunktion::ElfHash(bytes.data(), std::min<size_t>(length, 4096));
        EXPECT_EQ(id.substr(0, id.find('.')), std::to_string(hash)) << length;
    }
}

TEST_F(MailStoreFiles, RenameAndRemoveWithRetry) {
    Touch(Mailbox() + "/In_00001.inp", "x");
    EXPECT_TRUE(CEmailBaseFunktion::RenameWithRetry(Mailbox() + "/In_00001.inp", "mai"));
    EXPECT_TRUE(std::filesystem::exists(Mailbox() + "/In_00001.mai"));
    EXPECT_FALSE(CEmailBaseFunktion::RemoveWithRetry(Mailbox() + "/In_00001.mai"));
    EXPECT_TRUE(Names(Mailbox()).empty());
    // A missing file counts as not deleted, without waiting for it.
    EXPECT_TRUE(CEmailBaseFunktion::RemoveWithRetry(Mailbox() + "/In_00001.mai"));
}

TEST_F(MailStoreFiles, RenameNeverReplaces) {
    Touch(Mailbox() + "/In_00001.inp", "new");
    Touch(Mailbox() + "/In_00001.mai", "old");
    EXPECT_FALSE(CEmailBaseFunktion::RenameWithRetry(Mailbox() + "/In_00001.inp", "mai"));
    EXPECT_EQ(dir.Read("mail/User1/In_00001.mai"), "old");
    EXPECT_EQ(dir.Read("mail/User1/In_00001.inp"), "new");
}

TEST_F(MailStoreFiles, ForwardMarkerAnywhereAtALineStart) {
    struct Case {
        const char* text;
        bool marked;
    } cases[] = {
        {"Subject: a\r\nX-FORWARD-IXTA-SERVER: x@y\r\n\r\nbody\r\n", true},
        {"Subject: a\r\n\r\nquoted:\r\nX-FORWARD-IXTA-SERVER: x@y\r\n", true},
        {"Subject: a\r\nx-forward-ixta-server: x@y\r\n\r\n", false},
        {"Subject: X-FORWARD-IXTA-SERVER: x@y\r\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CEmailBaseFunktion::HasForwardMarker(dir.Write("m", c.text)), c.marked) << c.text;
    }
    std::string longLine(5000, 'a');
    longLine.replace(4095, 23, "X-FORWARD-IXTA-SERVER: ");
    EXPECT_FALSE(CEmailBaseFunktion::HasForwardMarker(dir.Write("m", longLine)));
    EXPECT_FALSE(CEmailBaseFunktion::HasForwardMarker(dir.File("missing")));
}

} // namespace
