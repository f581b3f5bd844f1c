#pragma once
// Base of every service's per-connection record. Records are real objects:
// the connection destroys them through this virtual destructor.
#include <cstdint>
#include <string>

struct ConnectionState {
    virtual ~ConnectionState() = default;
    // The state numbers the worker's failure line reports for this record;
    // empty for services that report none.
    virtual std::string StateDump() const { return {}; }
    // A number that changes whenever a step gets on without moving bytes
    // (its state number, say): the server core then steps it again at once
    // instead of waiting. Records that report none keep 0.
    virtual int64_t ProgressMark() const { return 0; }
    // True when the mark and the bytes moved show every step that got on:
    // a step that shows neither parks at once, without a second look.
    virtual bool ShowsAllProgress() const { return false; }
};
