#pragma once
// One request the cache manager is looking up, writing or serving. Made by
// CProxyCache::Lookup and freed by Complete or Abandon (or by Store when it
// ends the entry); the proxy connection forgets its pointer in that call.
#include "platform/UniqueFd.h"
#include "proxy/HttpBodyFraming.h"

#include <cstdint>
#include <string>

struct ProxyCacheEntry {
    uint32_t hash = 0;
    std::string key;
    // Full path of the key's cache file (a file being written goes to a
    // temporary beside it until it is whole).
    std::string filePath;
    // A cache file holding this key was there at lookup.
    bool existed = false;
    // The origin's status; 0 for a 200 that must not be stored.
    int32_t status = 0;
    // The entry has begun a new copy of the file (set under the cache's lock:
    // other entries look at it).
    bool started = false;
    uint64_t bodyBytes = 0;
    // Key line and response head in the file.
    uint64_t headBytes = 0;
    uint64_t readOffset = 0;
    bool readDone = false;
    // The request upstream carries the cached copy's date in If-Modified-Since.
    bool conditional = false;
    // An earlier open entry writing the same file at lookup; entries that
    // only revalidate or serve the current copy share it.
    ProxyCacheEntry* busyWith = nullptr;
    // The client asked for a fresh copy.
    bool noCache = false;
    // The request carried Authorization or Cookie: its answer may be meant
    // for this user alone.
    bool sentCredentials = false;
    // The client's own copy is current: it gets "304 NotModified".
    bool answer304 = false;
    // Ten times the request's HTTP version.
    int32_t version = 10;

    // Writing: the response head gathered until its end, the body's framing
    // and the temporary file.
    std::string gatheredHead;
    bool headDone = false;
    HttpBodyFraming framing;
    platform::UniqueFd writeFile;
    // Serving: the cached file, open from the look-up on, and its first
    // bytes as the look-up read them (key line, head, often the whole body):
    // the date asked upstream and a small copy served come from them.
    platform::UniqueFd readFile;
    std::string firstBytes;
    // firstBytes is the whole file.
    bool wholeFileRead = false;

    std::string TempPath() const { return filePath + ".tmp"; }
    // The file's name alone, as the index knows it.
    std::string FileName() const { return filePath.substr(filePath.rfind('/') + 1); }
};
