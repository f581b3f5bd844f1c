#pragma once
// Dates of the web server's heads and access log. Day and month names are our
// own English ones, never the locale's. Time values are seconds since 1970 UTC.
#include <cstddef>
#include <cstdint>
#include <string>

// "Sun, 06 Nov 1994 08:49:37 GMT" for the UTC time of the value. The text is
// the calling thread's own and stays as it is until its next call or the one
// after: use it at once or copy it. It is never longer than kMaxHttpDate.
constexpr size_t kMaxHttpDate = 63;
const std::string& FormatHttpDate(int64_t time);

// The access log's time stamp lives with the server's other English dates.
#include "server/EnglishDates.h"
