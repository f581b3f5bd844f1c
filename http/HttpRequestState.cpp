#include "http/HttpRequestState.h"

#include "foundation/StringHelpers.h"

namespace {

// Room a cleared string keeps at most: a path, a type or a login line.
constexpr size_t kKeptText = 2048;
// Access lines a cleared record keeps room for.
constexpr size_t kKeptAccessLines = 64;

} // namespace

void HttpRequestState::Clear() {
    // What ends a program, a file or a sub-request goes first, as at a connection's end.
    runner.reset();
    file.reset();
    ssi.reset();
    subRequest.Release();
    forwardLookup.reset();
    forwardPlace.Release();
    FreeFilterTables();
    chunks.clear();
    state = kReadHead;
    header.Clear();
    for (std::string* text : {&path, &ext, &root, &mime, &current, &authHeader, &user, &password})
        ClearKeepingRoom(*text, kKeptText);
    ClearKeepingRoom(accessLines, kKeptAccessLines);
    fileTime = 0;
    exitCode = 0;
    bodyLeft = 0;
    cgiBodyLeft.reset();
    closeAfterAnswer = false;
    idleKeepAlive = false;
    zeroCopy = false;
    fileSize = 0;
    fileSent = 0;
    lastFileMove = {};
    bytes = 0;
    status = 200;
    forwardDialUp = 0;
    hostPort = 0;
    authResult = 0;
    restartAsked = false;
}
