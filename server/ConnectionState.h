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
    // True for a record that only keeps a connection between two requests,
    // holding none: a service that swaps such a record for a request's tells
    // the two apart by this, without a look at their types.
    virtual bool BetweenRequests() const { return false; }
    // True while the record serves a client that came in on the dial-up
    // link's address: what is sent to it keeps the line from idling.
    virtual bool ServesDialUpClient() const { return false; }
};
