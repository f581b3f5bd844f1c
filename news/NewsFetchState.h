#pragma once
// The record of one news fetch run: where the connection and the NNTP
// dialogue stand, the requested article range, the overview lines still to
// fetch and the article being received.
#include "foundation/CStdFile.h"
#include "news/ArticleEndScanner.h"
#include "news/NewsUpstreamLink.h"
#include "news/NntpReplyReader.h"
#include "server/ConnectionState.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

struct NewsFetchState : ConnectionState {
    enum ReadMode : int32_t {
        kFinished = -1,
        kConnect = 0,
        kConnecting = 1,
        kSingleLine = 2,
        kOverview = 3,
        kArticle = 4,
        kList = 5,
    };

    std::string StateDump() const override {
        return " ReadMode: " + std::to_string(readMode) + " CommandState: " + std::to_string(commandState);
    }
    int64_t ProgressMark() const override { return int64_t{readMode} * 100 + commandState; }

    int32_t readMode = kConnect;
    NntpReplyReader reply;
    // The dialogue state (see CFetchNews::ProcessNntpReply).
    int32_t commandState = 0;
    uint64_t firstWanted = 0;
    uint64_t rangeEnd = 0;
    // The server's last number from "211"; 0 once articles are fetched.
    uint64_t serverLast = 0;
    // Overview lines of the articles still to fetch, in the server's order.
    std::deque<std::string> pendingOverview;
    // The article being received: its temporary file and end-line scan.
    std::unique_ptr<CStdFile> articleFile;
    std::string articleFileName;
    ArticleEndScanner articleEnd;
    uint64_t articleBytes = 0;
    bool articleTooLarge = false;
    bool articleWriteFailed = false;
    // Lines of the server's "LIST OVERVIEW.FMT" answer.
    std::vector<std::string> overviewFormat;
    NewsUpstreamLink link;
};
