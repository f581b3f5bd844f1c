// Drives what the proxy cache reads from disk and from peers: a "Cache.idx"
// of any bytes opened and used as the index uses it (a damaged file must be
// refused with the library's error, never crash or loop), and the dates of
// If-Modified-Since and Last-Modified.
#include "btree/Btree.h"
#include "proxy/CIndexData.h"
#include "proxy/CProxyCache.h"

#include "FuzzFolder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TempDir& folder = FuzzFolder::Get("[PROXYSERVER]\n");
    const std::string path = folder.File("Cache.idx");
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    try {
        btree::Btree<CIndexData> tree;
        if (tree.Open(path, 0)) {
            tree.First();
            for (int i = 0; i < 10000 && tree.Next(); ++i) {
            }
            CIndexData record("0000abcd.1", 1, 2);
            tree.Find(record);
            for (int i = 0; i < 12; ++i) {
                char name[16];
                std::snprintf(name, sizeof name, "%08x.1", i * 0x1234567u);
                tree.Insert(CIndexData(name, static_cast<uint32_t>(i), 3));
            }
            tree.Remove(CIndexData("00000000.1", 0, 0));
            tree.Update(CIndexData("12345670.1", 5, 5));
        }
    } catch (const char*) {
        // The library's refusal of a damaged file.
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    time_t time = 0;
    int64_t length = 0;
    CProxyCache::ParseHttpDate(text, time, &length);
    return 0;
}
