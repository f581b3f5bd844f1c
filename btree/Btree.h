/*
 * Finds, inserts, replaces and removes records by descending from the root, reading nodes through
 * a page cache and pinning the pages it works on. An insertion splits full nodes on the way back
 * up, and a removal borrows or merges there, so the height changes only when the root is replaced.
 * Root, counts and height are kept in memory while the tree is open and go back to the file at
 * Close, before the cached pages are flushed and the file is closed. First and Next walk the tree
 * separately, keeping their place by page number.
 */
#pragma once
// A B-tree of order 6 (at most 5 records per node) of fixed 20-byte records
// in a page file of its own. The record type gives its image
// (`ToImage`/`FromImage`); its key is the name in the image's first 12
// bytes. Header at the given offset (16): root, order, records, nodes,
// height. Not thread-safe: the user serialises every call. Every failure is
// thrown as a text of the ExceptionHandler.
#include "btree/ExceptionHandler.h"
#include "btree/Fmgr.h"
#include "btree/LittleEndian.h"
#include "btree/MnodeCache.h"
#include "btree/PagePtr.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace btree {

// The image has the root at 0, the order at 8, the records at 16, the nodes at 24 and the height
// at 32. Changing an offset or a width makes existing files unreadable.
struct BtreeHeader {
    static constexpr uint32_t kSize = 40;
    static constexpr uint64_t kOrder = 6;
    // No tree in a 4 GiB file gets near this; a deeper one is a corrupt header.
    static constexpr uint32_t kMaxHeight = 40;

    uint32_t root = 0;
    uint64_t order = kOrder;
    uint64_t records = 0;
    uint64_t nodes = 0;
    uint32_t height = 0;

    void Encode(uint8_t* image) const {
        // Bytes 4 to 7 and 36 to 39 belong to no field; clearing the image first keeps stray
        // memory out of the file.
        std::fill(image, image + kSize, uint8_t{0});
        Put32(image, root);
        Put64(image + 8, order);
        Put64(image + 16, records);
        Put64(image + 24, nodes);
        Put32(image + 32, height);
    }
    void Decode(const uint8_t* image) {
        root = Get32(image);
        order = Get64(image + 8);
        records = Get64(image + 16);
        nodes = Get64(image + 24);
        height = Get32(image + 32);
    }
};

template <class Record>
class Btree {
public:
    using Image = Mnode::Image;
    static constexpr uint32_t kHeaderOffset = 16;

    explicit Btree(int32_t buckets = MnodeCache::kDefaultBuckets) : m_Cache(buckets) {}
    ~Btree() {
        try {
            Close();
        } catch (...) {
            // Nothing to tell from a destructor.
        }
    }
    Btree(const Btree&) = delete;
    Btree& operator=(const Btree&) = delete;

    // Starts with one empty leaf as root, hence one node and height 1. The root page must be
    // allocated before the header is written, because the header holds its number.
    bool Create(const std::string& name, uint32_t headerOffset = kHeaderOffset) {
        Close();
        m_HeaderOffset = headerOffset;
        AttachFile();
        m_File->Create(name, BtreeHeader::kSize);
        PagePtr root(m_Cache, 0);
        root.Allocate(Mnode::kPageSize);
        m_Header = BtreeHeader{};
        m_Header.root = root.Page();
        m_Header.nodes = 1;
        m_Header.height = 1;
        root.Unpin();
        WriteHeader();
        PinRoot();
        return m_File->IsUsableAndOpen();
    }

    // Mode 1 read-only, any other read and write.
    bool Open(const std::string& name, int mode, uint32_t headerOffset = kHeaderOffset) {
        Close();
        m_HeaderOffset = headerOffset;
        AttachFile();
        if (!m_File->Open(name, mode)) {
            ReleaseFile();
            return false;
        }
        uint8_t image[BtreeHeader::kSize];
        m_File->Read(image, BtreeHeader::kSize, m_HeaderOffset);
        m_Header.Decode(image);
        // A usable tree has at least its root leaf, so height 0 or root page 0 can't be right. The
        // height is checked before it is used to size the cache and to bound each descent.
        if (m_Header.height == 0 || m_Header.height > BtreeHeader::kMaxHeight || m_Header.root == 0)
            m_File->Fail(ExceptionHandler::kCorrupted);
        FitCache();
        PinRoot();
        return true;
    }

    void Close() {
        m_Walk.clear();
        m_WalkPage = 0;
        if (!m_File) return;
        // Only Create and Close write the header, so a new root or changed counts reach the file
        // here. A tree opened read-only skips this.
        if (m_File->IsWritable()) WriteHeader();
        m_Root.Unpin();
        m_Root = PagePtr();
        try {
            m_Cache.FlushAll(true);
        } catch (...) {
            // The file is let go even when flushing fails, so the tree ends up closed and a later
            // Close returns at once; the caller still gets the failure.
            ReleaseFile();
            throw;
        }
        m_Cache.SetFile({});
        try {
            m_File->Close(true);
        } catch (...) {
            ReleaseFile();
            throw;
        }
        ReleaseFile();
    }

    bool IsOpen() const { return m_File && m_File->IsUsableAndOpen(); }

    // 1 inserted, -1 the key is there (nothing changes), -2 no page.
    int Insert(const Record& record) {
        RequireOpen();
        Image image{};
        record.ToImage(image);
        uint32_t rightChild = 0;
        // `image` and `rightChild` go both ways: on kPassedUp they hold the separator of a split
        // root and the page right of it, no longer the record given.
        int answer = InsertInto(m_Header.root, image, rightChild, 1);
        if (answer == kPassedUp) {
            PagePtr root(m_Cache, 0);
            root.Allocate(Mnode::kPageSize);
            if (root.Page() == 0) return -2;
            Mnode& node = root.template As<MnodeBucket>().node;
            // The old root becomes the left child of a new root with the separator as its one
            // record. This must be read before SetRoot overwrites the number in the header.
            node.left = m_Header.root;
            node.InsertAt(0, image, rightChild);
            ++m_Header.nodes;
            ++m_Header.height;
            SetRoot(root);
            answer = 1;
        }
        // A duplicate answers -1 and leaves the count as it was.
        if (answer == 1) ++m_Header.records;
        return answer;
    }

    // 1 removed, 0 not found; only the record's name counts.
    int Remove(const Record& record) {
        RequireOpen();
        Image key{};
        record.ToImage(key);
        const int answer = RemoveFrom(m_Header.root, key, 1);
        if (answer != 1) return answer;
        --m_Header.records;
        Mnode& root = RootNode();
        // A merge can take the root's last record and leave `left` as its one child, which then
        // becomes the root. At height 1 an empty root stays: it is the empty tree.
        if (root.count == 0 && m_Header.height >= 2) {
            PagePtr old = m_Root;
            // The child's number is taken while the old root is still there; after Free that page
            // may no longer be read.
            PagePtr next(m_Cache, root.left);
            m_Root.Unpin();
            old.Pin();
            old.Free(Mnode::kPageSize);
            --m_Header.nodes;
            --m_Header.height;
            SetRoot(next);
        }
        return 1;
    }

    // 1 and the stored record copied out, or 0.
    int Find(Record& record) {
        PagePtr found;
        int index = 0;
        if (!Search(record, found, index)) return 0;
        record.FromImage(found.template As<MnodeBucket>().node.records[index]);
        return 1;
    }

    // 1 when a record of that name was there and now holds the given one.
    int Update(const Record& record) {
        PagePtr found;
        int index = 0;
        if (!Search(record, found, index)) return 0;
        // Replacing the image in place keeps the node in order, because the new record's key
        // compares equal to the old one. Without MarkDirty the cache would not know that the page
        // must be written.
        record.ToImage(found.template As<MnodeBucket>().node.records[index]);
        found.MarkDirty();
        return 1;
    }

    // Every record once, each node's records before those of its subtrees;
    // the pointer holds until the next call.
    void First() {
        // Child -1 is the leftmost subtree. The walk holds page numbers and no pins; an Insert or
        // Remove during it can move records between nodes, so start again with First after a
        // change.
        RequireOpen();
        m_Walk.clear();
        m_WalkPage = m_Header.root;
        m_WalkIndex = 0;
        m_WalkChild = -1;
    }
    const Record* Next() {
        while (m_WalkPage != 0) {
            // Works on a copy, read anew in each round, so no page stays pinned between calls.
            // Before First and after Close the walk page is 0 and the answer is null.
            const Mnode node = ReadNode(m_WalkPage);
            if (m_WalkIndex < node.count) {
                m_WalkRecord.FromImage(node.records[m_WalkIndex++]);
                return &m_WalkRecord;
            }
            if (m_WalkChild < node.count) {
                const uint32_t child = node.Child(m_WalkChild++);
                // In a leaf the child numbers are 0, so the loop just counts past them.
                if (child == 0) continue;
                // The stack holds the nodes above the current one, so its size plus 1 is the
                // current level. At height 2 the root (1) may have children, but a child below
                // level 2 means a damaged file, perhaps a loop.
                if (m_Walk.size() + 1 >= m_Header.height) m_File->Fail(ExceptionHandler::kCorrupted);
                m_Walk.push_back({m_WalkPage, m_WalkChild});
                m_WalkPage = child;
                m_WalkIndex = 0;
                m_WalkChild = -1;
                continue;
            }
            if (m_Walk.empty()) {
                m_WalkPage = 0;
                break;
            }
            m_WalkPage = m_Walk.back().page;
            m_WalkChild = m_Walk.back().child;
            // The parent's records were returned before its first child was entered. No node has
            // more than this many, so they are skipped and the walk goes on with the saved next
            // child.
            m_WalkIndex = Mnode::kMaxRecords;
            m_Walk.pop_back();
        }
        return nullptr;
    }

    // For checks and tools: the header and a copy of one node.
    const BtreeHeader& Header() const { return m_Header; }
    // Returns a copy, so the caller may keep the node after the pin has gone; changes to it don't
    // reach the page.
    Mnode ReadNode(uint32_t page) {
        RequireOpen();
        PagePtr pointer(m_Cache, page);
        pointer.Pin();
        return pointer.template As<MnodeBucket>().node;
    }
    Fmgr* File() const { return m_File.Get(); }
    int32_t CacheBuckets() const { return m_Cache.Buckets(); }

private:
    static constexpr int kPassedUp = 2;

    struct Frame {
        uint32_t page;
        int child;
    };

    void AttachFile() {
        m_File = Counted<Fmgr>::Adopt(new Fmgr);
        m_Cache.SetFile(m_File);
    }
    void ReleaseFile() {
        m_Cache.Reset();
        m_Cache.SetFile({});
        m_File.Reset();
    }
    void RequireOpen() {
        // Without a file object there is nothing to record the failure on, so it is raised
        // directly.
        if (!m_File) ExceptionHandler::Instance().Raise(ExceptionHandler::kFailedOrClosed);
        if (!m_File->IsUsableAndOpen())
            m_File->Fail(m_File->IsUsable() ? ExceptionHandler::kClosed : ExceptionHandler::kFailedOrClosed);
    }
    void WriteHeader() {
        uint8_t image[BtreeHeader::kSize];
        m_Header.Encode(image);
        m_File->Write(image, BtreeHeader::kSize, m_HeaderOffset);
    }
    // An operation pins at most a few pages per level.
    void FitCache() { m_Cache.Grow(std::max<int32_t>(MnodeCache::kDefaultBuckets, 3 * m_Header.height + 4)); }
    void PinRoot() {
        m_Root = PagePtr(m_Cache, m_Header.root);
        m_Root.Pin();
    }
    // The tree's own pin on the old root is released first, and the cache is fitted to the new
    // height before the new root is pinned. Callers set m_Header.height beforehand.
    void SetRoot(const PagePtr& root) {
        m_Root.Unpin();
        m_Header.root = root.Page();
        FitCache();
        PinRoot();
    }
    Mnode& RootNode() {
        m_Root.Pin();
        return m_Root.template As<MnodeBucket>().node;
    }
    // The root is depth 1. A path longer than the height can come only from damaged page links,
    // and stopping here keeps a loop among them from running on for good.
    void CheckDepth(int depth) {
        if (depth > static_cast<int>(m_Header.height)) m_File->Fail(ExceptionHandler::kCorrupted);
    }
    // The position of the first record from the right whose key is not
    // greater than the key: -1 when all are greater.
    static int Position(const Mnode& node, const Image& key, bool& equal) {
        // The result also names the child to descend into. With keys B, D, F, key E gives 1, whose
        // child lies between D and F; key A gives -1, the leftmost child.
        int i = node.count - 1;
        while (i >= 0 && Mnode::CompareKeys(node.records[i], key) > 0) --i;
        equal = i >= 0 && Mnode::CompareKeys(node.records[i], key) == 0;
        return i;
    }

    bool Search(const Record& record, PagePtr& found, int& index) {
        RequireOpen();
        Image key{};
        record.ToImage(key);
        uint32_t page = m_Header.root;
        for (int depth = 1; page != 0; ++depth) {
            CheckDepth(depth);
            PagePtr pointer(m_Cache, page);
            pointer.Pin();
            const Mnode& node = pointer.template As<MnodeBucket>().node;
            bool equal = false;
            const int i = Position(node, key, equal);
            if (equal) {
                found = pointer;
                found.Pin();
                index = i;
                return true;
            }
            page = node.Child(i);
        }
        return false;
    }

    int InsertInto(uint32_t page, Image& record, uint32_t& rightChild, int depth) {
        // Below a leaf the record is handed back for the leaf to take, with no subtree at its
        // right. This test precedes CheckDepth because the depth here is already one more than the
        // height.
        if (page == 0) {
            rightChild = 0;
            return kPassedUp;
        }
        CheckDepth(depth);
        PagePtr pointer(m_Cache, page);
        pointer.Pin();
        Mnode& node = pointer.template As<MnodeBucket>().node;
        bool equal = false;
        const int i = Position(node, record, equal);
        if (equal) return -1;
        const int answer = InsertInto(node.Child(i), record, rightChild, depth + 1);
        if (answer != kPassedUp) return answer;
        const int d = i + 1;
        pointer.MarkDirty();
        if (node.count < Mnode::kMaxRecords) {
            node.InsertAt(d, record, rightChild);
            return 1;
        }
        PagePtr split(m_Cache, 0);
        split.Allocate(Mnode::kPageSize);
        if (split.Page() == 0) return -2;
        ++m_Header.nodes;
        Mnode& other = split.template As<MnodeBucket>().node;
        // Five records and the new one make six: one goes up, and the halves keep 2 and 3. With d
        // = 0, m is 2: this node gets 2 + 1 records, the other gives up its first of 3. With d =
        // 5, m is 3: the other keeps 1 and gains the new one.
        const int m = d < 3 ? 2 : 3;
        for (int j = m; j < Mnode::kMaxRecords; ++j) other.InsertAt(j - m, node.records[j], node.right[j]);
        while (node.count > m) node.RemoveAt(node.count - 1);
        Image separator = record;
        uint32_t separatorRight = rightChild;
        // When d equals m, 2 or 3, the new record lies exactly between the halves and goes up
        // itself. Otherwise the first record of the right half does, and its right child must be
        // saved before RemoveAt drops it.
        if (d != m) {
            if (d < m) node.InsertAt(d, record, rightChild);
            separator = other.records[0];
            separatorRight = other.right[0];
            other.RemoveAt(0);
            if (d > m) other.InsertAt(d - 1 - m, record, rightChild);
        }
        // The subtree that was right of the separator holds keys between it and the new node's
        // first record, so it becomes the leftmost child there.
        other.left = separatorRight;
        record = separator;
        rightChild = split.Page();
        return kPassedUp;
    }

    int RemoveFrom(uint32_t page, const Image& key, int depth) {
        if (page == 0) return 0;
        CheckDepth(depth);
        PagePtr pointer(m_Cache, page);
        pointer.Pin();
        Mnode& node = pointer.template As<MnodeBucket>().node;
        bool equal = false;
        const int i = Position(node, key, equal);
        if (equal && node.IsLeaf()) {
            node.RemoveAt(i);
            pointer.MarkDirty();
            return 1;
        }
        if (equal) {
            // The successor, the leftmost record of the right subtree, takes its place.
            const Mnode leaf = LeftmostLeaf(node.right[i], depth + 1);
            if (leaf.count == 0) m_File->Fail(ExceptionHandler::kCorrupted);
            // `leaf` is a copy, so its record stays good as the search key while the removal below
            // changes the pages.
            node.records[i] = leaf.records[0];
            pointer.MarkDirty();
            if (RemoveFrom(node.right[i], leaf.records[0], depth + 1) != 1)
                ExceptionHandler::Instance().Raise(ExceptionHandler::kAssertion);
        } else {
            const int answer = RemoveFrom(node.Child(i), key, depth + 1);
            if (answer != 1) return answer;
        }
        // Reached only in inner nodes, since a leaf either removed the record or answered 0 above.
        // A repair may leave this node itself with one record; its caller then repairs it, and
        // Remove deals with the root.
        if (ChildCount(node, i) < 2) Repair(pointer, i);
        return 1;
    }

    Mnode LeftmostLeaf(uint32_t page, int depth) {
        for (;; ++depth) {
            CheckDepth(depth);
            const Mnode node = ReadNode(page);
            if (node.IsLeaf()) return node;
            page = node.left;
        }
    }

    int ChildCount(const Mnode& node, int index) { return ReadNode(node.Child(index)).count; }

    // Brings the child right of record `a` (-1: the leftmost) back to two records.
    void Repair(PagePtr& parent, int a) {
        // A neighbour with 3 or more records can lend one and keep 2. Otherwise the pair is
        // merged, 1 + 1 + 2 = 4 records with the separator. Between two neighbours the left one is
        // asked first.
        Mnode& node = parent.template As<MnodeBucket>().node;
        const int last = node.count - 1;
        if (a == -1) {
            if (ChildCount(node, 0) < 3)
                Merge(parent, 0);
            else
                BorrowFromRight(parent, a);
        } else if (a == last) {
            if (ChildCount(node, a - 1) < 3)
                Merge(parent, a);
            else
                BorrowFromLeft(parent, a);
        } else if (ChildCount(node, a - 1) >= 3) {
            BorrowFromLeft(parent, a);
        } else if (ChildCount(node, a + 1) >= 3) {
            BorrowFromRight(parent, a);
        } else {
            Merge(parent, a);
        }
    }

    void BorrowFromLeft(PagePtr& parent, int a) {
        Mnode& node = parent.template As<MnodeBucket>().node;
        PagePtr childPtr(m_Cache, node.Child(a));
        PagePtr leftPtr(m_Cache, node.Child(a - 1));
        childPtr.Pin();
        leftPtr.Pin();
        Mnode& child = childPtr.template As<MnodeBucket>().node;
        Mnode& left = leftPtr.template As<MnodeBucket>().node;
        // Turns a record through the parent: left A, B, C, separator D and child E become A, B,
        // then C, then D, E. The separator must come down, with the child's old leftmost subtree
        // at its right, before either is overwritten.
        child.InsertAt(0, node.records[a], child.left);
        child.left = left.right[left.count - 1];
        node.records[a] = left.records[left.count - 1];
        left.RemoveAt(left.count - 1);
        parent.MarkDirty();
        childPtr.MarkDirty();
        leftPtr.MarkDirty();
    }

    void BorrowFromRight(PagePtr& parent, int a) {
        Mnode& node = parent.template As<MnodeBucket>().node;
        PagePtr childPtr(m_Cache, node.Child(a));
        PagePtr rightPtr(m_Cache, node.right[a + 1]);
        childPtr.Pin();
        rightPtr.Pin();
        Mnode& child = childPtr.template As<MnodeBucket>().node;
        Mnode& right = rightPtr.template As<MnodeBucket>().node;
        // The mirror case, where the separator is record a + 1, also for a = -1: child A,
        // separator B and right C, D, E become A, B, then C, then D, E. The lender's leftmost
        // subtree moves along with the separator.
        child.InsertAt(child.count, node.records[a + 1], right.left);
        right.left = right.right[0];
        node.records[a + 1] = right.records[0];
        right.RemoveAt(0);
        parent.MarkDirty();
        childPtr.MarkDirty();
        rightPtr.MarkDirty();
    }

    // Merges the child right of separator `s` into its left sibling.
    void Merge(PagePtr& parent, int s) {
        Mnode& node = parent.template As<MnodeBucket>().node;
        PagePtr leftPtr(m_Cache, node.Child(s - 1));
        PagePtr rightPtr(m_Cache, node.right[s]);
        leftPtr.Pin();
        rightPtr.Pin();
        Mnode& left = leftPtr.template As<MnodeBucket>().node;
        // A copy, because the page it comes from is freed below.
        const Mnode right = rightPtr.template As<MnodeBucket>().node;
        if (left.count + 1 + right.count > Mnode::kMaxRecords) m_File->Fail(ExceptionHandler::kCorrupted);
        // The separator comes down between the two halves and takes the right node's leftmost
        // subtree as its right child; without it the keys under that subtree would be lost.
        left.InsertAt(left.count, node.records[s], right.left);
        for (int j = 0; j < right.count; ++j) left.InsertAt(left.count, right.records[j], right.right[j]);
        node.RemoveAt(s);
        parent.MarkDirty();
        leftPtr.MarkDirty();
        rightPtr.Free(Mnode::kPageSize);
        --m_Header.nodes;
    }

    Counted<Fmgr> m_File;
    // Kept from Create or Open so that Close writes the header back to the same place.
    uint32_t m_HeaderOffset = kHeaderOffset;
    BtreeHeader m_Header;
    MnodeCache m_Cache;
    // Holds the pin on the root while the tree is open. Declared after the cache it points into,
    // so it is destroyed before it.
    PagePtr m_Root;
    // The walk: the node being returned, its next record and next child, and the way back.
    uint32_t m_WalkPage = 0;
    int m_WalkIndex = 0;
    int m_WalkChild = -1;
    std::vector<Frame> m_Walk;
    // Next returns the address of this one record and refills it on each call.
    Record m_WalkRecord{};
};

} // namespace btree
