/*
 * Runs the proxy's disk cache and its index against a real temporary folder, made fresh for each
 * test that needs one. A response goes through in a fixed order: Lookup gives an entry for the
 * request, SetResponseHeader gets the origin's head, then Store gets the raw bytes or, after a
 * 304, ReadCached serves the copy on disk, until Store, Complete or Abandon ends the entry. The
 * index knows the files' sizes and their order of use, by which a thread of the cache evicts.
 * Names, hashes and dates are checked apart from that, through static functions.
 */
#include "http/CHttpHeader.h"
#include "proxy/CCacheIndex.h"
#include "proxy/CProxyCache.h"
#include "support/Eventually.h"
#include "support/ShiftedClocks.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with expected contents
// fails for a missing file too.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file when the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

void SetModified(const fs::path& path, time_t when) {
    // Access and modification time are both set, in whole seconds.
    const struct timeval times[2] = {{when, 0}, {when, 0}};
    ::utimes(path.c_str(), times);
}

class CacheFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep runs side by side apart. What an earlier run with the same
        // name may have left is removed first, as the tests count the files they find.
        folder = fs::temp_directory_path() / ("proxy-cache-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder / "cache");
        cacheDir = (folder / "cache").string();
        // Lies beside the cache folder and not in it, so that it is not among the files a rebuild
        // or a listing goes through.
        registry = (folder / "Registry.dat").string();
    }
    void TearDown() override { fs::remove_all(folder); }

    std::unique_ptr<CCacheIndex> MakeIndex() {
        // Each index opens the store and the folder anew, so making a second one after the first
        // is gone acts like a restart of the program.
        return std::make_unique<CCacheIndex>(cacheDir, platform::RegistryStore(registry));
    }
    // Sizes are in bytes. The defaults let the small responses of most tests through, so a test
    // names only the limit it is about.
    std::unique_ptr<CProxyCache> MakeCache(uint64_t maxFile = 1048576, uint64_t maxCache = 0, uint64_t minFile = 0) {
        CProxyCache::Settings settings;
        settings.useCache = true;
        settings.hasCacheDir = true;
        settings.cacheDir = cacheDir;
        settings.maxFileBytes = maxFile;
        settings.minFileBytes = minFile;
        settings.maxCacheBytes = maxCache;
        auto cache = std::make_unique<CProxyCache>(settings, MakeIndex());
        // The thread builds the new index before entries are made.
        EXPECT_TRUE(Eventually([&] { return cache->IsEnabled(); }));
        return cache;
    }

    fs::path folder;
    std::string cacheDir;
    std::string registry;
};

// `fields` must end each of its lines with CRLF, because the blank line that closes the head is
// put right behind it. The Host field is the same for each request: the cache key comes from the
// URL.
std::unique_ptr<CHttpHeader> Request(const std::string& url, const std::string& fields = "",
                                     const char* method = "GET") {
    auto header = std::make_unique<CHttpHeader>();
    const std::string text = std::string(method) + " " + url + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
    EXPECT_TRUE(header->Parse(text.data(), text.size()));
    return header;
}

TEST(ProxyCacheNames, HashUsesSignedBytesAndNamesTheFile) {
    // For these short keys the value is built by taking it times 16 and adding the next byte: (97
    // * 16 + 98) * 16 + 99 = 26499.
    EXPECT_EQ(CProxyCache::HashUrl("abc"), 26499u);
    // The last byte counts as -28, not 228: (104 * 16 + 47) * 16 - 28 = 27348. Unsigned bytes
    // would give 27604, and so another file name for the same URL.
    EXPECT_EQ(CProxyCache::HashUrl("h/\xe4"), 27348u);
    char name[16];
    // 26499 is 0x6783, filled up to eight digits. The number behind the dot tells apart keys that
    // share a hash.
    std::snprintf(name, sizeof name, "%08x.1", CProxyCache::HashUrl("abc"));
    EXPECT_STREQ(name, "00006783.1");
}

TEST(ProxyCacheNames, KeyKeepsAPortOtherThan80AndTheQuery) {
    const struct {
        const char* url;
        const char* key;
    } cases[] = {
        {"http://Host:8080/a/b.html?x=1", "host:8080/a/b.html?x=1"},
        {"http://host:80/a/b.html?x=1", "host/a/b.html?x=1"},
        {"http://host/a/b.html", "host/a/b.html"},
        {"http://host/A", "host/A"},
    };
    for (const auto& c : cases) EXPECT_EQ(CProxyCache::CacheKey(*Request(c.url)), c.key) << c.url;
}

TEST(ProxyCacheNames, OnlyCacheFileNamesAreIndexNames) {
    // The pattern is eight lower-case hex digits, a dot and a number from 1 to 99 without anything
    // behind it. It decides which files the index may count and later evict, so a foreign file or
    // a path that slipped through could be deleted.
    for (const char* good : {"00006783.1", "ffffffff.99", "0abc0def.10"}) EXPECT_TRUE(CCacheIndex::IsCacheFileName(good)) << good;
    for (const char* bad : {"Cache.idx", "CacheTest.exe", "00006783.100", "00006783.0", "0000678.1", "ABCDEF01.1",
                            "00006783.1.tmp", "00006783x1", "../../etc.1", "0000678g.1"})
        EXPECT_FALSE(CCacheIndex::IsCacheFileName(bad)) << bad;
}

TEST(ProxyCacheDates, ParseHttpDateTakesRfc1123WithAnOptionalLength) {
    const struct {
        const char* text;
        bool ok;
        time_t time;
        // -1 says that the date came without a length. A parameter of another name is passed over
        // and leaves -1 as well, but `length` without a value spoils the whole date.
        int64_t length;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777, -1},
        {"Sun, 06 nov 1994 08:49:37 GMT; length=1234", true, 784111777, 1234},
        {"Sun, 06 Nov 1994 08:49:37 GMT; Length = 5", true, 784111777, 5},
        {"Sun, 06 Nov 1994 08:49:37 GMT; size=5", true, 784111777, -1},
        {"Sun, 06 Nov 1994 08:49:37 GMT; length", false, 0, 0},
        {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0, 0},
        {"Sun, 06 Nov 1994 08-49-37 GMT", false, 0, 0},
        {"Sunday, 06-Nov-94 08:49:37 GMT", false, 0, 0},
        {"", false, 0, 0},
        {"Sun,", false, 0, 0},
    };
    for (const auto& c : cases) {
        time_t time = 0;
        int64_t length = 0;
        ASSERT_EQ(CProxyCache::ParseHttpDate(c.text, time, &length), c.ok) << c.text;
        // After a failure time and length are not looked at, so the zeros in those rows carry no
        // meaning.
        if (!c.ok) continue;
        EXPECT_EQ(time, c.time) << c.text;
        EXPECT_EQ(length, c.length) << c.text;
    }
}

TEST_F(CacheFolder, IndexLeftOpenIsThrownAwayAndRebuiltFromCacheFilesOnly) {
    {
        auto index = MakeIndex();
        EXPECT_TRUE(index->created);
        // The index takes the name and size on trust and asks for no file on disk.
        ASSERT_TRUE(index->AddEntry("00000001.1", 10));
    }
    // Closing the index at the end of the block has set the flag back to 0, which tells the next
    // start that the index file was finished properly.
    EXPECT_EQ(platform::RegistryStore(registry).GetDword("CIndex"), 0u);
    {
        // After a proper close the file is read back, with the 10 bytes entered before.
        auto index = MakeIndex();
        EXPECT_FALSE(index->created);
        EXPECT_EQ(index->GetCacheSize(), 10);
    }
    // A crash leaves the flag at 1: the file is discarded.
    platform::RegistryStore(registry).SetDword("CIndex", 1);
    WriteFile(folder / "cache" / "0000abcd.1", std::string(100, 'x'));
    WriteFile(folder / "cache" / "0000abcd.2", std::string(50, 'x'));
    WriteFile(folder / "cache" / "CacheTest.exe", "x");
    WriteFile(folder / "cache" / "notes.txt", "x");
    auto index = MakeIndex();
    EXPECT_TRUE(index->created);
    EXPECT_EQ(index->GetCacheSize(), 0);
    // Only the two files with cache names count, 100 + 50 = 150. The 10 bytes of 00000001.1 are
    // gone, as no such file exists in the folder.
    ASSERT_TRUE(index->RebuildIndex());
    EXPECT_FALSE(index->created);
    EXPECT_EQ(index->GetCacheSize(), 150);
    EXPECT_FALSE(index->RemoveEntry("notes.txt"));
}

TEST_F(CacheFolder, IndexUpdateGivesTheSizeChange) {
    auto index = MakeIndex();
    ASSERT_TRUE(index->AddEntry("00000001.1", 100));
    // A name that is already there is refused and its size stays 100, as the next changes show.
    EXPECT_FALSE(index->AddEntry("00000001.1", 5));
    int64_t change = -1;
    // A size of 0 means that the file was used, not that it is empty: the recorded size stays and
    // the change is 0.
    ASSERT_TRUE(index->UpdateEntry("00000001.1", change, 0));
    EXPECT_EQ(change, 0);
    // The change is the new size minus the old one: 40 - 100 = -60, then 100 - 40 = 60. A caller
    // can add it to a running total.
    ASSERT_TRUE(index->UpdateEntry("00000001.1", change, 40));
    EXPECT_EQ(change, -60);
    ASSERT_TRUE(index->UpdateEntry("00000001.1", change, 100));
    EXPECT_EQ(change, 60);
    EXPECT_FALSE(index->UpdateEntry("00000002.1", change, 1));
    EXPECT_EQ(index->GetCacheSize(), 100);
}

TEST_F(CacheFolder, OldestFileIsTheLeastRecentlyUsedThroughRemovalsAndUses) {
    auto index = MakeIndex();
    std::string name;
    uint32_t size = 0;
    EXPECT_FALSE(index->GetOldestFile(name, size));
    for (int i = 1; i <= 12; ++i) {
        char file[16];
        std::snprintf(file, sizeof file, "%08x.1", i);
        // Each file holds as many bytes as its number, so the size given back proves that it
        // belongs to the name.
        WriteFile(folder / "cache" / file, std::string(i, 'x'));
        // Older the higher the number.
        SetModified(folder / "cache" / file, 1000000 - i * 10);
    }
    // With no index to go by, the rebuild takes the order of use from the files' times. Number 12,
    // in hex 0000000c, has the earliest one, 999880.
    ASSERT_TRUE(index->RebuildIndex());
    ASSERT_TRUE(index->GetOldestFile(name, size));
    EXPECT_EQ(name, "0000000c.1");
    EXPECT_EQ(size, 12u);
    // GetOldestFile only names the file; the record stays until it is removed, and without that
    // the next call would give the same name.
    ASSERT_TRUE(index->RemoveEntry(name));
    ASSERT_TRUE(index->GetOldestFile(name, size));
    EXPECT_EQ(name, "0000000b.1");
    ASSERT_TRUE(index->RemoveEntry(name));
    // The next oldest was used meanwhile: it is no longer the oldest.
    int64_t change = 0;
    // Size 0 marks a use. 0000000a.1 moves to the recent end, so 00000009.1 is next in line
    // although its file is newer.
    ASSERT_TRUE(index->UpdateEntry("0000000a.1", change, 0));
    ASSERT_TRUE(index->GetOldestFile(name, size));
    EXPECT_EQ(name, "00000009.1");
}

TEST_F(CacheFolder, OneRecordIsTheOldestEveryTime) {
    auto index = MakeIndex();
    ASSERT_TRUE(index->AddEntry("00000001.1", 7));
    std::string name;
    uint32_t size = 0;
    // Asking must not use up or reorder the record: with a single one, first and last are the
    // same, and each call has to find it again.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(index->GetOldestFile(name, size));
        EXPECT_EQ(name, "00000001.1");
    }
}

struct Stored {
    std::string path;
    std::string bytes;
};

// Runs one response through Lookup, SetResponseHeader and Store in the given pieces.
class CacheFlow : public CacheFolder {
protected:
    // Replaces `request`, which destroys the one before it. A test with several entries open at
    // once moves the earlier request out first to keep it alive.
    ProxyCacheEntry* Begin(const std::string& url, const std::string& fields = "") {
        request = Request(url, fields);
        return cache->Lookup(*request);
    }
    // Stores the pieces; true when the entry ended by itself.
    bool Feed(ProxyCacheEntry*& entry, int32_t status, const std::string& head, const std::vector<std::string>& pieces) {
        // The head is given twice: here as a whole for the decision to store, and again at the
        // start of the pieces, because Store gets the raw bytes of the connection. Store returns
        // false when the entry is over and then clears the pointer. If each piece was taken and
        // the entry is still open, the result is false and the caller has to end it.
        cache->SetResponseHeader(entry, status, head);
        for (const std::string& piece : pieces)
            if (!cache->Store(entry, piece.data(), piece.size())) return entry == nullptr;
        return false;
    }
    std::string CachePath(const std::string& key, int n = 1) {
        char name[16];
        // Mirrors the cache's own naming, so a test can plant a file for a key or look for one.
        // With n up to 99 the name takes 12 characters and its closing zero.
        std::snprintf(name, sizeof name, "/%08x.%d", CProxyCache::HashUrl(key), n);
        return cacheDir + name;
    }

    std::unique_ptr<CProxyCache> cache;
    std::unique_ptr<CHttpHeader> request;
};

TEST_F(CacheFlow, WholeResponsesAreStoredWhateverThePieces) {
    cache = MakeCache();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    const struct {
        const char* name;
        std::string head;
        std::vector<std::string> pieces;
        // What the file must hold behind the key line: the response as it came, chunk sizes
        // included, and nothing after its end.
        std::string kept;
    } cases[] = {
        {"head in three pieces", head, {"HTTP/1.1 200 OK\r\nCont", "ent-Length: 10\r\n\r", "\n0123456789"},
         head + "0123456789"},
        {"bytes beyond the length", head, {head + "01234", "56789EXTRA"}, head + "0123456789"},
        {"chunked, end split", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r", "\n\r\n"},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"chunk data that looks like an end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n\r\n0\r\n\r\n", "0\r\n\r\n"},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n\r\n0\r\n\r\n0\r\n\r\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string url = "http://origin/file" + std::to_string(n++);
        // Each case has a URL of its own, so a copy left by an earlier one cannot pass for its
        // result. n has moved on by one here, hence the n - 1 below.
        ProxyCacheEntry* entry = Begin(url);
        ASSERT_NE(entry, nullptr) << c.name;
        // No Complete is called: Store itself must see the end, by the length or by the last
        // chunk. In the last case the 5 bytes of data are CRLF, 0, CRLF, so a search for the text
        // of an empty chunk would stop too early.
        ASSERT_TRUE(Feed(entry, 200, c.head, c.pieces)) << c.name;
        EXPECT_EQ(ReadAll(CachePath("origin/file" + std::to_string(n - 1))), "origin/file" + std::to_string(n - 1) + "\r\n" + c.kept)
            << c.name;
    }
    EXPECT_EQ(cache->OpenEntries(), 0u);
}

TEST_F(CacheFlow, UnfinishedOrRefusedResponsesLeaveTheOldCopy) {
    cache = MakeCache(100);
    const std::string key = "origin/page";
    const std::string old = key + "\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nold";
    // Written straight to disk; Lookup finds it by its name and its key line.
    WriteFile(CachePath(key), old);
    // Cut off mid-body: abandoned.
    ProxyCacheEntry* entry = Begin("http://origin/page");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->existed);
    // 3 of 9 bytes have come, so the entry is still open and Feed gives false.
    EXPECT_FALSE(Feed(entry, 200, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n",
                      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnew"}));
    EXPECT_TRUE(cache->Abandon(entry));
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(ReadAll(CachePath(key)), old);
    // Framed, but the origin closed early: Complete keeps nothing of it.
    entry = Begin("http://origin/page");
    Feed(entry, 200, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnew"});
    // Complete returns true although nothing is stored. The missing 6 bytes mean that the response
    // was cut off, and a cut copy must not replace a whole one.
    EXPECT_TRUE(cache->Complete(entry));
    EXPECT_EQ(ReadAll(CachePath(key)), old);
    // Private answers and other statuses are relayed, never stored.
    for (const char* head : {"HTTP/1.1 200 OK\r\nSet-Cookie: a=b\r\nContent-Length: 2\r\n\r\n",
                             "HTTP/1.1 200 OK\r\nVary: Accept\r\nContent-Length: 2\r\n\r\n",
                             "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: 2\r\n\r\n",
                             // Where its body ends is a guess.
                             "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n",
                             "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n"}) {
        entry = Begin("http://origin/page");
        const int32_t status = std::string(head).find(" 404 ") != std::string::npos ? 404 : 200;
        // Feed gives true here because refusing ends the entry at Store, without a call to
        // Abandon.
        EXPECT_TRUE(Feed(entry, status, head, {std::string(head) + "ok"})) << head;
        EXPECT_EQ(ReadAll(CachePath(key)), old) << head;
    }
    // Neither the abandoned, the cut nor the refused responses may leave a temporary file in the
    // folder.
    for (const auto& file : fs::directory_iterator(cacheDir)) EXPECT_FALSE(file.path().string().ends_with(".tmp"));
}

TEST_F(CacheFlow, TooLargeResponsesAreDroppedWithTheirOldCopy) {
    cache = MakeCache(10);
    ProxyCacheEntry* entry = Begin("http://origin/big");
    // There is no Content-Length, so the size shows only as the bytes arrive: ten of the body,
    // then an eleventh that goes past the limit of 10.
    ASSERT_TRUE(Feed(entry, 200, "HTTP/1.1 200 OK\r\n\r\n", {"HTTP/1.1 200 OK\r\n\r\n0123456789", "A"}));
    EXPECT_FALSE(fs::exists(CachePath("origin/big")));
    EXPECT_EQ(fs::directory_iterator(cacheDir)->path().filename(), "Cache.idx");
}

TEST_F(CacheFlow, RequestsThatMustNotBeCachedGetNoEntry) {
    cache = MakeCache();
    // A request with no-store gets no entry at all, whatever the case of the word or its place in
    // the list. With no-cache it does get one, marked noCache, so the stored copy is passed over
    // but a fresh answer may still be kept.
    EXPECT_EQ(Begin("http://origin/a", "Cache-Control: no-store\r\n"), nullptr);
    EXPECT_EQ(Begin("http://origin/a", "Cache-Control: max-age=0, NO-STORE\r\n"), nullptr);
    request = Request("http://origin/a", "", "POST");
    EXPECT_EQ(cache->Lookup(*request), nullptr);
    for (const char* fields : {"Pragma: no-cache\r\n", "Cache-Control: max-age=0, No-Cache\r\n"}) {
        ProxyCacheEntry* entry = Begin("http://origin/a", fields);
        ASSERT_NE(entry, nullptr) << fields;
        EXPECT_TRUE(entry->noCache) << fields;
        // An entry that Lookup gave out stays open until it is ended, even when no response ever
        // came for it.
        cache->Abandon(entry);
    }
}

TEST_F(CacheFlow, PrivateAnswersAreNeverStored) {
    cache = MakeCache();
    const char* const alice = "Cookie: user=alice\r\n";
    const char* const authorized = "Authorization: Basic eDp5\r\n";
    // The rows follow three rules. A private, no-store or no-cache answer, or one with a cookie or
    // Vary, is not stored. An answer to a request with a cookie or a login is stored only if it
    // says public. Where public and private meet, private wins.
    const struct {
        const char* request;
        const char* fields;
        bool stored;
    } cases[] = {
        {"", "Cache-Control: max-age=0, private", false},
        {"", "Cache-Control: max-age=0, no-cache, no-store, must-revalidate, private", false},
        {"", "cache-control: PRIVATE=\"Set-Cookie\"", false},
        {"", "Cache-Control: max-age=60\r\nCache-Control: no-store", false},
        {"", "Cache-Control: no-cache", false},
        {"", "Pragma: no-cache", false},
        {"", "Set-Cookie: a=b", false},
        {"", "Set-Cookie2: a=b; Version=1", false},
        {"", "set-cookie2 :a=b", false},
        {"", "Cache-Control: no-store;x", false},
        {"", "Cache-Control: max-age=60, private;x=y", false},
        {"", "Vary: Accept", false},
        // Spelled with a blank before the colon: what a client may still take for the field.
        {"", "Set-Cookie : a=b", false},
        {"", "set-cookie\t:a=b", false},
        {"", "Vary : Accept", false},
        {"", "Cache-Control: max-age=60", true},
        // Names inside a quoted argument are no directives.
        {"", "Cache-Control: community=\"private, no-store\", max-age=60", true},
        {"", "Cache-Control: x-private, max-age=60", true},
        {alice, "Cache-Control: max-age=60", false},
        {authorized, "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT", false},
        {alice, "Cache-Control: max-age=0, public", true},
        {authorized, "Cache-Control: Public", true},
        {alice, "Cache-Control: public, private", false},
        // A login or a cookie however its field is spelled.
        {"Authorization:Basic eDp5\r\n", "Cache-Control: max-age=60", false},
        {"authorization:\tBasic eDp5\r\n", "Cache-Control: max-age=60", false},
        {"Cookie:user=alice\r\n", "Cache-Control: max-age=60", false},
        {"COOKIE:\t user=alice \r\n", "Cache-Control: max-age=60", false},
        {"Cookie:\r\n", "Cache-Control: max-age=60", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A path for each row, so that a file stored for one does not make another look stored.
        const std::string path = "origin/p" + std::to_string(n++);
        ProxyCacheEntry* entry = Begin("http://" + path, c.request);
        ASSERT_NE(entry, nullptr) << c.fields;
        // The length matches the two bytes of the body, so each response is whole and only its
        // fields decide whether it is kept.
        const std::string head = std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\nContent-Length: 2\r\n\r\n";
        // True for both outcomes, as a stored and a refused response each end their entry; the
        // check for the file below tells them apart.
        EXPECT_TRUE(Feed(entry, 200, head, {head + "ok"})) << c.fields;
        EXPECT_EQ(fs::exists(CachePath(path)), c.stored) << c.request << c.fields;
    }
    EXPECT_EQ(cache->OpenEntries(), 0u);
}

TEST_F(CacheFlow, SameHashKeysTakeTheNextNumberAndStopAt99) {
    cache = MakeCache();
    const std::string key = "origin/x";
    // Stands for a key with the same hash. Its first line names another URL, so the look-up must
    // go on to the next number instead of serving it.
    WriteFile(CachePath(key, 1), "someone/else\r\nHTTP/1.1 200 OK\r\n\r\n");
    // A key line that only begins like ours is not ours.
    WriteFile(CachePath(key, 2), key + "/longer\r\nHTTP/1.1 200 OK\r\n\r\n");
    ProxyCacheEntry* entry = Begin("http://origin/x");
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->existed);
    // Numbers 1 and 2 belong to others, so 3 is the first one free.
    EXPECT_EQ(entry->filePath, CachePath(key, 3));
    cache->Abandon(entry);
    // Now each number up to 99 is taken by another key, and the look-up gives up: the response is
    // then relayed without the cache.
    for (int n = 3; n <= 99; ++n) WriteFile(CachePath(key, n), "other\r\n");
    EXPECT_EQ(Begin("http://origin/x"), nullptr);
}

// Serves an entry's cached response whole.
std::string ServeAll(CProxyCache& cache, ProxyCacheEntry* entry) {
    // Kept small on purpose: a copy of more than 8 bytes needs several reads, which tests that
    // ReadCached goes on where it stopped.
    char buffer[8];
    std::string served;
    bool done = false;
    while (!done) {
        // Goes in as the room in the buffer and comes back as the bytes put there, so it has to be
        // set again for each read.
        size_t length = sizeof buffer;
        // The mark at the end makes any comparison fail and still shows how much was served before
        // the error.
        if (!cache.ReadCached(entry, buffer, length, done)) return served + "<failed>";
        served.append(buffer, length);
    }
    return served;
}

TEST_F(CacheFlow, OneWriterPerFileWhileReadersShareTheCopy) {
    cache = MakeCache();
    const std::string head = "HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 2\r\n\r\n";
    // Two misses at once: neither waits, the first to store writes, the other is only relayed.
    ProxyCacheEntry* first = Begin("http://origin/same");
    // The next Begin would destroy this request while its entry is still open.
    auto firstRequest = std::move(request);
    ProxyCacheEntry* second = Begin("http://origin/same");
    EXPECT_FALSE(cache->IsBusy(second));
    cache->SetResponseHeader(first, 200, head);
    // The first Store makes this entry the writer of the file. Both look-ups came before it, which
    // is why the second one was not busy.
    ASSERT_TRUE(cache->Store(first, head.data(), head.size()));
    // A look-up while the file is written finds it busy until the writer ends.
    auto secondRequest = std::move(request);
    ProxyCacheEntry* third = Begin("http://origin/same");
    ASSERT_TRUE(cache->IsBusy(third));
    // False as long as the writer is at work, so a caller can ask again later.
    EXPECT_FALSE(cache->Recheck(third));
    cache->SetResponseHeader(second, 200, head);
    // The file has its writer, so this entry ends at once and its response goes only to its
    // client.
    EXPECT_FALSE(cache->Store(second, head.data(), head.size()));
    EXPECT_EQ(second, nullptr);
    // The two bytes complete the body: false with a cleared pointer means finished here, not
    // failed.
    EXPECT_FALSE(cache->Store(first, "ok", 2));
    EXPECT_EQ(first, nullptr);
    // The writer is done, so the entry that was busy now finds the fresh copy and can use it.
    ASSERT_TRUE(cache->Recheck(third));
    EXPECT_TRUE(third->existed);
    cache->Abandon(third);
    EXPECT_EQ(ReadAll(CachePath("origin/same")), "origin/same\r\n" + head + "ok");

    // Hits revalidate side by side, and each serves the copy it found, even
    // when a changed response replaces it meanwhile.
    std::vector<ProxyCacheEntry*> readers;
    std::vector<std::unique_ptr<CHttpHeader>> requests;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(Begin("http://origin/same"));
        requests.push_back(std::move(request));
        ASSERT_FALSE(cache->IsBusy(readers.back())) << i;
        std::string value;
        // Fills `value` with the date of the stored copy, for the question to the origin whether
        // it has changed.
        ASSERT_TRUE(cache->PrepareConditionalRequest(readers.back(), value)) << i;
        EXPECT_EQ(value, "Sun, 06 Nov 1994 08:49:37 GMT") << i;
    }
    const std::string changed = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew";
    // The last reader's origin answers 200 instead of 304, so this entry turns from reader to
    // writer and replaces the file.
    EXPECT_TRUE(Feed(readers[2], 200, changed, {changed}));
    for (int i = 0; i < 2; ++i) {
        // True means that the client is to be served from the cache. Both readers looked up before
        // the file was replaced, so they must still give the old head and body.
        EXPECT_TRUE(cache->SetResponseHeader(readers[i], 304, "HTTP/1.1 304 Not Modified\r\n\r\n")) << i;
        EXPECT_EQ(ServeAll(*cache, readers[i]), head + "ok") << i;
        EXPECT_TRUE(cache->Complete(readers[i])) << i;
    }
    EXPECT_EQ(ReadAll(CachePath("origin/same")), "origin/same\r\n" + changed);
    EXPECT_EQ(cache->OpenEntries(), 0u);
}

// The look-up reads the start of the file once; what it read and what is
// read later must make the same date and the same bytes served, whatever
// the file's size and wherever its head ends.
TEST_F(CacheFlow, HitsServeTheWholeCopyAndItsDateAtEverySize) {
    cache = MakeCache();
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    const auto headFor = [&](size_t padding, size_t body) {
        return "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(padding, 'p') + "\r\nLast-Modified: " + date +
               "\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
    };
    // The read-ahead behind the key line is 16 KB: a body of this size ends the file there.
    const size_t filling = 16384 - headFor(0, 10000).size();
    const struct {
        const char* name;
        size_t padding; // bytes of a field before Last-Modified
        size_t body;
        size_t longKey = 0; // bytes added to the URL's path
    } cases[] = {
        {"long key line", 0, 1024, 6000},
        {"empty body", 0, 0},
        {"small copy", 0, 1024},
        {"file ends where the read-ahead does", 0, filling},
        {"one byte more", 0, filling + 1},
        {"one byte less", 0, filling - 1},
        {"large copy", 0, 200000},
        {"date behind the first head piece", 4090, 10},
        {"date behind the read-ahead", 20000, 10},
        {"head longer than the read-ahead, large body", 20000, 100000},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string key = "origin/size" + std::to_string(n++) + std::string(c.longKey, 'k');
        const std::string head = headFor(c.padding, c.body);
        std::string body(c.body, 'b');
        // A digit at each multiple of 997 makes parts of the body differ, so that a piece lost,
        // repeated or moved does not go unnoticed. Being prime, 997 does not fall in step with
        // buffer sizes.
        for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('0' + i % 10);
        WriteFile(CachePath(key), key + "\r\n" + head + body);
        ProxyCacheEntry* entry = Begin("http://" + key);
        ASSERT_NE(entry, nullptr) << c.name;
        std::string value;
        ASSERT_TRUE(cache->PrepareConditionalRequest(entry, value)) << c.name;
        EXPECT_EQ(value, date) << c.name;
        ASSERT_TRUE(cache->SetResponseHeader(entry, 304, "HTTP/1.1 304 Not Modified\r\n\r\n")) << c.name;
        // Compared with == inside EXPECT_TRUE, so a failure does not print up to 200000 bytes.
        EXPECT_TRUE(ServeAll(*cache, entry) == head + body) << c.name;
        EXPECT_TRUE(cache->Complete(entry)) << c.name;
    }
    EXPECT_EQ(cache->OpenEntries(), 0u);
}

TEST_F(CacheFlow, ConditionalRequestMatrix) {
    cache = MakeCache();
    const std::string key = "origin/dated";
    // Date is a day later than Last-Modified, so taking the wrong field would show in the value.
    WriteFile(CachePath(key), key + "\r\nHTTP/1.1 200 OK\r\nDate: Mon, 07 Nov 1994 00:00:00 GMT\r\n"
                                     "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n");
    const struct {
        const char* name;
        const char* fields;
        // Whether the value was replaced by the stored copy's date. That is done unless the
        // client's own date is newer or it asked for a fresh copy; a 304 from the origin then
        // means that the copy in the cache is current.
        bool changed;
        const char* value;
        // Set when client and cache hold the same date: the client has the copy already, so a 304
        // is enough for it. A client with an older date gets the body.
        bool answer304;
    } cases[] = {
        {"no date from the client", "", true, "Sun, 06 Nov 1994 08:49:37 GMT", false},
        {"client older", "If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n", true, "Sun, 06 Nov 1994 08:49:37 GMT", false},
        {"client the same", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", true, "Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"client newer", "If-Modified-Since: Mon, 07 Nov 1994 08:49:37 GMT\r\n", false, "Mon, 07 Nov 1994 08:49:37 GMT", false},
        {"client date unreadable", "If-Modified-Since: yesterday\r\n", true, "Sun, 06 Nov 1994 08:49:37 GMT", false},
        {"fresh copy asked", "Pragma: no-cache\r\n", false, "", false},
    };
    for (const auto& c : cases) {
        ProxyCacheEntry* entry = Begin("http://origin/dated", c.fields);
        ASSERT_NE(entry, nullptr) << c.name;
        // Goes in as the client's date, or empty without one, and comes out as the date to send
        // on.
        std::string value = request->GetHeader("If-Modified-Since:");
        EXPECT_EQ(cache->PrepareConditionalRequest(entry, value), c.changed) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
        EXPECT_EQ(entry->conditional, c.changed) << c.name;
        EXPECT_EQ(entry->answer304, c.answer304) << c.name;
        if (c.answer304) {
            ASSERT_TRUE(cache->SetResponseHeader(entry, 304, "HTTP/1.1 304 Not Modified\r\n\r\n"));
            char buffer[64];
            size_t length = sizeof buffer;
            bool done = false;
            ASSERT_TRUE(cache->ReadCached(entry, buffer, length, done));
            // The cache serves a short head of its own and no body. It fits into one read, so done
            // is set at once.
            EXPECT_EQ(std::string(buffer, length), "HTTP/1.1 304 NotModified\r\n\r\n");
            EXPECT_TRUE(done);
        }
        cache->Abandon(entry);
    }
    // Without a stored date, the file's time stands for it.
    const std::string undated = "origin/undated";
    WriteFile(CachePath(undated), undated + "\r\nHTTP/1.1 200 OK\r\n\r\n");
    // The same moment as in the other rows, Sun, 06 Nov 1994 08:49:37 GMT, given as seconds.
    SetModified(CachePath(undated), 784111777);
    ProxyCacheEntry* entry = Begin("http://origin/undated");
    std::string value;
    ASSERT_TRUE(cache->PrepareConditionalRequest(entry, value));
    EXPECT_EQ(value, "Sun, 06 Nov 1994 08:49:37 GMT");
    cache->Abandon(entry);
    // Nothing cached: nothing to ask.
    entry = Begin("http://origin/none", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    value = "Sun, 06 Nov 1994 08:49:37 GMT";
    // Without a copy a 304 would leave the cache with nothing to serve, so the client's own
    // question goes on as it is.
    EXPECT_FALSE(cache->PrepareConditionalRequest(entry, value));
    cache->Abandon(entry);
}

TEST_F(CacheFlow, ThreadEvictsLeastRecentlyUsedFilesUnderTheLimit) {
    // 3 files of about 400 KB, a 1 MB limit: the oldest goes.
    ShiftedClocks clocks;
    // Two bodies make 800000 bytes and fit under 1048576; the third makes 1200000 and goes over,
    // and dropping one file is enough to get back under.
    cache = MakeCache(1048576, 1048576);
    const std::string body(400000, 'b');
    for (int i = 0; i < 3; ++i) {
        ProxyCacheEntry* entry = Begin("http://origin/f" + std::to_string(i));
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        ASSERT_NE(entry, nullptr) << i << " enabled " << cache->IsEnabled();
        ASSERT_TRUE(Feed(entry, 200, head, {head, body})) << i;
        // Puts two seconds between the first file and the others, so that it is clearly the oldest
        // even when times are kept in whole seconds.
        if (i == 0) clocks.Advance(std::chrono::seconds(2));
    }
    // The cache's thread evicts in its own time, so the test waits for the file to go. Only then
    // does it make sense to check that the other two are still there.
    EXPECT_TRUE(Eventually([&] { return !fs::exists(CachePath("origin/f0")); }));
    EXPECT_TRUE(fs::exists(CachePath("origin/f1")));
    EXPECT_TRUE(fs::exists(CachePath("origin/f2")));
}

} // namespace
