#pragma once
// A kept connection between two requests: until the next request's first
// bytes come it holds no request record (a head, its fields, buffers), so
// thousands of idle clients cost the web server little memory.
#include "server/ConnectionState.h"

#include <cstdint>

struct HttpKeptConnection final : ConnectionState {
    explicit HttpKeptConnection(uint8_t cameByDialUp) : dialUp(cameByDialUp) {}

    // The client came in on the dial-up link's address.
    const uint8_t dialUp;

    // Only bytes read (or the end of the wait) move it on.
    int64_t ProgressMark() const override { return -2; }
    bool ShowsAllProgress() const override { return true; }
    bool BetweenRequests() const override { return true; }
};
