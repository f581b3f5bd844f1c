/*
 * Moves one node between its bucket and the file, with the page number as the byte offset.
 */
#include "btree/MnodeBucket.h"

#include "btree/ExceptionHandler.h"
#include "btree/Fmgr.h"

namespace btree {

void MnodeBucket::ReadPage(Fmgr& file) {
    const Fmgr::Header& header = file.GetHeader();
    // With fileEnd 384 the last page accepted starts at 256.
    if (page < header.dataStart || page > header.fileEnd || header.fileEnd - page < Mnode::kPageSize)
        file.Fail(ExceptionHandler::kCorrupted);
    uint8_t image[Mnode::kPageSize];
    file.Read(image, Mnode::kPageSize, page);
    if (!node.Decode(image)) file.Fail(ExceptionHandler::kCorrupted);
    dirty = false;
}

void MnodeBucket::WritePage(Fmgr& file) {
    uint8_t image[Mnode::kPageSize];
    node.Encode(image);
    file.Write(image, Mnode::kPageSize, page);
    // Reached only when the write succeeded; a failed one throws and the bucket stays dirty.
    dirty = false;
}

} // namespace btree
