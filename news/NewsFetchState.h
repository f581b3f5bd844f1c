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
    // Where the NNTP dialogue stands: the command whose answer is awaited.
    // The numbers are those the state dump prints.
    enum class CommandState : int32_t {
        kGreeting = 0,
        kModeReader = 1,
        kGroup = 2,
        kArticles = 3, // the overview range or one article
        kOverviewFormat = 4,
        kAuthUser = 5,
        kAuthPass = 6,
        kDescription = 7,
        kQuit = 10,
    };

    std::string StateDump() const override {
        return " ReadMode: " + std::to_string(readMode) +
               " CommandState: " + std::to_string(static_cast<int32_t>(commandState));
    }
    int64_t ProgressMark() const override { return int64_t{readMode} * 100 + static_cast<int32_t>(commandState); }

    int32_t readMode = kConnect;
    NntpReplyReader reply;
    // The dialogue state (see CFetchNews::ProcessNntpReply).
    CommandState commandState = CommandState::kGreeting;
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
