#pragma once
// Searches a whole file for a set of strings (ASCII letters in either case)
// and collects the hits in file order. The server-side include processor
// derives from it: it registers its directive strings, scans a page once and
// then visits the hits.
#include <cstdint>
#include <string>
#include <vector>

struct ScanHit {
    const char* searchString; // the pointer that was registered
    uint64_t offset;          // file offset of the match's first byte
};

class CScanFile {
public:
    static constexpr uint32_t kBlockSize = 4096;

    CScanFile() = default;
    explicit CScanFile(const std::string& path) : path_(path) {}
    virtual ~CScanFile() = default;

    // Registers a search string; the pointer is kept, not the text, so it must
    // outlive the scanner. Empty strings and strings of a block or more are
    // ignored: they could never be found whole within one block.
    void AddSearchString(const char* text);

    // Reads the file block by block, each block overlapping the previous one
    // by the longest search string less one byte, and appends one hit per
    // offset. False when the path is empty or the file cannot be opened.
    // Earlier hits are kept. A zero byte ends the search of its block.
    bool Scan();

    // Records a match found in the current block; always answers true.
    static bool OnMatch(const char* pattern, uint64_t start, void* scanner, const char* samePattern);

    std::vector<ScanHit>& GetHits() { return hits_; }
    void AddHit(const ScanHit& hit) { hits_.push_back(hit); }
    void ClearHits() { hits_.clear(); }
    // After a scan, the number of bytes scanned.
    uint64_t GetScannedBytes() const { return scanned_; }

protected:
    std::vector<ScanHit> hits_;
    std::string path_;
    uint64_t scanned_ = 0; // file offset at which the current block begins
    uint64_t longest_ = 0;
    std::vector<const char*> searchStrings_;
};
