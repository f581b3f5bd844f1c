#pragma once
// Reading the head that a CGI program writes before its body: where it ends,
// and what the server puts in front of it.
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>

// A program's head ends at its first empty line, as every head does, and a
// bare CR before it breaks it (HttpHeadEnd). True when the chunks, read one
// after the other as one text, hold either, also when it is split over
// chunk boundaries: nothing the program writes later changes the answer.
bool ChunksHoldCgiHeadEnd(const std::list<std::string>& chunks);

// The head part (up to the blank line) has a line "Location:" (any case);
// false when the text has no blank line.
bool CgiHeadHasLocation(std::string_view text);

// The head part of a program's or an extension's output (up to its empty
// line; all of it while it has none) has a line beginning with the field
// name (any case, "Content-Length:"). Body bytes behind the head never count.
bool OutputHeadHasField(std::string_view text, const char* name);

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
    // The body's length as the program's head gives it: Content-Length
    // fields that all hold one number, and no Transfer-Encoding (which would
    // frame the body for the client its own way). Only then can the
    // connection carry a further request after the answer, and the body is
    // cut to that length.
    std::optional<uint64_t> bodyLength;
    // A bare CR came before the head's end: the head is refused (500), as
    // passed on it would end its lines, or the head, elsewhere for some client.
    bool broken = false;
};
// The output must hold the empty line that ends the head, or a bare CR before it.
CgiHeadPlan PlanCgiHead(std::string_view output);
