#pragma once
// The record of one news send run: the queue file claimed now, the
// connection to its group's server and the dialogue, and the files whose
// posting failed, given back to the queue when the run ends.
#include "foundation/CStdFile.h"
#include "news/NewsUpstreamLink.h"
#include "news/NntpReplyReader.h"
#include "server/ConnectionState.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct NewsSendState : ConnectionState {
    enum ReadMode : int32_t { kFinished = -1, kClaim = 0, kConnecting = 1, kReply = 2, kSendArticle = 3 };

    std::string StateDump() const override {
        return " ReadMode: " + std::to_string(readMode) + " CommandState: " + std::to_string(commandState);
    }
    int64_t ProgressMark() const override { return int64_t{readMode} * 100 + commandState; }

    int32_t readMode = kClaim;
    std::unique_ptr<CStdFile> queueFile;
    // The claimed file (".inp"); empty once it was posted or deleted.
    std::string claimedName;
    NntpReplyReader reply;
    std::string host;
    std::string group;
    uint16_t port = 0;
    int32_t commandState = 0;
    bool tls = false;
    std::string user;
    std::string password;
    std::vector<std::string> returnedFiles;
    NewsUpstreamLink link;
};
