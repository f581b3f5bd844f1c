#pragma once
// A cache bucket holding one node page of the B-tree.
#include "btree/Bucketb.h"
#include "btree/Mnode.h"

namespace btree {

class MnodeBucket : public Bucketb {
public:
    // Reads the 128-byte page at its offset; a page outside the file's
    // blocks or with an impossible count is a corrupt file.
    void ReadPage(Fmgr& file) override;
    void WritePage(Fmgr& file) override;
    void ClearPage() override { node = Mnode{}; }

    Mnode node;
};

} // namespace btree
