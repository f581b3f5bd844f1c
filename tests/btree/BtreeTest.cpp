/*
 * Runs the tree on real files in a temporary folder and judges it by the answers of its calls, by
 * the nodes and header it reports, and by the raw bytes on disk. A small record with a fixed
 * layout is the payload, keyed by its name. A checker walks the nodes from the root, collects
 * their pages, then lays these and the free blocks side by side to see that they fill the file.
 * Tests that inspect or damage bytes first let the writing tree go out of scope. Errors inside the
 * tree arrive as thrown C strings.
 */
#include "btree/Btree.h"
#include "btree/LittleEndian.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using btree::Btree;
using btree::Mnode;

// A record like the cache index's: a name of up to 11 characters, two numbers.
struct Rec {
    char name[12] = {};
    uint32_t time = 0;
    uint32_t size = 0;

    static Rec Of(const std::string& name, uint32_t time = 0, uint32_t size = 0) {
        Rec record;
        // Copies at most 11 bytes; the twelfth keeps the zero from the initialiser, so a longer
        // name is cut but stays terminated.
        std::strncpy(record.name, name.c_str(), 11);
        record.time = time;
        record.size = size;
        return record;
    }
    void ToImage(Mnode::Image& image) const {
        image.fill(0);
        std::memcpy(image.data(), name, 12);
        // Name() reads an image as a C string and relies on this zero, even if the record's last
        // byte was overwritten.
        image[11] = 0;
        btree::Put32(image.data() + 12, time);
        btree::Put32(image.data() + 16, size);
    }
    void FromImage(const Mnode::Image& image) {
        std::memcpy(name, image.data(), 12);
        name[11] = 0;
        time = btree::Get32(image.data() + 12);
        size = btree::Get32(image.data() + 16);
    }
};

using Tree = Btree<Rec>;

class BtreeFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep parallel runs and neighbouring tests out of each
        // other's files.
        folder = std::filesystem::temp_directory_path() /
                 ("btree-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        path = (folder / "Cache.idx").string();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::vector<uint8_t> Bytes() const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void Poke(uint32_t offset, uint32_t value) const {
        // Opening with in as well as out keeps the contents; out alone would empty the file before
        // the four bytes are written.
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        uint8_t image[4];
        btree::Put32(image, value);
        out.seekp(offset);
        out.write(reinterpret_cast<char*>(image), 4);
    }

    std::filesystem::path folder;
    std::string path;
};

// Checks everything the tree and its file promise; answers what broke.
class InvariantChecker {
public:
    explicit InvariantChecker(Tree& tree) : tree_(tree) {}

    // Works for one call per checker: the collected pages and the record count are not reset, so a
    // second call would report the root as reached twice. The counts are compared after a walk
    // without errors, since a broken walk stops early and leaves them short.
    std::string Check() {
        const btree::BtreeHeader& header = tree_.Header();
        leafDepth_ = -1;
        // The root is at depth 1, so a lone leaf has height 1, and it is exempt from the minimum
        // fill.
        Visit(header.root, 1, nullptr, nullptr, true);
        if (!error_.empty()) return error_;
        if (records_ != header.records) return "record count " + std::to_string(header.records) + " vs " + std::to_string(records_);
        if (pages_.size() != header.nodes) return "node count";
        if (static_cast<uint32_t>(leafDepth_) != header.height) return "height";
        return CheckFreeList();
    }

private:
    // low and high are exclusive bounds inherited from the ancestors, null where there is none.
    // They point into the callers' node copies, which stay alive during the recursion.
    void Visit(uint32_t page, int depth, const Mnode::Image* low, const Mnode::Image* high, bool isRoot) {
        if (!error_.empty()) return;
        if (!pages_.insert(page).second) {
            error_ = "page reached twice";
            return;
        }
        const Mnode node = tree_.ReadNode(page);
        if (!isRoot && node.count < 2) error_ = "node below fill 2 at depth " + std::to_string(depth);
        records_ += static_cast<uint64_t>(node.count);
        for (int i = 0; i < node.count; ++i) {
            if (i > 0 && Mnode::CompareKeys(node.records[i - 1], node.records[i]) >= 0) error_ = "order inside node";
            if (low && Mnode::CompareKeys(*low, node.records[i]) >= 0) error_ = "below its subtree bound";
            if (high && Mnode::CompareKeys(node.records[i], *high) >= 0) error_ = "above its subtree bound";
        }
        if (node.IsLeaf()) {
            for (int i = 0; i < node.count; ++i)
                if (node.right[i] != 0) error_ = "leaf with a child";
            if (leafDepth_ < 0) leafDepth_ = depth;
            if (leafDepth_ != depth) error_ = "leaves at different depths";
            return;
        }
        // A node of n records has n + 1 children, -1 naming the leftmost. With root [d], child -1
        // must lie below d and child 0 above it; the outermost children take the node's own bound
        // on their open side.
        for (int i = -1; i < node.count; ++i) {
            const uint32_t child = node.Child(i);
            if (child == 0) {
                error_ = "missing child";
                return;
            }
            Visit(child, depth + 1, i < 0 ? low : &node.records[i], i + 1 < node.count ? &node.records[i + 1] : high,
                  false);
        }
    }

    // Node pages and free blocks tile the file's block area exactly.
    std::string CheckFreeList() {
        btree::Fmgr& file = *tree_.File();
        const auto& header = file.GetHeader();
        std::map<uint32_t, uint32_t> blocks;
        for (uint32_t page : pages_) blocks[page] = Mnode::kPageSize;
        for (uint32_t offset = header.freeHead; offset != 0;) {
            uint8_t image[24];
            file.Read(image, 24, offset);
            if (btree::Get32(image) != btree::Fmgr::kFreeCheck) return "free block without check word";
            // The stored size leaves out the block's own 24-byte header: a single freed page of
            // 128 bytes must hold 104 to fit. emplace refuses an offset already in the map, which
            // also ends the loop on a circular list.
            if (!blocks.emplace(offset, static_cast<uint32_t>(btree::Get64(image + 8)) + 24).second)
                return "free block is in use or listed twice";
            offset = btree::Get32(image + 16);
        }
        // In a new file this starts at 56, the one page of 128 bytes takes it to 184, and that is
        // the file end.
        uint32_t expected = header.dataStart;
        for (const auto& [offset, size] : blocks) {
            if (offset != expected) return "gap or overlap at " + std::to_string(offset);
            expected = offset + size;
        }
        return expected == header.fileEnd ? "" : "blocks end before the file end";
    }

    Tree& tree_;
    std::set<uint32_t> pages_;
    uint64_t records_ = 0;
    int leafDepth_ = -1;
    std::string error_;
};

std::string Name(const Mnode::Image& image) { return reinterpret_cast<const char*>(image.data()); }

TEST_F(BtreeFile, NewFileIs184BytesWithBothHeadersFieldByField) {
    {
        Tree tree;
        ASSERT_TRUE(tree.Create(path));
    }
    const std::vector<uint8_t> bytes = Bytes();
    ASSERT_EQ(bytes.size(), 184u);
    EXPECT_EQ(btree::Get32(&bytes[0]), 0u);   // free list
    EXPECT_EQ(btree::Get32(&bytes[4]), 184u); // file end
    EXPECT_EQ(btree::Get32(&bytes[8]), 56u);  // data start
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "FMGR");
    EXPECT_EQ(btree::Get32(&bytes[16]), 56u); // root
    EXPECT_EQ(btree::Get64(&bytes[24]), 6u);  // order
    EXPECT_EQ(btree::Get64(&bytes[32]), 0u);  // records
    EXPECT_EQ(btree::Get64(&bytes[40]), 1u);  // nodes
    EXPECT_EQ(btree::Get32(&bytes[48]), 1u);  // height
    for (size_t i = 56; i < 184; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST_F(BtreeFile, SixAscendingInsertsSplitThreeAndTwoAndSurviveReopen) {
    {
        Tree tree;
        ASSERT_TRUE(tree.Create(path));
        // Five records fill a node. The sixth splits it: a b c stay left, d moves up into a new
        // root, and e f go right, which gives three nodes and height 2.
        for (const char* name : {"a", "b", "c", "d", "e", "f"}) ASSERT_EQ(tree.Insert(Rec::Of(name, 1, 2)), 1);
    }
    Tree tree;
    ASSERT_TRUE(tree.Open(path, 0));
    EXPECT_EQ(tree.Header().nodes, 3u);
    EXPECT_EQ(tree.Header().height, 2u);
    EXPECT_EQ(tree.Header().records, 6u);
    const Mnode root = tree.ReadNode(tree.Header().root);
    ASSERT_EQ(root.count, 1);
    EXPECT_EQ(Name(root.records[0]), "d");
    const Mnode left = tree.ReadNode(root.left);
    const Mnode right = tree.ReadNode(root.right[0]);
    ASSERT_EQ(left.count, 3);
    ASSERT_EQ(right.count, 2);
    EXPECT_EQ(Name(left.records[2]), "c");
    EXPECT_EQ(Name(right.records[0]), "e");

    // The record image in the page: name, then time and size little-endian.
    const std::vector<uint8_t> bytes = Bytes();
    const uint8_t* first = &bytes[root.left + 8];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first)), "a");
    EXPECT_EQ(btree::Get32(first + 12), 1u);
    EXPECT_EQ(btree::Get32(first + 16), 2u);
}

TEST_F(BtreeFile, ExistingNameIsRefusedAndFindUpdateRemoveWorkByName) {
    Tree tree;
    ASSERT_TRUE(tree.Create(path));
    ASSERT_EQ(tree.Insert(Rec::Of("00006783.1", 10, 100)), 1);
    EXPECT_EQ(tree.Insert(Rec::Of("00006783.1", 99, 99)), -1);
    // The name alone is the key; Find fills in time and size, and 10 and 100 show that the refused
    // insert changed nothing.
    Rec found = Rec::Of("00006783.1");
    ASSERT_EQ(tree.Find(found), 1);
    EXPECT_EQ(found.time, 10u);
    EXPECT_EQ(found.size, 100u);
    EXPECT_EQ(tree.Header().records, 1u);

    EXPECT_EQ(tree.Update(Rec::Of("00006783.1", 20, 200)), 1);
    EXPECT_EQ(tree.Update(Rec::Of("missing", 20, 200)), 0);
    ASSERT_EQ(tree.Find(found), 1);
    EXPECT_EQ(found.size, 200u);
    EXPECT_EQ(tree.Remove(Rec::Of("00006783.1")), 1);
    EXPECT_EQ(tree.Remove(Rec::Of("00006783.1")), 0);
    EXPECT_EQ(tree.Find(found), 0);
}

TEST_F(BtreeFile, NamesCompareAsUnsignedBytes) {
    Tree tree;
    ASSERT_TRUE(tree.Create(path));
    // Compared as signed chars, \x80 and \xe4 would be negative and come before A. Five records
    // still fit in the root leaf, so its records alone give the whole order.
    for (const char* name : {"\xe4x", "zz", "A", "a", "\x80"}) ASSERT_EQ(tree.Insert(Rec::Of(name)), 1);
    std::vector<std::string> inOrder;
    const Mnode root = tree.ReadNode(tree.Header().root);
    for (int i = 0; i < root.count; ++i) inOrder.push_back(Name(root.records[i]));
    EXPECT_EQ(inOrder, (std::vector<std::string>{"A", "a", "zz", "\x80", "\xe4x"}));
}

TEST_F(BtreeFile, DeletesBorrowMergeAndCollapseTheRootWhosePageIsReused) {
    Tree tree;
    ASSERT_TRUE(tree.Create(path));
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) ASSERT_EQ(tree.Insert(Rec::Of(name)), 1);
    // Root [d], left [a b c], right [e f g].
    ASSERT_EQ(tree.Remove(Rec::Of("f")), 1);
    ASSERT_EQ(tree.Remove(Rec::Of("g")), 1);
    // Right leaf down to [e]: borrows c through the root.
    Mnode root = tree.ReadNode(tree.Header().root);
    ASSERT_EQ(root.count, 1);
    EXPECT_EQ(Name(root.records[0]), "c");
    EXPECT_EQ(tree.ReadNode(root.right[0]).count, 2);
    EXPECT_EQ(InvariantChecker(tree).Check(), "");

    // Left [a b], right [d e]: another delete merges, and the empty root goes.
    const uint32_t oldRoot = tree.Header().root;
    // Leaves [b], and its neighbour holds just the minimum of 2 and can't lend. So b, the
    // separator c and d e become one leaf of 4, which frees one leaf page and the old root.
    ASSERT_EQ(tree.Remove(Rec::Of("a")), 1);
    EXPECT_EQ(tree.Header().height, 1u);
    EXPECT_EQ(tree.Header().nodes, 1u);
    EXPECT_EQ(tree.ReadNode(tree.Header().root).count, 4);
    EXPECT_NE(tree.File()->GetHeader().freeHead, 0u);
    EXPECT_EQ(InvariantChecker(tree).Check(), "");

    // The next split takes freed pages before the file grows.
    const uint32_t fileEnd = tree.File()->GetHeader().fileEnd;
    ASSERT_EQ(tree.Insert(Rec::Of("x")), 1);
    // x made five records, and y splits the leaf, which takes a sibling and a new root: exactly
    // the two pages the collapse freed.
    ASSERT_EQ(tree.Insert(Rec::Of("y")), 1);
    EXPECT_EQ(tree.File()->GetHeader().fileEnd, fileEnd);
    EXPECT_TRUE(tree.Header().root == oldRoot || tree.File()->GetHeader().freeHead == 0u);
    EXPECT_EQ(InvariantChecker(tree).Check(), "");
}

TEST_F(BtreeFile, ForeignFileIsWrongFileType) {
    std::ofstream(path, std::ios::binary) << std::string(184, 'x');
    Tree tree;
    try {
        tree.Open(path, 0);
        FAIL() << "opened";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Wrong file type");
    }
    EXPECT_FALSE(tree.IsOpen());
    EXPECT_FALSE(tree.Open((folder / "none").string(), 0));
}

TEST_F(BtreeFile, FreeBlockWithoutCheckWordIsFileCorrupted) {
    uint32_t freed = 0;
    {
        Tree tree;
        ASSERT_TRUE(tree.Create(path));
        for (const char* name : {"a", "b", "c", "d", "e", "f"}) ASSERT_EQ(tree.Insert(Rec::Of(name)), 1);
        ASSERT_EQ(tree.Remove(Rec::Of("f")), 1); // borrows
        ASSERT_EQ(tree.Remove(Rec::Of("a")), 1); // merges and collapses: two pages freed
        freed = tree.File()->GetHeader().freeHead;
        ASSERT_NE(freed, 0u);
    }
    // Overwrites the check word of the block at the head of the free list. Open still succeeds
    // below; the damage shows once a page is wanted.
    Poke(freed, 0x1234);
    Tree tree;
    ASSERT_TRUE(tree.Open(path, 0));
    try {
        // The leaf holds b c d e. g fills it and h has to split it, which is when a page is taken
        // from the free list.
        for (const char* name : {"g", "h", "i", "j"}) tree.Insert(Rec::Of(name));
        FAIL() << "no allocation failed";
    } catch (const char* text) {
        EXPECT_STREQ(text, "File corrupted");
    }
    // The file is marked failed: everything after fails alike.
    Rec found = Rec::Of("b");
    EXPECT_THROW(tree.Find(found), const char*);
}

TEST_F(BtreeFile, DamagedPagesAndHeadersAreCorruptNotCrashes) {
    {
        Tree tree;
        ASSERT_TRUE(tree.Create(path));
        for (int i = 0; i < 40; ++i) ASSERT_EQ(tree.Insert(Rec::Of("k" + std::to_string(i))), 1);
    }
    struct Case {
        const char* what;
        uint32_t offset;
        uint32_t value;
    };
    const Case cases[] = {
        {"record count above 5", 56, 9},
        {"root beyond the file end", 16, 0x7fffff00},
        {"height of zero", 48, 0},
        {"child pointing into the header", 60, 8},
    };
    const std::vector<uint8_t> original = Bytes();
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(original.data()), original.size());
        Poke(c.offset, c.value);
        try {
            // Declared inside the try block so that the tree is gone before the next case rewrites
            // the file.
            Tree tree;
            tree.Open(path, 0);
            Rec found = Rec::Of("k7");
            tree.Find(found);
            // The path to k7 may miss the damaged page, so the whole tree is walked and then
            // emptied. A case may also end without a throw; what fails the test is a crash or
            // another error.
            tree.First();
            while (tree.Next()) {
            }
            for (int i = 0; i < 40; ++i) tree.Remove(Rec::Of("k" + std::to_string(i)));
        } catch (const char* text) {
            EXPECT_TRUE(std::strcmp(text, "File corrupted") == 0 || std::strcmp(text, "Unexpected end of file") == 0)
                << c.what << ": " << text;
        }
    }
}

TEST_F(BtreeFile, SeventeenPinsInSixteenBucketsIsCacheFull) {
    auto file = btree::Counted<btree::Fmgr>::Adopt(new btree::Fmgr);
    ASSERT_TRUE(file->Create(path, 40));
    btree::MnodeCache cache(16);
    cache.SetFile(file);
    std::vector<btree::PagePtr> pages(17, btree::PagePtr(cache, 0));
    // Each Allocate pins its page until Unpin, so sixteen use up the buckets and the next one
    // finds none to reuse.
    for (int i = 0; i < 16; ++i) pages[i].Allocate(128);
    try {
        pages[16].Allocate(128);
        FAIL() << "seventeenth pin";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Cache full");
    }
    // A flush that would empty pinned buckets refuses.
    EXPECT_THROW(cache.FlushAll(true), const char*);
    for (auto& page : pages) page.Unpin();
    cache.FlushAll(true);
    cache.SetFile({});
}

TEST_F(BtreeFile, DeepTreesNeverRunOutOfBuckets) {
    Tree tree;
    ASSERT_TRUE(tree.Create(path));
    for (int i = 0; i < 5000; ++i) {
        char name[12];
        // The multiplication wraps modulo 2^32, and as the factor is odd, different i give
        // different names, in scattered order. Eight digits, ".1" and the terminator take 11 of
        // the 12 bytes.
        std::snprintf(name, sizeof name, "%08x.1", i * 2654435761u);
        ASSERT_EQ(tree.Insert(Rec::Of(name)), 1);
    }
    // Nodes hold at most 5 records and have at most 6 children, so height h has room for 6^h - 1
    // records: 1295 at height 4, 7775 at 5. Thus 5000 records need at least 5 levels.
    EXPECT_GE(tree.Header().height, 5u);
    // At height 5 this asks for 19 buckets, so the number has to keep up with the tree's height.
    EXPECT_GE(tree.CacheBuckets(), static_cast<int32_t>(3 * tree.Header().height + 4));
    EXPECT_EQ(InvariantChecker(tree).Check(), "");
}

// The tree against std::map under random inserts, removes and updates, with
// close and reopen along the way; the invariants hold after every round.
TEST_F(BtreeFile, RandomOperationsMatchAMapAcrossReopens) {
    std::mt19937 random(20261214);
    std::map<std::string, std::pair<uint32_t, uint32_t>> model;
    auto tree = std::make_unique<Tree>();
    ASSERT_TRUE(tree->Create(path));
    for (int round = 0; round < 40; ++round) {
        for (int step = 0; step < 150; ++step) {
            const std::string name = "n" + std::to_string(random() % 400);
            const uint32_t value = random();
            switch (random() % 4) {
            case 0:
            case 1: {
                const int answer = tree->Insert(Rec::Of(name, value, value / 2));
                ASSERT_EQ(answer, model.count(name) ? -1 : 1) << name;
                // emplace keeps an existing entry, just as the tree refuses the insert; the count
                // above has to be taken before it.
                model.emplace(name, std::make_pair(value, value / 2));
                break;
            }
            case 2:
                ASSERT_EQ(tree->Remove(Rec::Of(name)), model.erase(name) ? 1 : 0) << name;
                break;
            default:
                ASSERT_EQ(tree->Update(Rec::Of(name, value, 7)), model.count(name) ? 1 : 0);
                if (model.count(name)) model[name] = {value, 7};
            }
        }
        ASSERT_EQ(InvariantChecker(*tree).Check(), "") << "round " << round;
        // Comparing maps catches records that are missing, doubled or changed. Order is left to
        // the checker, as a map sorts by itself.
        std::map<std::string, std::pair<uint32_t, uint32_t>> walked;
        tree->First();
        while (const Rec* record = tree->Next()) ASSERT_TRUE(walked.emplace(record->name, std::make_pair(record->time, record->size)).second);
        ASSERT_EQ(walked, model) << "round " << round;
        if (round % 3 == 2) {
            // The assignment destroys the old tree before Open reads the file through the new one.
            // This happens after rounds 2, 5 and so on up to 38.
            tree = std::make_unique<Tree>();
            ASSERT_TRUE(tree->Open(path, 0));
        }
    }
    // Emptied, the tree is one empty leaf again and every other page is free.
    for (const auto& entry : model) ASSERT_EQ(tree->Remove(Rec::Of(entry.first)), 1);
    EXPECT_EQ(tree->Header().height, 1u);
    EXPECT_EQ(tree->Header().nodes, 1u);
    // With one node left, passing the tiling check means the rest of the block area is on the free
    // list.
    EXPECT_EQ(InvariantChecker(*tree).Check(), "");
}

} // namespace
