/*
 * Finds the registered strings in a file by handing it to CMultiSearch in 4096-byte pieces.
 * OnMatch gets each match as a position within the piece and adds scanned_, so scanned_ must stay
 * at the piece's start until Search returns. Strings are registered before Scan, because the
 * longest one sets the overlap.
 */
#include "foundation/CScanFile.h"

#include "foundation/CMultiSearch.h"
#include "foundation/CStdFile.h"

#include <algorithm>
#include <cstring>

void CScanFile::AddSearchString(const char* text) {
    const size_t length = std::strlen(text);
    if (length == 0 || length >= kBlockSize)
        return;
    searchStrings_.push_back(text);
    longest_ = std::max<uint64_t>(longest_, length);
}

bool CScanFile::Scan() {
    if (path_.empty())
        return false;
    CStdFile file(path_, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    if (!file.IsOpen())
        return false;

    // A match that crosses a block boundary lies whole in the next block.
    const uint64_t overlap = longest_ > 0 ? longest_ - 1 : 0;
    char block[kBlockSize];
    CMultiSearch search;
    scanned_ = 0;
    while (!file.IsEof()) {
        file.Read(block, kBlockSize);
        const uint32_t count = file.GetReadCount();
        if (count == 0)
            break;
        if (!search.Search(searchStrings_, block, count, &CScanFile::OnMatch, this, true))
            return false;
        scanned_ += count;
        // With a longest string of 10 bytes the overlap is 9: after the first full block scanned_
        // goes from 4096 back to 4087, where the next block begins. AddSearchString keeps the
        // overlap at 4094 or less, so a full block still moves forward.
        if (count == kBlockSize && overlap > 0) {
            file.Seek(-static_cast<int64_t>(overlap), win::FILE_CURRENT);
            scanned_ -= overlap;
        }
    }
    file.Close();
    return true;
}

bool CScanFile::OnMatch(const char* pattern, uint64_t start, void* scanner, const char*) {
    auto* self = static_cast<CScanFile*>(scanner);
    const uint64_t offset = self->scanned_ + start;
    // Matches found again in the overlap begin at or before the last hit.
    if (self->hits_.empty() || self->hits_.back().offset < offset)
        self->AddHit({pattern, offset});
    return true;
}
