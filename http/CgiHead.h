#pragma once
// Reading the head that a CGI program writes before its body: where it ends,
// and what the server puts in front of it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

// The blank line that ends a program's head: the first "\r\n\r\n" or "\n\n",
// whichever comes first. Offset npos when there is none.
struct CgiHeadEnd {
    size_t offset = std::string_view::npos;
    size_t length = 0;
    bool Found() const { return offset != std::string_view::npos; }
    size_t After() const { return offset + length; }
};
CgiHeadEnd FindCgiHeadEnd(std::string_view text);

// True when the chunks, read one after the other as one text, hold the blank
// line, also when it is split over chunk boundaries.
bool ChunksHoldCgiHeadEnd(const std::deque<std::string>& chunks);

// The head part (up to the blank line) has a line "Location:" (any case);
// false when the text has no blank line.
bool CgiHeadHasLocation(std::string_view text);

// How a complete program head is answered.
struct CgiHeadPlan {
    enum class Form {
        Plain,       // server status line and fields, then the program's head
        StatusField, // the program's "Status:" line replaced by the server's status line
        OwnStatus,   // the program wrote the status line itself ("HTTP/1."): passed on as it is
    };
    Form form = Form::Plain;
    int32_t status = 200;
    // The program's text goes out from here; the head part ends at headEnd.
    size_t textFrom = 0;
    size_t headEnd = 0;
    // The program's head gives the body's length, so the connection can carry
    // a further request after the answer.
    bool hasContentLength = false;
};
// The output must hold the blank line (FindCgiHeadEnd).
CgiHeadPlan PlanCgiHead(std::string_view output);
