#pragma once
// Base of every service's per-connection record. Records are real objects:
// the connection destroys them through this virtual destructor.
#include <string>

struct ConnectionState {
    virtual ~ConnectionState() = default;
    // The state numbers the worker's failure line reports for this record;
    // empty for services that report none.
    virtual std::string StateDump() const { return {}; }
};
